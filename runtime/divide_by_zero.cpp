// The zero-divisor hooks of the ARM run-time division routines (taken from the compiler's
// support library): a division by zero stops the machine with its message.
#include "decompress/halt.h"

extern "C" {

__attribute__((visibility("default"))) int __aeabi_idiv0(int) { report_divide_by_zero(); }

__attribute__((visibility("default"))) long long __aeabi_ldiv0(long long) {
  report_divide_by_zero();
}
}
