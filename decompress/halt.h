// The texts of the decompression path: the one fatal stop, its fixed-message entries, and the
// writer that every text goes through.
#pragma once

// Walks a NUL-terminated text through emit_char (decompress/output_hook.h), one byte at a time.
void emit_text(const char* text);

extern "C" {

// Emits "\n\n", the message and "\n\n -- System halted" through emit_char, then stops for good.
[[noreturn]] void halt_with_message(const char* message);

// The zero-divisor path of the ARM run-time division routines.
[[noreturn]] void report_divide_by_zero();

// The device-tree library's string-list length check; its arguments are ignored.
[[noreturn]] void halt_on_buffer_overflow();

// The start-up code's stop for a decompressed-size word that would carry the kernel's end, or
// the moved image, past the top of the address space. That word is covered by no checksum.
[[noreturn]] void halt_on_kernel_size_overflow();
}
