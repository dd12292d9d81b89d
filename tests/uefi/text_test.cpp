/*
 * Checks the string helpers that read options and numbers: the character class table, white space
 * skipping, prefix and list matching, and the number parsers. Most tests run through rows that
 * pair a text with the expected result and the offset where reading must stop, because a caller
 * goes on from there. The helpers work on plain zero-terminated strings, so no fake firmware is
 * involved.
 */
#include "uefi/text.h"

#include <ctype.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using uefi::CLASS_CONTROL;
using uefi::CLASS_DIGIT;
using uefi::CLASS_HARD_SPACE;
using uefi::CLASS_HEX;
using uefi::CLASS_LOWER;
using uefi::CLASS_PUNCT;
using uefi::CLASS_SPACE;
using uefi::CLASS_UPPER;

// ASCII classes as the C library's "C" locale has them; the upper half is ISO 8859-1.
uint8_t expected_class(int c) {
  // The ctype calls are limited to ASCII and give the wanted classes as long as the process stays
  // in the "C" locale it starts in.
  if (c < 0x80) {
    uint8_t mask = 0;
    mask |= isupper(c) ? CLASS_UPPER : 0;
    mask |= islower(c) ? CLASS_LOWER : 0;
    mask |= isdigit(c) ? CLASS_DIGIT : 0;
    mask |= iscntrl(c) ? CLASS_CONTROL : 0;
    mask |= ispunct(c) ? CLASS_PUNCT : 0;
    mask |= isspace(c) ? CLASS_SPACE : 0;
    // Marks the letters a to f in both cases, but not the digits: 'a' is CLASS_LOWER and
    // CLASS_HEX, '7' only CLASS_DIGIT.
    mask |= isxdigit(c) && isalpha(c) ? CLASS_HEX : 0;
    mask |= c == ' ' ? CLASS_HARD_SPACE : 0;
    return mask;
  }
  // Bytes 0x80 to 0x9f have no class at all, not even CLASS_CONTROL.
  if (c < 0xa0) {
    return 0;
  }
  if (c == 0xa0) {
    return CLASS_SPACE | CLASS_HARD_SPACE;
  }
  // 0xd7 and 0xf7 are the multiplication and division signs, which sit among the letters.
  if (c < 0xc0 || c == 0xd7 || c == 0xf7) {
    return CLASS_PUNCT;
  }
  // Upper case ends at 0xde; 0xdf, the sharp s, is the first lower case letter.
  return c < 0xdf ? CLASS_UPPER : CLASS_LOWER;
}

TEST(character_class_table, every_byte_has_its_latin_1_classes) {
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(uefi::character_class_table[c], expected_class(c)) << "byte " << c;
  }
}

TEST(skip_white_space, stops_at_the_first_other_byte) {
  // Seven white bytes come before the x. The last, 0xa0, is negative as a signed char, so the
  // table lookup has to treat it as unsigned.
  const char text[] = " \t\n\v\f\r\xa0x y";
  EXPECT_EQ(uefi::skip_white_space(text), text + 7);
  const char none[] = "x";
  EXPECT_EQ(uefi::skip_white_space(none), none);
  const char only[] = "  ";
  EXPECT_EQ(uefi::skip_white_space(only), only + 2);
  // Together these bytes are one UTF-8 letter, but they are classed one at a time.
  const char latin[] = "\xc3\xa0";  // a Latin-1 letter byte, then 0xa0 (hard space)
  EXPECT_EQ(uefi::skip_white_space(latin), latin);
  EXPECT_EQ(uefi::skip_white_space(latin + 1), latin + 2);
}

struct number_case {
  const char* text;
  uint32_t base;
  uint64_t value;
  size_t end;  // offset of the first byte not used
};

TEST(parse_u64_with_base, bases_prefixes_and_ends) {
  // Base 0 picks the base from the prefix: 0x is hexadecimal, a leading 0 octal, so "019" stops at
  // the 9. Without a hex digit after it, "0x" is just the digit 0 in base 0, while base 16 skips
  // the prefix anyway and stops at 2. Signs and spaces are not accepted. Overflow is not detected:
  // all digits are used and the low 64 bits remain, so 2^64 gives 0.
  const std::vector<number_case> cases = {
      {"0x1f", 0, 31, 4},
      {"017", 0, 15, 3},
      {"019", 0, 1, 2},
      {"0x", 0, 0, 1},
      {"0xg", 0, 0, 1},
      {"0XaB", 0, 0xab, 4},
      {"0", 0, 0, 1},
      {"1234x", 0, 1234, 4},
      {"0X1F", 16, 31, 4},
      {"0xg", 16, 0, 2},
      {"1f", 16, 31, 2},
      {"ff", 10, 0, 0},
      {"0x10", 10, 0, 1},
      {"1012", 2, 5, 3},
      {"", 0, 0, 0},
      {"-5", 0, 0, 0},
      {" 5", 0, 0, 0},
      {"18446744073709551615", 10, UINT64_MAX, 20},
      {"18446744073709551616", 10, 0, 20},
      {"1ffffffffffffffff", 16, UINT64_MAX, 17},
  };
  for (const number_case& c : cases) {
    const char* end = nullptr;
    EXPECT_EQ(uefi::parse_u64_with_base(c.text, &end, c.base), c.value) << c.text;
    EXPECT_EQ(end, c.text + c.end) << c.text;
  }
  // The end pointer is optional.
  EXPECT_EQ(uefi::parse_u64_with_base("0x20", nullptr, 0), 32u);
}

TEST(starts_with, needs_the_whole_prefix) {
  EXPECT_EQ(uefi::starts_with("auto,list", "auto"), 1);
  EXPECT_EQ(uefi::starts_with("auto", "auto"), 1);
  EXPECT_EQ(uefi::starts_with("au", "auto"), 0);
  EXPECT_EQ(uefi::starts_with("Auto", "auto"), 0);
  // An empty prefix matches every text.
  EXPECT_EQ(uefi::starts_with("anything", ""), 1);
}

TEST(list_has_word, matches_whole_elements_only) {
  struct row {
    const char* list;
    const char* word;
    int found;
  };
  // A word must fill a whole element between commas. Empty elements are passed over, and a near
  // match such as "novamapx" does not end the search.
  const std::vector<row> rows = {
      {"nochunk,novamap", "nochunk", 1},
      {"nochunk,novamap", "novamap", 1},
      {"nochunkx", "nochunk", 0},
      {"xnochunk", "nochunk", 0},
      {"nochun", "nochunk", 0},
      {"", "nochunk", 0},
      {",debug", "debug", 1},
      {"a,,debug", "debug", 1},
      {"Debug", "debug", 0},
      {"debug,", "debug", 1},
      {"novamapx,novamap", "novamap", 1},
  };
  for (const row& r : rows) {
    EXPECT_EQ(uefi::list_has_word(r.list, r.word), r.found) << r.list << " / " << r.word;
  }
}

TEST(parse_signed_number, negates_after_a_minus) {
  const char* end = nullptr;
  const char text[] = "-0x10,";
  // The prefix is recognised after the sign, so base 0 still reads hexadecimal here.
  EXPECT_EQ(uefi::parse_signed_number(text, &end, 0), -16);
  EXPECT_EQ(end, text + 5);
  EXPECT_EQ(uefi::parse_signed_number("42", nullptr, 10), 42);
  EXPECT_EQ(uefi::parse_signed_number("4294967295", nullptr, 10), -1);  // the low 32 bits
  EXPECT_EQ(uefi::parse_signed_number("-2147483648", nullptr, 10), INT32_MIN);
}

TEST(take_int_from_list, results_and_cursor) {
  struct row {
    const char* text;
    // 0 means no number, 1 a number, 2 a number whose comma was taken too, 3 a number before a
    // hyphen, which is left for the caller as the start of a range. With 0, neither the value nor
    // the cursor changes, even after a lone minus.
    int result;
    int32_t value;
    size_t cursor;  // offset after the call
  };
  const std::vector<row> rows = {
      {"12,3", 2, 12, 3}, {"12-3", 3, 12, 2}, {"-7", 1, -7, 2}, {"0x1f x", 1, 31, 4},
      {"", 0, 99, 0},     {"x", 0, 99, 0},    {"-", 0, 99, 0},
  };
  for (const row& r : rows) {
    const char* cursor = r.text;
    int32_t value = 99;
    EXPECT_EQ(uefi::take_int_from_list(&cursor, &value), r.result) << r.text;
    EXPECT_EQ(value, r.value) << r.text;
    EXPECT_EQ(cursor, r.text + r.cursor) << r.text;
  }
  const char* null_cursor = nullptr;
  EXPECT_EQ(uefi::take_int_from_list(&null_cursor, nullptr), 0);
  const char* cursor = "5,";
  // Without a place for the value the number is still read and skipped.
  EXPECT_EQ(uefi::take_int_from_list(&cursor, nullptr), 2);
}

TEST(parse_int_list, numbers_and_ranges) {
  struct row {
    const char* text;
    // Room in the output, counting values[0]: with 3, only two numbers are stored, though
    // values[0] still says 5. With 0, values[0] is written all the same.
    uint32_t count;
    std::vector<int32_t> values;  // values[0] is the count of numbers named
    size_t stop;
  };
  // A range that runs downward ends the parse: "5-3,7" stops at the 7 with a count of 0, and
  // "2,5-3" keeps only the 2.
  const std::vector<row> rows = {
      {"1,2,3", 8, {3, 1, 2, 3}, 5},
      {"1-4,9", 8, {5, 1, 2, 3, 4, 9}, 5},
      {"1-4,9", 3, {5, 1, 2}, 5},
      {"1-4,9", 0, {5}, 5},
      {"-2--1", 8, {2, -2, -1}, 5},
      {"5-3,7", 8, {0}, 4},
      {"2,5-3", 8, {1, 2}, 5},
      {"7 rest", 8, {1, 7}, 1},
      {"", 8, {0}, 0},
  };
  for (const row& r : rows) {
    std::vector<int32_t> values(8, 99);
    const char* stop = uefi::parse_int_list(r.text, r.count, values.data());
    std::vector<int32_t> written(values.begin(), values.begin() + r.values.size());
    EXPECT_EQ(written, r.values) << r.text << " count " << r.count;
    // The entry after the last expected one must still hold the 99 it was filled with, so a write
    // too many is caught.
    EXPECT_EQ(values[r.values.size()], 99) << r.text << " count " << r.count;
    EXPECT_EQ(stop, r.text + r.stop) << r.text;
  }
}

TEST(parse_size_with_suffix, scales_by_its_suffix) {
  struct row {
    const char* text;
    uint64_t value;
    size_t end;
  };
  // Each suffix step is a factor of 1024, in either letter case. The number follows its own
  // prefix, so "010k" is octal 8 times 1024. An unknown letter is left unread, but a suffix
  // without digits is consumed and gives 0.
  const std::vector<row> rows = {
      {"4k", 4096, 2},       {"4K", 4096, 2},       {"0x10M", 16ull << 20, 5},
      {"3g", 3ull << 30, 2}, {"2T", 2ull << 40, 2}, {"1p", 1ull << 50, 2},
      {"1E", 1ull << 60, 2}, {"12", 12, 2},         {"12x", 12, 2},
      {"010k", 8 << 10, 4},  {"k", 0, 1},
  };
  for (const row& r : rows) {
    const char* end = nullptr;
    EXPECT_EQ(uefi::parse_size_with_suffix(r.text, &end), r.value) << r.text;
    EXPECT_EQ(end, r.text + r.end) << r.text;
  }
}

}  // namespace
