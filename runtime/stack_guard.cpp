// What the compiler's and the device-tree library's code expects of a C run time: the stack
// guard and its failure path.
#include <stdint.h>

#include "decompress/halt.h"

extern "C" {

// Read by the device-tree library (built with stack protection) through the GOT. It lives in the
// initialised data, so its value is the same before and after the zero-initialised data is
// cleared.
__attribute__((used, visibility("default"))) uintptr_t __stack_chk_guard = 0x4f76726c;

__attribute__((noreturn, visibility("default"))) void __stack_chk_fail() {
  halt_with_message("stack smashing detected");
}
}
