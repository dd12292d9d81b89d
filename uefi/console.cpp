#include "uefi/console.h"

#include <stdarg.h>
#include <stdint.h>

#include "uefi/efi/efi_console.h"
#include "uefi/firmware.h"
#include "uefi/format.h"

namespace uefi {

// Errors, warnings and information; "quiet" lowers it to 4, "efi=debug" raises it to 10.
int32_t message_level_limit = 7;

namespace {

constexpr char LEVEL_MARK = MSG_LEVEL_MARK[0];
constexpr char MSG_CONTINUATION = 'c';

constexpr uint32_t message_buffer_size = 256;

// Flushed once more than 125 units are waiting: one character adds at most two (a carriage
// return before its line feed, or a surrogate pair), so no call carries more than 127.
constexpr uint32_t console_buffer_units = 130;
constexpr uint32_t flush_above_units = 125;

bool is_level_digit(char c) { return c >= '0' && c <= '7'; }

// 0 to 7 from the head, or -1 for a message without a level.
int32_t message_level(const char* format) {
  if (format[0] == LEVEL_MARK && is_level_digit(format[1])) {
    return format[1] - '0';
  }
  return -1;
}

uint32_t leading_ones(uint8_t byte) {
  uint32_t count = 0;
  for (uint32_t bit = 0x80; bit != 0 && (byte & bit) != 0; bit >>= 1) {
    ++count;
  }
  return count;
}

bool is_continuation(uint8_t byte) { return (byte & 0xc0) == 0x80; }

// The code point of the n-byte sequence at text, or false when the sequence is cut short,
// overlong, a surrogate or beyond U+10FFFF.
bool decode_sequence(const uint8_t* text, uint32_t n, uint32_t* code_point) {
  uint32_t value = text[0] & (0x7fu >> n);
  for (uint32_t i = 1; i < n; ++i) {
    if (!is_continuation(text[i])) {
      return false;
    }
    value = (value << 6) | (text[i] & 0x3f);
  }
  const uint32_t needed = (value > 0x7f) + (value >= 0x800) + (value >= 0x10000);
  if (value >= 0x110000 || (value >= 0xd800 && value <= 0xdfff) || needed != n - 1) {
    return false;
  }
  *code_point = value;
  return true;
}

// Stores the units of the character at text and returns how many bytes it took. Bytes that do
// not open a valid sequence stand for themselves (U+0080 to U+00FF).
uint32_t take_character(const uint8_t* text, CHAR16* units, uint32_t* count) {
  const uint32_t n = leading_ones(text[0]);
  uint32_t code_point = 0;
  if (n < 2 || n > 4 || !decode_sequence(text, n, &code_point)) {
    units[(*count)++] = text[0];
    return 1;
  }
  if (code_point < 0x10000) {
    units[(*count)++] = static_cast<CHAR16>(code_point);
  } else {
    units[(*count)++] = static_cast<CHAR16>(0xd800 + ((code_point - 0x10000) >> 10));
    units[(*count)++] = static_cast<CHAR16>(0xdc00 + (code_point & 0x3ff));
  }
  return n;
}

}  // namespace

EFI_STATUS console_out_utf16(const CHAR16* text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* console = uefi_system_table->ConOut;
  return console->OutputString(console, text);
}

void console_out_utf8(const char* text) {
  CHAR16 units[console_buffer_units];
  uint32_t count = 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  while (*p != 0) {
    if (*p == '\n') {
      units[count++] = u'\r';
    }
    p += take_character(p, units, &count);
    if (count > flush_above_units || *p == 0) {
      units[count] = 0;
      console_out_utf16(units);
      count = 0;
    }
  }
}

int log_printf(const char* format, ...) {
  const int32_t level = message_level(format);
  if (message_level_limit <= level) {
    return 0;
  }
  if (level != -1) {
    console_out_utf8("EFI stub: ");
  }
  const char* text = format;
  if (text[0] == LEVEL_MARK && (is_level_digit(text[1]) || text[1] == MSG_CONTINUATION)) {
    text += 2;
  }
  char message[message_buffer_size];
  va_list args;
  va_start(args, format);
  const int length = vsnprintf(message, sizeof message, text, args);
  va_end(args);
  console_out_utf8(message);
  if (static_cast<uint32_t>(length) > message_buffer_size - 1) {
    console_out_utf8("[Message truncated]\n");
    return -1;
  }
  return length;
}

}  // namespace uefi
