// The front end's only formatter: printf-like text into a caller's fixed buffer.
//
// Conversions c d i o p s u x X and "%%"; flags "-+ #0"; width and precision (digits or "*");
// qualifiers hh h l ll. With "l", "c" and "s" take UTF-16 (the firmware's text) and write UTF-8.
// Nothing is ever stored at or past `size`; when `size` > 0 the text always ends with a NUL, and
// a UTF-8 sequence that does not fit whole is dropped (a 0 byte stands in its first place). The
// result is the length the complete text would have, whatever `size` is. An unknown conversion
// character ends the text at that point.
#pragma once

#include <stdarg.h>
#include <stddef.h>

namespace uefi {

int vsnprintf(char* buffer, size_t size, const char* format, va_list args);
int snprintf(char* buffer, size_t size, const char* format, ...);

}  // namespace uefi
