#include "uefi/format.h"

#include <stdint.h>
#include <string.h>

#include "uefi/text.h"

namespace uefi {
namespace {

// Upper-case digits; ORing in 0x20 gives lower case and leaves 0-9 alone.
constexpr char digit_table[17] = "0123456789ABCDEF";
constexpr char lower_case_bit = 0x20;

// No precision limit for strings.
constexpr uint32_t unlimited_length = 0x7fffffff;

// 20 decimal digits hold every 64-bit value; octal needs 22.
constexpr uint32_t number_area_size = 24;

enum qualifier : uint32_t { QUALIFIER_NONE, QUALIFIER_HH, QUALIFIER_H, QUALIFIER_L, QUALIFIER_LL };

struct conversion_spec {
  bool left_justify;
  bool plus_sign;
  bool space_sign;
  bool alternate_form;
  bool zero_pad;
  int32_t width;
  int32_t precision;  // negative: none given
  qualifier length;
  char conversion;
};

// The running count grows with every byte produced, stored or not, so the result is the length
// of the whole text whatever the buffer holds.
struct output {
  char* buffer;
  size_t size;
  uint32_t count;
};

void put_byte(output* out, char byte) {
  if (out->count < out->size) {
    out->buffer[out->count] = byte;
  }
  out->count += 1;
}

void put_repeated(output* out, char byte, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    put_byte(out, byte);
  }
}

// A UTF-8 sequence goes in whole, in front of the place kept for the final NUL, or not at all:
// a cut text never ends in half a character.
void put_sequence(output* out, const char* bytes, uint32_t length) {
  if (length == 1) {
    put_byte(out, bytes[0]);
    return;
  }
  if (out->count < out->size) {
    if (length < out->size - out->count) {
      for (uint32_t i = 0; i < length; ++i) {
        out->buffer[out->count + i] = bytes[i];
      }
    } else {
      out->buffer[out->count] = 0;
    }
  }
  out->count += length;
}

void finish(output* out) {
  if (out->size > 0) {
    out->buffer[out->count < out->size ? out->count : out->size - 1] = 0;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits give their value (wrapping, unchecked), "*" takes the next argument, anything else is 0
// and leaves the cursor where it was.
int32_t read_width_or_star(const char** cursor, va_list* args) {
  const char* p = *cursor;
  if (*p == '*') {
    *cursor = p + 1;
    return va_arg(*args, int32_t);
  }
  uint32_t value = 0;
  while (is_digit(*p)) {
    value = value * 10 + static_cast<uint32_t>(*p - '0');
    ++p;
  }
  *cursor = p;
  return static_cast<int32_t>(value);
}

const char* parse_flags(const char* p, conversion_spec* spec) {
  for (;; ++p) {
    switch (*p) {
      case '-': spec->left_justify = true; break;
      case '+': spec->plus_sign = true; break;
      case ' ': spec->space_sign = true; break;
      case '#': spec->alternate_form = true; break;
      case '0': spec->zero_pad = true; break;
      default: return p;
    }
  }
}

const char* parse_qualifier(const char* p, qualifier* length) {
  *length = QUALIFIER_NONE;
  if (*p == 'h') {
    ++p;
    *length = QUALIFIER_H;
    if (*p == 'h') {
      ++p;
      *length = QUALIFIER_HH;
    }
  } else if (*p == 'l') {
    ++p;
    *length = QUALIFIER_L;
    if (*p == 'l') {
      ++p;
      *length = QUALIFIER_LL;
    }
  }
  return p;
}

// From just after the "%" up to the conversion character, which is left in spec->conversion;
// returns the position of that character.
const char* parse_spec(const char* p, va_list* args, conversion_spec* spec) {
  *spec = conversion_spec{};
  p = parse_flags(p, spec);
  const bool width_from_argument = *p == '*';
  spec->width = read_width_or_star(&p, args);
  if (width_from_argument && spec->width < 0) {
    spec->left_justify = true;
    spec->width = static_cast<int32_t>(0u - static_cast<uint32_t>(spec->width));
  }
  spec->precision = -1;
  if (*p == '.') {
    ++p;
    spec->precision = read_width_or_star(&p, args);
    if (spec->precision < 0) {
      spec->precision = -1;
    }
  }
  if (spec->left_justify || spec->precision >= 0) {
    spec->zero_pad = false;
  }
  p = parse_qualifier(p, &spec->length);
  spec->conversion = *p;
  return p;
}

// Four digits of n (below 10,000) in front of end, leading zeros included. (n * 3277) >> 15 is
// n / 10 for every n below 16,389.
void write_4_decimal_digits(char* end, uint32_t n) {
  for (int i = 0; i < 4; ++i) {
    const uint32_t quotient = (n * 3277) >> 15;
    *--end = static_cast<char>('0' + (n - quotient * 10));
    n = quotient;
  }
}

// Writes g mod 10,000 in front of end and returns g / 10,000, exact for g below 1,128,869,999.
uint32_t split_and_write_4_digits(char* end, uint32_t g) {
  const uint32_t quotient = static_cast<uint32_t>((static_cast<uint64_t>(g) * 0x346DC5D7u) >> 43);
  write_4_decimal_digits(end, g - quotient * 10000);
  return quotient;
}

// The image has no 64-bit division routine: the value is taken as four 16-bit limbs and their
// powers of 2^16 rewritten in base 10^4 (2^16 = 6*10^4 + 5536, 2^32 = 42*10^8 + 9496*10^4 + 7296,
// 2^48 = 281*10^12 + 4749*10^8 + 7671*10^4 + 656). Writes all 20 digits in front of end.
void write_20_decimal_digits(char* end, uint64_t value) {
  const uint32_t d0 = static_cast<uint32_t>(value & 0xffff);
  const uint32_t d1 = static_cast<uint32_t>((value >> 16) & 0xffff);
  const uint32_t d2 = static_cast<uint32_t>((value >> 32) & 0xffff);
  const uint32_t d3 = static_cast<uint32_t>(value >> 48);
  uint32_t carry = split_and_write_4_digits(end, d0 + 5536 * d1 + 7296 * d2 + 656 * d3);
  carry = split_and_write_4_digits(end - 4, 6 * d1 + 9496 * d2 + 7671 * d3 + carry);
  carry = split_and_write_4_digits(end - 8, 42 * d2 + 4749 * d3 + carry);
  carry = split_and_write_4_digits(end - 12, 281 * d3 + carry);
  write_4_decimal_digits(end - 16, carry);
}

// Returns the number of digits written in front of end; 0 has none.
uint32_t write_decimal(char* end, uint64_t value) {
  write_20_decimal_digits(end, value);
  const char* digit = end - 20;
  while (digit != end && *digit == '0') {
    ++digit;
  }
  return static_cast<uint32_t>(end - digit);
}

uint32_t write_octal(char* end, uint64_t value) {
  uint32_t n = 0;
  for (; value != 0; value >>= 3) {
    *--end = static_cast<char>('0' + (value & 7));
    ++n;
  }
  return n;
}

uint32_t write_hexadecimal(char* end, uint64_t value, char case_bit) {
  uint32_t n = 0;
  for (; value != 0; value >>= 4) {
    *--end = static_cast<char>(digit_table[value & 15] | case_bit);
    ++n;
  }
  return n;
}

uint32_t write_digits(char* end, uint64_t value, char conversion) {
  switch (conversion) {
    case 'o': return write_octal(end, value);
    case 'x':
    case 'p': return write_hexadecimal(end, value, lower_case_bit);
    case 'X': return write_hexadecimal(end, value, 0);
    default: return write_decimal(end, value);
  }
}

bool is_signed_conversion(char conversion) { return conversion == 'd' || conversion == 'i'; }

uint64_t fetch_unsigned(qualifier length, va_list* args) {
  switch (length) {
    case QUALIFIER_HH: return static_cast<uint8_t>(va_arg(*args, uint32_t));
    case QUALIFIER_H: return static_cast<uint16_t>(va_arg(*args, uint32_t));
    case QUALIFIER_LL: return va_arg(*args, uint64_t);
    default: return va_arg(*args, uint32_t);
  }
}

int64_t fetch_signed(qualifier length, va_list* args) {
  switch (length) {
    case QUALIFIER_HH: return static_cast<int8_t>(va_arg(*args, int32_t));
    case QUALIFIER_H: return static_cast<int16_t>(va_arg(*args, int32_t));
    case QUALIFIER_LL: return va_arg(*args, int64_t);
    default: return va_arg(*args, int32_t);
  }
}

// The magnitude as 64 bits (the most negative value keeps its exact magnitude) and the sign
// character, 0 for none.
uint64_t fetch_number(const conversion_spec& spec, va_list* args, char* sign) {
  *sign = 0;
  if (spec.conversion == 'p') {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va_arg(*args, void*)));
  }
  if (!is_signed_conversion(spec.conversion)) {
    return fetch_unsigned(spec.length, args);
  }
  const int64_t value = fetch_signed(spec.length, args);
  const uint64_t bits = static_cast<uint64_t>(value);
  if (value < 0) {
    *sign = '-';
    return 0 - bits;
  }
  if (spec.plus_sign) {
    *sign = '+';
  } else if (spec.space_sign) {
    *sign = ' ';
  }
  return bits;
}

void format_number(output* out, const conversion_spec& spec, va_list* args) {
  char sign = 0;
  const uint64_t magnitude = fetch_number(spec, args, &sign);
  char area[number_area_size];
  char* const end = area + number_area_size;
  const int32_t n = static_cast<int32_t>(write_digits(end, magnitude, spec.conversion));

  int32_t width = spec.width;
  if (sign != 0) {
    width -= 1;
  }
  int32_t precision = spec.precision;
  if (precision < 0) {
    precision = spec.conversion == 'p' ? 8 : 1;
  }
  int32_t h = precision > n ? precision : n;
  char prefix_letter = 0;  // of "0x" or "0X"
  const bool alternate = spec.alternate_form && spec.conversion != 'd' && spec.conversion != 'i' &&
                         spec.conversion != 'u';
  if (alternate && spec.conversion == 'o') {
    if (h == n) {
      h += 1;
    }
  } else if (alternate && h > 0) {
    prefix_letter = spec.conversion == 'X' ? 'X' : 'x';
    width -= 2;
  }
  if (spec.zero_pad && width > h) {
    h = width;
  }
  const int32_t pad = width - h;
  if (!spec.left_justify) {
    put_repeated(out, ' ', pad);
  }
  if (sign != 0) {
    put_byte(out, sign);
  }
  if (prefix_letter != 0) {
    put_byte(out, '0');
    put_byte(out, prefix_letter);
  }
  put_repeated(out, '0', h - n);
  for (const char* digit = end - n; digit != end; ++digit) {
    put_byte(out, *digit);
  }
  if (spec.left_justify) {
    put_repeated(out, ' ', pad);
  }
}

// The code point at text[*index]; a surrogate without its partner stands for U+FFFD.
uint32_t next_code_point(const uint16_t* text, uint32_t* index) {
  const uint32_t unit = text[*index];
  *index += 1;
  if (is_high_surrogate(unit) && is_low_surrogate(text[*index])) {
    const uint32_t low = text[*index];
    *index += 1;
    return 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
  }
  if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
    return 0xfffd;
  }
  return unit;
}

uint32_t utf8_length(uint32_t code_point) {
  if (code_point < 0x80) {
    return 1;
  }
  if (code_point < 0x800) {
    return 2;
  }
  return code_point < 0x10000 ? 3 : 4;
}

uint32_t encode_utf8(uint32_t code_point, char* bytes) {
  const uint32_t length = utf8_length(code_point);
  if (length == 1) {
    bytes[0] = static_cast<char>(code_point);
    return 1;
  }
  constexpr uint8_t lead_bits[5] = {0, 0, 0xc0, 0xe0, 0xf0};
  for (uint32_t i = length - 1; i > 0; --i) {
    bytes[i] = static_cast<char>(0x80 | (code_point & 0x3f));
    code_point >>= 6;
  }
  bytes[0] = static_cast<char>(lead_bits[length] | code_point);
  return length;
}

// Bytes of the whole characters that fit in limit; *units receives how many units they take.
// A high surrogate needs room for four bytes even when it turns out to stand alone. Once the
// limit is reached no further unit is read: the load options need not end with a 0 unit.
uint32_t measure_utf16(const uint16_t* text, uint32_t limit, uint32_t* units) {
  uint32_t bytes = 0;
  uint32_t index = 0;
  while (bytes < limit && text[index] != 0) {
    if (is_high_surrogate(text[index]) && limit - bytes < 4) {
      break;
    }
    uint32_t next = index;
    const uint32_t length = utf8_length(next_code_point(text, &next));
    if (length > limit - bytes) {
      break;
    }
    bytes += length;
    index = next;
  }
  *units = index;
  return bytes;
}

void put_utf16(output* out, const uint16_t* text, uint32_t units) {
  uint32_t index = 0;
  while (index < units) {
    char bytes[4];
    const uint32_t length = encode_utf8(next_code_point(text, &index), bytes);
    put_sequence(out, bytes, length);
  }
}

uint32_t string_limit(const conversion_spec& spec) {
  return spec.precision < 0 ? unlimited_length : static_cast<uint32_t>(spec.precision);
}

void put_field_padding(output* out, const conversion_spec& spec, uint32_t length, bool left) {
  if (spec.left_justify == left) {
    put_repeated(out, ' ', spec.width - static_cast<int32_t>(length));
  }
}

void format_utf16(output* out, const conversion_spec& spec, const uint16_t* text) {
  const uint32_t limit = string_limit(spec);
  uint32_t units = 0;
  const uint32_t length = measure_utf16(text, limit, &units);
  put_field_padding(out, spec, length, false);
  put_utf16(out, text, units);
  put_field_padding(out, spec, length, true);
}

void format_bytes(output* out, const conversion_spec& spec, const char* text, uint32_t length) {
  put_field_padding(out, spec, length, false);
  for (uint32_t i = 0; i < length; ++i) {
    put_byte(out, text[i]);
  }
  put_field_padding(out, spec, length, true);
}

void format_string(output* out, const conversion_spec& spec, va_list* args) {
  const void* text = va_arg(*args, const void*);
  if (text == nullptr) {
    const bool room = spec.precision < 0 || spec.precision > 5;
    format_bytes(out, spec, "(null)", room ? 6 : 0);
    return;
  }
  if (spec.length == QUALIFIER_L) {
    format_utf16(out, spec, static_cast<const uint16_t*>(text));
    return;
  }
  const uint32_t limit = string_limit(spec);
  const char* bytes = static_cast<const char*>(text);
  format_bytes(out, spec, bytes, static_cast<uint32_t>(strnlen(bytes, limit)));
}

void format_character(output* out, const conversion_spec& spec, va_list* args) {
  const uint32_t slot = va_arg(*args, uint32_t);
  if (spec.length == QUALIFIER_L) {
    const uint16_t text[2] = {static_cast<uint16_t>(slot), 0};
    conversion_spec whole = spec;
    whole.precision = -1;
    format_utf16(out, whole, text);
    return;
  }
  const char byte = static_cast<char>(slot);
  format_bytes(out, spec, &byte, 1);
}

// False for a character that names no conversion: the text ends there.
bool format_conversion(output* out, const conversion_spec& spec, va_list* args) {
  switch (spec.conversion) {
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
    case 'p': format_number(out, spec, args); return true;
    case 's': format_string(out, spec, args); return true;
    case 'c': format_character(out, spec, args); return true;
    default: return false;
  }
}

}  // namespace

int vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
  output out{buffer, size, 0};
  va_list list;
  va_copy(list, args);
  const char* p = format;
  while (*p != 0) {
    if (*p != '%') {
      put_byte(&out, *p);
      ++p;
      continue;
    }
    if (p[1] == '%') {
      put_byte(&out, '%');
      p += 2;
      continue;
    }
    conversion_spec spec;
    p = parse_spec(p + 1, &list, &spec);
    if (!format_conversion(&out, spec, &list)) {
      break;
    }
    ++p;
  }
  va_end(list);
  finish(&out);
  return static_cast<int>(out.count);
}

int snprintf(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int count = vsnprintf(buffer, size, format, args);
  va_end(args);
  return count;
}

}  // namespace uefi
