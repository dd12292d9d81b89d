#include "decompress/halt.h"

#include "decompress/output_hook.h"

void emit_text(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    emit_char(static_cast<uint8_t>(*p));
  }
}

extern "C" {

void halt_with_message(const char* message) {
  emit_text("\n\n");
  emit_text(message);
  emit_text("\n\n -- System halted");
  for (;;) {
    // A branch to itself: no wait for an event, no reset, no return.
    __asm__ volatile("");
  }
}

void report_divide_by_zero() { halt_with_message("Attempting division by 0!"); }

void halt_on_buffer_overflow() { halt_with_message("detected buffer overflow"); }

void halt_on_kernel_size_overflow() { halt_with_message("kernel size out of range"); }
}
