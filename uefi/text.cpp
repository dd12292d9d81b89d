/*
 * Scans NUL-terminated text by hand for numbers, lists and words, without allocating memory or
 * keeping state between calls. The number readers are layered: parse_u64_with_base turns digits
 * into a value, parse_signed_number adds the sign, take_int_from_list adds the separator, and
 * parse_int_list repeats that over a whole list. Each layer learns from the end pointer of the one
 * below how far reading got, and that pointer is also how missing digits are told from a real 0.
 * Character tests go through character_class_table.
 */
#include "uefi/text.h"

#include <string.h>

namespace uefi {

// clang-format off
constexpr uint8_t character_class_table[256] = {
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08,  // 0x00
    0x08, 0x28, 0x28, 0x28, 0x28, 0x28, 0x08, 0x08,  // 0x08
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08,  // 0x10
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08,  // 0x18
    0xa0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x20
    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x28
    0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04,  // 0x30
    0x04, 0x04, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x38
    0x10, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x01,  // 0x40
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  // 0x48
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  // 0x50
    0x01, 0x01, 0x01, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x58
    0x10, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x02,  // 0x60
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0x68
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0x70
    0x02, 0x02, 0x02, 0x10, 0x10, 0x10, 0x10, 0x08,  // 0x78
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x80
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x88
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x90
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x98
    0xa0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0xa0
    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0xa8
    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0xb0
    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0xb8
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  // 0xc0
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  // 0xc8
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10,  // 0xd0
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02,  // 0xd8
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0xe0
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0xe8
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10,  // 0xf0
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0xf8
};
// clang-format on

const char* skip_white_space(const char* position) {
  // NUL has only the control class, so the loop cannot run past the end of the text.
  while (has_class(*position, CLASS_SPACE)) {
    ++position;
  }
  return position;
}

namespace {

// 0-15 for a digit or hex letter, 16 (above every base) for anything else.
uint32_t digit_value(char c) {
  if (!has_class(c, CLASS_DIGIT | CLASS_HEX)) {
    return 16;
  }
  if (c <= '9') {
    return static_cast<uint32_t>(c - '0');
  }
  // Setting bit 0x20 folds upper case to lower: 'B' (0x42) becomes 'b' (0x62), which gives 11.
  return static_cast<uint32_t>((c | 0x20) - 'a' + 10);
}

bool is_hex_prefix(const char* text) {
  return text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

}  // namespace

uint64_t parse_u64_with_base(const char* text, const char** end, uint32_t base) {
  if (base == 0) {
    // Without a hex digit after it, the prefix does not count: "0xg" reads as octal 0 and ends at
    // the 'x'.
    if (is_hex_prefix(text) && has_class(text[2], CLASS_DIGIT | CLASS_HEX)) {
      text += 2;
      base = 16;
    } else {
      // The leading 0 is not stepped over, so a lone "0" still counts as a digit that was read.
      base = text[0] == '0' ? 8 : 10;
    }
  } else if (base == 16 && is_hex_prefix(text)) {
    text += 2;
  }
  uint64_t value = 0;
  // The first character whose value is not below the base ends the number, NUL included: "089" in
  // base 8 gives 0 and ends at the '8'.
  for (uint32_t digit = digit_value(*text); digit < base; digit = digit_value(*++text)) {
    value = value * base + digit;
  }
  if (end != nullptr) {
    *end = text;
  }
  return value;
}

int starts_with(const char* s, const char* prefix) {
  return strncmp(s, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

int list_has_word(const char* list, const char* word) {
  const size_t length = strlen(word);
  while (*list != 0) {
    // The character after the match must end the element, so "qui" is not found in "quiet,debug".
    // It is read only once the whole word has matched, hence still inside the list.
    if (strncmp(list, word, length) == 0 && (list[length] == ',' || list[length] == 0)) {
      return 1;
    }
    const char* comma = strchr(list, ',');
    if (comma == nullptr) {
      return 0;
    }
    list = comma + 1;
  }
  return 0;
}

int32_t parse_signed_number(const char* text, const char** end, uint32_t base) {
  const bool negative = *text == '-';
  if (negative) {
    ++text;
  }
  const uint32_t magnitude = static_cast<uint32_t>(parse_u64_with_base(text, end, base));
  // Negating as unsigned keeps the lowest value well defined: "-0x80000000" gives INT32_MIN.
  return static_cast<int32_t>(negative ? 0u - magnitude : magnitude);
}

int take_int_from_list(const char** cursor, int32_t* value) {
  const char* start = *cursor;
  if (start == nullptr || *start == 0) {
    return 0;
  }
  // For a lone '-', parsing ends just after the sign, so the test for missing digits has to
  // compare with that place and not with the start.
  const char* digits = *start == '-' ? start + 1 : start;
  const char* end = digits;
  const int32_t number = parse_signed_number(start, &end, 0);
  if (end == digits) {
    return 0;
  }
  if (value != nullptr) {
    *value = number;
  }
  if (*end == ',') {
    *cursor = end + 1;
    return 2;
  }
  *cursor = end;
  return *end == '-' ? 3 : 1;
}

// With room for four numbers, "1-3,7" stores 1, 2, 3, 7 and sets values[0] to 4; with room for two
// it stores 1, 2 and still reports 4.
const char* parse_int_list(const char* text, uint32_t count, int32_t* values) {
  const uint32_t room = count > 0 ? count - 1 : 0;
  uint32_t stored = 0;
  uint32_t named = 0;
  const char* cursor = text;
  for (;;) {
    int32_t first = 0;
    int result = take_int_from_list(&cursor, &first);
    int32_t last = first;
    if (result == 0) {
      break;
    }
    if (result == 3) {
      ++cursor;  // the '-' of a range
      result = take_int_from_list(&cursor, &last);
      if (result == 0 || last < first) {
        break;
      }
    }
    // The 64-bit counter lets a range that ends at INT32_MAX finish; a 32-bit one could not step
    // past it.
    for (int64_t number = first; number <= last && stored < room; ++number) {
      values[1 + stored] = static_cast<int32_t>(number);
      ++stored;
    }
    named += static_cast<uint32_t>(static_cast<int64_t>(last) - first + 1);
    if (result != 2) {
      break;
    }
  }
  values[0] = static_cast<int32_t>(named);
  return cursor;
}

uint64_t parse_size_with_suffix(const char* text, const char** end) {
  const char* after = text;
  uint64_t value = parse_u64_with_base(text, &after, 0);
  constexpr char suffixes[] = "kmgtpe";
  const char* suffix = *after != 0 ? strchr(suffixes, *after | 0x20) : nullptr;
  if (suffix != nullptr) {
    // 'M' is at index 1, so "64M" shifts by 20 and gives 67108864. Bits above 64 are lost: "16E"
    // gives 0. In a hexadecimal number an 'e' is taken as a digit before it can be a suffix.
    value <<= 10 * (suffix - suffixes + 1);
    ++after;
  }
  if (end != nullptr) {
    *end = after;
  }
  return value;
}

}  // namespace uefi
