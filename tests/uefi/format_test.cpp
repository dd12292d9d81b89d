/*
 * Tests uefi::vsnprintf and uefi::snprintf in three ways. Tables pair a formatted result with its
 * expected text, and a negative or cut result is made harmless by the helper that collects it.
 * Other tests call snprintf on buffers filled with a marker byte to see exactly which bytes are
 * stored at a given size. The rest compare against the C library's snprintf, on chosen and on
 * generated values. Throughout, the returned length is that of the whole text in bytes, whether or
 * not it fitted.
 */
#include "uefi/format.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Fills buffers before a call. It is not 0 and occurs in none of the expected texts, so both a
// stray write and a missing NUL can be seen.
constexpr char sentinel = 0x7e;

struct formatted {
  std::string text;  // what the buffer holds before the final NUL, embedded 0 bytes included
  int result;
};

// Takes the length from the result and not from strlen, so that a 0 byte printed by %c stays in
// the text. A negative result gives an empty text.
formatted format(const char* format, ...) {
  char buffer[256];
  memset(buffer, sentinel, sizeof buffer);
  va_list args;
  va_start(args, format);
  const int result = uefi::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  const size_t length = result < 0 ? 0 : static_cast<size_t>(result);
  // A result of 256 or more means the text was cut, so only the 255 bytes before the NUL are
  // taken.
  return {std::string(buffer, length < sizeof buffer ? length : sizeof buffer - 1), result};
}

struct format_case {
  const char* what;
  formatted got;
  std::string expected;
};

// The result must equal the expected size in bytes, so "a\0b" has to return 3 and a three-byte
// character counts as 3.
void expect_cases(const std::vector<format_case>& cases) {
  for (const format_case& c : cases) {
    EXPECT_EQ(c.got.text, c.expected) << c.what;
    EXPECT_EQ(c.got.result, static_cast<int>(c.expected.size())) << c.what;
  }
}

// In UTF-8 the first unit takes 2 bytes and the second 3, 5 in all. The different lengths let a
// test cut between the two or inside the second.
const uint16_t e_acute_euro[] = {0x00e9, 0x20ac, 0};
// One character from two units: 0x10000 + (0x3d << 10) + 0x200 is 0x1f600, which takes 4 bytes in
// UTF-8.
const uint16_t smiley_pair[] = {0xd83d, 0xde00, 0};
// The unit after the high surrogate is no low one, so it must be printed as a character of its own
// and not swallowed.
const uint16_t high_then_a[] = {0xd800, 'A', 0};
const uint16_t lone_low[] = {'x', 0xdc00, 'y', 0};
const uint16_t high_at_end[] = {'x', 0xdbff, 0};

// Several rows pin combinations that are easy to break. A 0 with precision 0 prints no digit,
// except that # with octal still gives one. A given precision switches zero padding off, and a
// negative one counts as none. Length letters cut the value first: 0x18000 as %hd is 0x8000, thus
// -32768. Pointers are padded to 8 digits, with a prefix only under #.
TEST(vsnprintf, numbers_follow_flags_width_and_precision) {
  expect_cases({
      {"zero", format("%d", 0), "0"},
      {"zero, precision 0", format("%.0d", 0), ""},
      {"zero, plus, precision 0", format("%+.0d", 0), "+"},
      {"hhu zero, precision 0", format("%.0hhu", 0), ""},
      {"zero pad negative", format("%05d", -42), "-0042"},
      {"minus clears zero", format("%-05d|", 42), "42   |"},
      {"space sign", format("% d", 42), " 42"},
      {"plus wins over space", format("%+ d % +d", 42, 42), "+42 +42"},
      {"precision pads digits", format("%5.3d", 7), "  007"},
      {"precision clears zero", format("%05.3d", 7), "  007"},
      {"sign flags ignored on u", format("%+u % x", 5u, 5u), "5 5"},
      {"octal alternate", format("%#o %#o %#.0o %#.4o", 8, 0, 0, 8), "010 0 0 0010"},
      {"hex alternate", format("%#x %#x [%#.0x]", 255, 0, 0), "0xff 0x0 []"},
      {"hex alternate, width", format("%#10x", 255), "      0xff"},
      {"hex alternate, zero pad", format("%#010x", 255), "0x000000ff"},
      {"upper hex", format("%X %#X", 0xabc, 0xabc), "ABC 0XABC"},
      {"pointer", format("%p", reinterpret_cast<void*>(0x1234)), "00001234"},
      {"pointer alternate", format("%#p", reinterpret_cast<void*>(0x1234)), "0x00001234"},
      {"pointer upper", format("%p", reinterpret_cast<void*>(0xabcdef)), "00abcdef"},
      {"most negative ll", format("%lld", INT64_MIN), "-9223372036854775808"},
      {"all ones ll", format("%llu", UINT64_MAX), "18446744073709551615"},
      {"all ones ll octal", format("%llo", UINT64_MAX), "1777777777777777777777"},
      {"all ones ll hex", format("%#llx", UINT64_MAX), "0xffffffffffffffff"},
      {"most negative 32-bit", format("%d", INT32_MIN), "-2147483648"},
      {"h narrows", format("%hd %hu", 0x18000, 0x12345), "-32768 9029"},
      {"hh narrows", format("%hhd %hhx", 255, 0x1ff), "-1 ff"},
      {"star width negative", format("%*d|", -6, 7), "7     |"},
      {"star width", format("%*d", 4, 7), "   7"},
      {"star precision negative is none", format("%.*d", -3, 7), "7"},
      {"dot alone is precision 0", format("[%.d]", 0), "[]"},
      {"percent", format("100%% sure"), "100% sure"},
  });
}

// Precision and width count UTF-8 bytes, not units. Precision 4 keeps only the 2-byte character of
// a 2 + 3 byte text, and width 6 adds one space to its 5 bytes. "(null)" is printed whole or not
// at all, so it needs a precision of at least 6. A surrogate without its partner becomes U+FFFD.
TEST(vsnprintf, characters_and_strings) {
  const char* no_text = nullptr;
  const uint16_t* no_wide = nullptr;
  expect_cases({
      {"null string", format("%s", no_text), "(null)"},
      {"null string, precision 5", format("[%.5s]", no_text), "[]"},
      {"null string, precision 6", format("%.6s", no_text), "(null)"},
      {"null wide string", format("%ls", no_wide), "(null)"},
      {"precision cuts", format("%.3s", "abcdef"), "abc"},
      {"width pads strings, zero ignored", format("%05s|%-4s|", "ab", "cd"), "   ab|cd  |"},
      {"width pads characters", format("%3c|%-3c|", 'x', 'y'), "  x|y  |"},
      {"character 0 is output", format("a%cb", 0), std::string("a\0b", 3)},
      {"wide character 0 is nothing", format("a%lcb", 0), "ab"},
      {"wide character", format("%lc", 0x20ac), "\xe2\x82\xac"},
      {"wide character surrogate", format("%lc", 0xd800), "\xef\xbf\xbd"},
      {"wide string", format("%ls", e_acute_euro), "\xc3\xa9\xe2\x82\xac"},
      {"wide string, precision 4", format("%.4ls", e_acute_euro), "\xc3\xa9"},
      {"wide string, width", format("%6ls|", e_acute_euro), " \xc3\xa9\xe2\x82\xac|"},
      {"surrogate pair", format("%ls", smiley_pair), "\xf0\x9f\x98\x80"},
      {"surrogate pair, precision 3", format("[%.3ls]", smiley_pair), "[]"},
      {"high surrogate then letter", format("%ls", high_then_a),
       "\xef\xbf\xbd"
       "A"},
      {"lone low surrogate", format("%ls", lone_low), "x\xef\xbf\xbdy"},
      {"high surrogate at the end", format("%ls", high_at_end), "x\xef\xbf\xbd"},
      {"wide string with hh is 8-bit", format("%hhs", "abc"), "abc"},
  });
}

// Output stops at the conversion that is not understood, and the result counts only what came
// before it. Later text and good conversions are dropped as well.
TEST(vsnprintf, an_unknown_conversion_ends_the_text) {
  expect_cases({
      {"length letter z", format("a%zdb", 5), "a"},
      {"percent after width", format("a%5%b"), "a"},
      {"lone percent at the end", format("a%"), "a"},
      {"triple h", format("a%hhhd", 5), "a"},
      {"upper L", format("a%Ld", 5), "a"},
      {"after a good conversion", format("%d%q%d", 1, 2), "1"},
  });
}

// Where 64-bit arguments are aligned to 8 bytes among 4-byte ones, one word or two before them
// differ in whether a padding word follows, so both are tried. The halves of each value differ, 1
// and 2 in the first, so reading one word off changes the number.
TEST(vsnprintf, a_64_bit_argument_skips_to_an_8_byte_slot) {
  expect_cases({
      {"after one word", format("%d %lld", 1, 0x100000002LL), "1 4294967298"},
      {"after two words", format("%d %d %lld", 1, 2, 0x100000003LL), "1 2 4294967299"},
      {"after a pair", format("%lld %d %llx", 5LL, 6, 0x123456789aLL), "5 6 123456789a"},
  });
}

// Every decimal digit of 64-bit values around each power of ten and of two, against the C
// library: the limb arithmetic has no division to lean on.
TEST(vsnprintf, decimal_digits_of_64_bit_values) {
  std::vector<uint64_t> values = {0,
                                  UINT64_MAX,
                                  UINT64_MAX - 1,
                                  0xffffffffull,
                                  0x100000000ull,
                                  0xffffffffffffull,
                                  0x1000000000000ull,
                                  9999999999999999999ull};
  // The bound keeps power * 10 from overflowing: 10^18 is the last power used. The fourth value is
  // the power's longest run of nines, such as 100 * 9 + 99 = 999.
  for (uint64_t power = 1; power <= UINT64_MAX / 10; power *= 10) {
    values.insert(values.end(), {power - 1, power, power + 1, power * 9 + (power - 1)});
  }
  for (int bit = 0; bit < 64; ++bit) {
    values.insert(values.end(), {(1ull << bit) - 1, 1ull << bit, (1ull << bit) + 1});
  }
  std::mt19937_64 random(12345);
  for (int i = 0; i < 2000; ++i) {
    // Shifting by 0 to 63 bits spreads the values over all lengths. Unshifted, nearly all of them
    // would have 19 or 20 digits.
    values.push_back(random() >> (random() % 64));
  }
  for (uint64_t value : values) {
    char expected[32];
    ::snprintf(expected, sizeof expected, "%llu", static_cast<unsigned long long>(value));
    EXPECT_EQ(format("%llu", value).text, expected);
    ::snprintf(expected, sizeof expected, "%lld", static_cast<long long>(value));
    // The same bits read as signed, so values with the top bit set also test negative numbers.
    EXPECT_EQ(format("%lld", value).text, expected);
  }
}

struct storing_case {
  const char* format;
  const uint16_t* wide;
  std::string whole;
  // Lists the only lengths at which the stored text may stop, because a character is kept whole or
  // left out.
  std::vector<size_t> character_ends;  // offsets in `whole` where a character ends
};

// At every buffer size: the result is the whole length, nothing is stored at or past the size,
// and the buffer holds the longest run of whole characters that leaves room for the NUL.
TEST(vsnprintf, storing_rule_at_every_buffer_size) {
  const std::vector<storing_case> cases = {
      {"abcdefgh", nullptr, "abcdefgh", {1, 2, 3, 4, 5, 6, 7, 8}},
      {"%ls", e_acute_euro, "\xc3\xa9\xe2\x82\xac", {2, 5}},
      {"<%ls>", smiley_pair, "<\xf0\x9f\x98\x80>", {1, 5, 6}},
      {"a%lsb",
       e_acute_euro,
       "a\xc3\xa9\xe2\x82\xac"
       "b",
       {1, 3, 6, 7}},
  };
  for (const storing_case& c : cases) {
    const std::string& whole = c.whole;
    // Runs from no room at all, past the exact fit at the length plus 1, to one byte to spare.
    for (size_t size = 0; size <= whole.size() + 2; ++size) {
      char buffer[32];
      memset(buffer, sentinel, sizeof buffer);
      const int result = c.wide != nullptr ? uefi::snprintf(buffer, size, c.format, c.wide)
                                           : uefi::snprintf(buffer, size, c.format);
      SCOPED_TRACE(std::string(c.format) + " size " + std::to_string(size));
      EXPECT_EQ(result, static_cast<int>(whole.size()));
      for (size_t i = size; i < sizeof buffer; ++i) {
        ASSERT_EQ(buffer[i], sentinel) << "stored at " << i;
      }
      if (size == 0) {
        continue;
      }
      // Takes the last character end that leaves a byte for the NUL. With ends 2 and 5, size 5
      // keeps 2 bytes although 4 would fit, and size 6 keeps all 5.
      size_t kept = 0;
      for (size_t end : c.character_ends) {
        if (end <= size - 1) {
          kept = end;
        }
      }
      EXPECT_EQ(std::string(buffer, strnlen(buffer, size)), whole.substr(0, kept));
      EXPECT_EQ(buffer[strnlen(buffer, size)], 0) << "no NUL inside the size";
    }
  }
}

// The command line is made from load options that need not end with a 0 unit: once the
// precision is used up, not one unit further may be read (the sanitizers see any overrun).
TEST(vsnprintf, a_wide_string_is_not_read_past_its_precision) {
  struct row {
    std::vector<uint16_t> units;  // exactly these, with no 0 unit after them
    std::string expected;
  };
  const std::vector<row> rows = {
      {{'a', 'b', 'c'}, "abc"},
      {{0xe9, 0x20ac}, "\xc3\xa9\xe2\x82\xac"},
      {{'a', 0xd83d, 0xde00}, "a\xf0\x9f\x98\x80"},
  };
  for (const row& r : rows) {
    const std::vector<uint16_t> units(r.units);  // its own allocation, sized to the units
    char buffer[16];
    // The precision is the number of UTF-8 bytes the units give, so it is used up exactly at the
    // last unit: the third row has 3 units but 1 + 4 = 5 bytes.
    const int length = static_cast<int>(r.expected.size());
    EXPECT_EQ(uefi::snprintf(buffer, sizeof buffer, "%.*ls", length, units.data()), length);
    EXPECT_EQ(std::string(buffer), r.expected);
  }
}

TEST(vsnprintf, a_cut_sequence_leaves_a_0_in_its_first_place) {
  char buffer[8];
  memset(buffer, sentinel, sizeof buffer);
  EXPECT_EQ(uefi::snprintf(buffer, 4, "%ls", e_acute_euro), 5);
  // The first character fills places 0 and 1. The second needs three places but only place 2 is
  // free before the NUL, so 2 and 3 both hold 0 and place 4 stays as it was.
  EXPECT_EQ(std::string(buffer, 5), std::string("\xc3\xa9\0\0", 4) + sentinel);
}

TEST(vsnprintf, size_0_stores_nothing) {
  char buffer[4] = {sentinel, sentinel, sentinel, sentinel};
  EXPECT_EQ(uefi::snprintf(buffer, 0, "%s%d", "hello", 42), 7);
  EXPECT_EQ(std::string(buffer, 4), std::string(4, sentinel));
  // With size 0 the buffer is not touched, so it may be null, and the call still measures the
  // text.
  EXPECT_EQ(uefi::snprintf(nullptr, 0, "%ls", e_acute_euro), 5);
}

TEST(vsnprintf, eight_characters_into_size_5) {
  char buffer[8];
  memset(buffer, sentinel, sizeof buffer);
  EXPECT_EQ(uefi::snprintf(buffer, 5, "abcdefgh"), 8);
  // The sixth byte lies just past the given size and must keep its marker.
  EXPECT_EQ(std::string(buffer, 6), std::string("abcd\0", 5) + sentinel);
}

// Generated conversions where the C library's snprintf and ours must agree: every flag set,
// widths and precisions given as digits or "*", every integer qualifier with values of that size.
class random_conversion {
 public:
  explicit random_conversion(uint32_t seed) : random_(seed) {}

  // Builds a conversion in the order the syntax demands: flags, width, precision, length letters,
  // conversion letter. Then it picks a value of a matching type and runs both implementations on
  // it.
  void check_once() {
    const char conversion = "diuoxXcs"[pick(8)];
    std::string spec = "%";
    const bool alternate = pick(4) == 0;
    for (const char flag : std::string("-+ 0")) {
      if (pick(4) == 0) {
        spec += flag;
      }
    }
    if (alternate) {
      spec += '#';
    }
    // Means that no star was generated. It lies outside the ranges a star can get, -16 to 16 for
    // the width and -6 to 23 for the precision, so it cannot be mistaken for an argument.
    int star_width = -1000;
    int star_precision = -1000;
    switch (pick(3)) {
      case 0: spec += std::to_string(pick(16)); break;
      case 1:
        spec += '*';
        star_width = static_cast<int>(pick(33)) - 16;
        break;
      default: break;
    }
    switch (pick(4)) {
      case 0: spec += "." + std::to_string(pick(24)); break;
      case 1:
        spec += ".*";
        star_precision = static_cast<int>(pick(30)) - 6;
        break;
      case 2: spec += "."; break;
      default: break;
    }
    // The brackets show on which side the padding stands.
    const std::string format = "[" + spec;
    if (conversion == 's') {
      const char* texts[] = {"", "a", "hello world", "\xc3\xa9t\xc3\xa9"};
      compare(format + "s]", star_width, star_precision, texts[pick(4)]);
      return;
    }
    if (conversion == 'c') {
      compare(format + "c]", star_width, star_precision, static_cast<int>(pick(256)));
      return;
    }
    const uint64_t bits = value_bits();
    // By design "#" gives 0 a "0x" prefix, which the C library leaves out.
    const bool hex_zero = alternate && (conversion == 'x' || conversion == 'X');
    // The fifth choice, a plain l, is drawn only where long has 4 bytes. Elsewhere the default
    // branch is never reached.
    switch (pick(sizeof(long) == 4 ? 5 : 4)) {
      case 0:
        compare(format + conversion + "]", star_width, star_precision,
                static_cast<int>(hex_zero && static_cast<uint32_t>(bits) == 0 ? 1 : bits));
        break;
      case 1:
        // The test for 0 looks at the value after narrowing: bits of 0x10000 are not 0, but as %hx
        // they print as 0, so 1 is passed instead.
        compare(format + "h" + conversion + "]", star_width, star_precision,
                static_cast<int>(hex_zero && static_cast<uint16_t>(bits) == 0 ? 1 : bits));
        break;
      case 2:
        compare(format + "hh" + conversion + "]", star_width, star_precision,
                static_cast<int>(hex_zero && static_cast<uint8_t>(bits) == 0 ? 1 : bits));
        break;
      case 3:
        compare(format + "ll" + conversion + "]", star_width, star_precision,
                static_cast<long long>(hex_zero && bits == 0 ? 1 : bits));
        break;
      default:
        compare(format + "l" + conversion + "]", star_width, star_precision,
                static_cast<long>(hex_zero && static_cast<uint32_t>(bits) == 0 ? 1 : bits));
        break;
    }
  }

 private:
  // Each draw moves the shared generator on, so adding or removing one changes all conversions
  // generated after it.
  uint32_t pick(uint32_t count) { return static_cast<uint32_t>(random_() % count); }

  // Half of the values are limits of the 8, 16, 32 and 64-bit types or lie around the change from
  // 7 to 10, where octal and decimal gain a digit. The other half are random with a random number
  // of leading 0 bits.
  uint64_t value_bits() {
    const uint64_t edges[] = {0,         1,          7,          8,          9,
                              10,        0x7f,       0x80,       0xff,       0x7fff,
                              0x8000,    0xffff,     0x7fffffff, 0x80000000, 0xffffffff,
                              INT64_MAX, 1ull << 63, UINT64_MAX};
    if (pick(2) == 0) {
      return edges[pick(sizeof edges / sizeof edges[0])];
    }
    return random_() >> pick(64);
  }

  template <typename... Args>
  void compare_with(const std::string& format, Args... args) {
    char ours[512];
    char theirs[512];
    const int our_result = uefi::snprintf(ours, sizeof ours, format.c_str(), args...);
    const int their_result = ::snprintf(theirs, sizeof theirs, format.c_str(), args...);
    // The lengths are compared first because they set how much of each buffer is read next. Widths
    // and precisions stay so small that 512 bytes hold any result.
    ASSERT_EQ(our_result, their_result) << format;
    ASSERT_EQ(std::string(ours, our_result), std::string(theirs, their_result)) << format;
  }

  // Passes only the arguments the format asks for, width before precision before value, since one
  // too many or too few would shift those that follow.
  template <typename T>
  void compare(const std::string& format, int star_width, int star_precision, T value) {
    if (star_width != -1000 && star_precision != -1000) {
      compare_with(format, star_width, star_precision, value);
    } else if (star_width != -1000) {
      compare_with(format, star_width, value);
    } else if (star_precision != -1000) {
      compare_with(format, star_precision, value);
    } else {
      compare_with(format, value);
    }
  }

  std::mt19937_64 random_;
};

TEST(vsnprintf, agrees_with_the_c_library_on_generated_conversions) {
  random_conversion generator(2024);
  // A fatal failure leaves only the helper it happened in, so the loop checks for it and stops at
  // the first conversion that differs.
  for (int i = 0; i < 20000 && !::testing::Test::HasFatalFailure(); ++i) {
    generator.check_once();
  }
}

}  // namespace
