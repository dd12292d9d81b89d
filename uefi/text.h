// Character classes and the small text routines that the command line and the graphics request
// share (kept apart so that neither includes the other).
#pragma once

#include <stdint.h>

namespace uefi {

// Class bits of character_class_table, one byte per ISO 8859-1 character.
constexpr uint8_t CLASS_UPPER = 0x01;
constexpr uint8_t CLASS_LOWER = 0x02;
constexpr uint8_t CLASS_DIGIT = 0x04;
constexpr uint8_t CLASS_CONTROL = 0x08;
constexpr uint8_t CLASS_PUNCT = 0x10;
constexpr uint8_t CLASS_SPACE = 0x20;  // 0x09-0x0d, 0x20 and 0xa0
constexpr uint8_t CLASS_HEX = 0x40;    // the letters A-F and a-f only
constexpr uint8_t CLASS_HARD_SPACE = 0x80;

// Indexed by the unsigned byte.
extern const uint8_t character_class_table[256];

inline bool has_class(char c, uint8_t classes) {
  return (character_class_table[static_cast<uint8_t>(c)] & classes) != 0;
}

// '0' to '9' only: the table gives no other character the digit class.
inline bool is_decimal_digit(char c) { return has_class(c, CLASS_DIGIT); }

// UTF-16 surrogate halves, shared by the formatter and the command line's length count.
inline bool is_high_surrogate(uint32_t unit) { return unit >= 0xd800 && unit <= 0xdbff; }
inline bool is_low_surrogate(uint32_t unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

// The first position at or after `position` that is not white space.
const char* skip_white_space(const char* position);
inline char* skip_white_space(char* position) {
  return const_cast<char*>(skip_white_space(static_cast<const char*>(position)));
}

// An unsigned number in `base`, wrapping on overflow, without sign or white space. Base 0 reads
// "0x" followed by a hex digit as hexadecimal, a leading 0 as octal, anything else as decimal;
// base 16 steps over a "0x" or "0X" whatever follows it. `end` (if given) receives the first
// position not used; text without digits gives 0.
uint64_t parse_u64_with_base(const char* text, const char** end, uint32_t base);

// 1 when `s` begins with the whole of `prefix`, else 0.
int starts_with(const char* s, const char* prefix);

// 1 when `word` is a whole element of the comma-separated `list`, else 0.
int list_has_word(const char* list, const char* word);

// parse_u64_with_base after an optional '-', negated for it; the low 32 bits.
int32_t parse_signed_number(const char* text, const char** end, uint32_t base);

// Reads one number (base 0, optional '-') at *cursor into *value (if given). Returns 0 when
// *cursor is null, at the NUL or at no digit; 2 when a comma follows (the cursor passes it); 3
// when a '-' follows (the cursor stays on it); otherwise 1, with the cursor after the number.
int take_int_from_list(const char** cursor, int32_t* value);

// A comma list of numbers and ranges a-b into values[1] onward (at most count - 1 of them);
// values[0] receives how many numbers the list names, also those that did not fit. A range that
// runs backwards ends the list uncounted. Returns where reading stopped.
const char* parse_int_list(const char* text, uint32_t count, int32_t* values);

// A base-0 number with an optional K M G T P E suffix (either case) that scales it by 2^10 to
// 2^60; `end` (if given) receives the position after the suffix.
uint64_t parse_size_with_suffix(const char* text, const char** end);

}  // namespace uefi
