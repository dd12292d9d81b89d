/*
 * Drives the UTF-8, UTF-16 and formatted output functions of the console against a fake firmware
 * that records the units of the ConOut.OutputString calls it accepts. Some tests look at the
 * recorded calls one by one, to see where output is split, and others join them, to see the
 * content alone. Tests that loop over cases reset the fake before each case, because the recorded
 * calls would otherwise pile up.
 */
#include "uefi/console.h"

#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/uefi/fake/fake_firmware.h"
#include "uefi/command_line.h"
#include "uefi/efi/efi_console.h"
#include "uefi/firmware.h"

namespace {

// 8-bit text as the console must receive it: each byte one unit, a carriage return before
// every line feed.
std::u16string console_form(const std::string& text) {
  std::u16string units;
  for (char c : text) {
    if (c == '\n') {
      units += u'\r';
    }
    // The step through uint8_t matters where char is signed: without it byte 0xc3 would be
    // sign-extended to the unit 0xffc3 instead of 0x00c3.
    units += static_cast<char16_t>(static_cast<uint8_t>(c));
  }
  return units;
}

// Every unit the console received, all calls joined.
std::u16string console_units() {
  std::u16string units;
  for (const std::u16string& call : fake::console_calls()) {
    units += call;
  }
  return units;
}

using console = fake_firmware_test;

TEST_F(console, utf8_decoding) {
  struct row {
    const char* what;
    std::string bytes;
    std::u16string units;
  };
  // A well-formed sequence gives one unit, or a surrogate pair above U+FFFF: U+1F600 less 0x10000
  // is 0xf600, whose upper ten bits 0x3d give 0xd83d and lower ten bits 0x200 give 0xde00. Bytes
  // that form no valid sequence come out as one unit each, with the byte's own value. The
  // cut-sequence literal is in two pieces because the A would otherwise be read as a further hex
  // digit of the escape.
  const std::vector<row> rows = {
      {"line feed", "a\nb", u"a\r\nb"},
      {"two bytes", "\xc3\xa9", u"\u00e9"},
      {"three bytes", "\xe2\x82\xac", u"\u20ac"},
      {"lowest three-byte", "\xe0\xa0\x80", u"\u0800"},
      {"four bytes", "\xf0\x9f\x98\x80", {0xd83d, 0xde00}},
      {"highest code point", "\xf4\x8f\xbf\xbf", {0xdbff, 0xdfff}},
      {"overlong two bytes", "\xc0\x80", {0xc0, 0x80}},
      {"overlong three bytes", "\xe0\x9f\xbf", {0xe0, 0x9f, 0xbf}},
      {"encoded surrogate", "\xed\xa0\x80", {0xed, 0xa0, 0x80}},
      {"above U+10FFFF", "\xf4\x90\x80\x80", {0xf4, 0x90, 0x80, 0x80}},
      {"lead byte before the NUL", "x\xc3", {'x', 0xc3}},
      {"cut sequence, decoded afresh",
       "\xe2\x82"
       "A\xc3\xa9",
       {0xe2, 0x82, 'A', 0xe9}},
      {"stray continuation", "\x80\xbf", {0x80, 0xbf}},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", {0xf8, 0x88, 0x80, 0x80, 0x80}},
      {"all ones", "\xff", {0xff}},
  };
  for (const row& r : rows) {
    fake::reset();
    uefi::console_out_utf8(r.bytes.c_str());
    EXPECT_EQ(console_units(), r.units) << r.what;
  }
}

TEST_F(console, 300_bytes_reach_the_console_in_126_126_and_48_units) {
  const std::string text(300, 'x');
  uefi::console_out_utf8(text.c_str());
  const std::vector<std::u16string> calls = fake::console_calls();
  // Fatal, because the lines below index three elements.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].size(), 126u);
  EXPECT_EQ(calls[1].size(), 126u);
  EXPECT_EQ(calls[2].size(), 48u);
  EXPECT_EQ(console_units(), console_form(text));
}

// The first of three calls fails and the fake does not record it, so three calls are counted but
// only the second and third, of 126 and 48 units, are kept. The first 126 units are lost and the
// rest still goes out.
TEST_F(console, a_failed_console_write_is_neither_reported_nor_retried) {
  fake::fail_call("ConOut.OutputString", 1, EFI_DEVICE_ERROR);
  uefi::console_out_utf8(std::string(300, 'x').c_str());
  EXPECT_EQ(fake::call_count("ConOut.OutputString"), 3u);
  const std::vector<std::u16string> calls = fake::console_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].size(), 126u);
  EXPECT_EQ(calls[1].size(), 48u);
}

// Whatever precedes a line feed or a four-byte character, no call carries more than 127 units,
// and neither a CR/LF pair nor a surrogate pair is split between calls.
TEST_F(console, pairs_stay_together_and_calls_stay_at_127_units) {
  for (const std::string tail : {"\n", "\xf0\x9f\x98\x80"}) {
    // Moves the two-unit tail across the place where a call fills up, 126 units for plain text, so
    // that it falls before, on and after the split.
    for (size_t lead = 120; lead <= 130; ++lead) {
      fake::reset();
      const std::string text = std::string(lead, 'a') + tail + "z";
      uefi::console_out_utf8(text.c_str());
      for (const std::u16string& call : fake::console_calls()) {
        EXPECT_LE(call.size(), 127u) << lead;
        EXPECT_NE(call.back(), u'\r') << lead;
        EXPECT_FALSE(call.back() >= 0xd800 && call.back() <= 0xdbff) << lead;
      }
      // Either tail makes two units and the z one more, so a lead of 126 must give 129 units in
      // total, with nothing lost or doubled at a split.
      EXPECT_EQ(console_units().size(), lead + 3) << lead;
    }
  }
}

TEST_F(console, utf16_output_goes_to_the_current_console_with_its_status) {
  fake::fail_call("ConOut.OutputString", 1, EFI_WARN_UNKNOWN_GLYPH);
  EXPECT_EQ(uefi::console_out_utf16(u"one"), EFI_WARN_UNKNOWN_GLYPH);
  EXPECT_EQ(uefi::console_out_utf16(u"two"), EFI_SUCCESS);
  // A copy of the protocol with another output function shows that ConOut is looked up at the time
  // of the call: "three" gets the new function's status and never reaches the fake's record. "one"
  // is missing there too, since a call made to return a set status is not recorded, even for a
  // warning.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL other = *uefi_system_table->ConOut;
  other.OutputString = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16*) -> EFI_STATUS {
    return EFI_DEVICE_ERROR;
  };
  uefi_system_table->ConOut = &other;
  EXPECT_EQ(uefi::console_out_utf16(u"three"), EFI_DEVICE_ERROR);
  EXPECT_EQ(fake::console_calls(), std::vector<std::u16string>{u"two"});
}

TEST_F(console, heads_and_prefix_under_each_limit) {
  struct row {
    const char* format;
    int32_t level;  // -1: none
    std::string text;
  };
  // A head is the byte 0x01 followed by a digit from 0 to 7 or by c, and it is not printed. With c
  // the message has no level and no prefix; 8, 9 or nothing after the 0x01 make no head, so the
  // bytes are printed as they stand. The literals are split to keep the digit or letter out of the
  // hex escape.
  const std::vector<row> rows = {
      {MSG_ERROR "ERROR: e\n", 3, "ERROR: e\n"},
      {MSG_WARNING "WARNING: w\n", 4, "WARNING: w\n"},
      {MSG_INFO "i\n", 6, "i\n"},
      {MSG_DEBUG "DEBUG: d\n", 7, "DEBUG: d\n"},
      {"\x01"
       "0"
       "zero",
       0, "zero"},
      {"\x01"
       "5"
       "five",
       5, "five"},
      {"plain\n", -1, "plain\n"},
      {"\x01"
       "c"
       "more",
       -1, "more"},
      {"\x01"
       "9"
       "nine",
       -1,
       "\x01"
       "9nine"},
      {"\x01"
       "8"
       "eight",
       -1,
       "\x01"
       "8eight"},
      {"\x01", -1, "\x01"},
  };
  for (int32_t limit : {4, 7, 10}) {
    for (const row& r : rows) {
      fake::reset();
      uefi::message_level_limit = limit;
      const int result = uefi::log_printf(r.format);
      SCOPED_TRACE(std::string(r.text) + " under " + std::to_string(limit));
      // A message is shown only if its level is below the limit: under 4 an error at 3 appears and
      // a warning at 4 does not. Level -1 passes under each limit, and 10 suppresses none of the
      // rows.
      if (r.level >= limit) {
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(fake::console_calls().empty());
        continue;
      }
      // The result counts the bytes of the message without head, prefix or added carriage return:
      // "i\n" gives 2 although 13 units reach the console.
      EXPECT_EQ(result, static_cast<int>(r.text.size()));
      const std::string prefix = r.level == -1 ? "" : "EFI stub: ";
      EXPECT_EQ(console_units(), console_form(prefix + r.text));
    }
  }
}

TEST_F(console, an_error_gets_the_prefix_in_its_own_call) {
  EXPECT_EQ(uefi::log_printf(MSG_ERROR "ERROR: Failed to read file\n"), 27);
  EXPECT_EQ(fake::console_calls(),
            (std::vector<std::u16string>{u"EFI stub: ", u"ERROR: Failed to read file\r\n"}));
}

TEST_F(console, messages_take_formatted_arguments) {
  // The count is in UTF-8 bytes: the four 16-bit characters of the %ls argument take six bytes,
  // which makes 16 with the line feed.
  EXPECT_EQ(uefi::log_printf(MSG_INFO "%d of %ls: %s\n", 3, u"d\u00e9j\u00e0", "ok"), 16);
  EXPECT_EQ(console_units(), u"EFI stub: 3 of d\u00e9j\u00e0: ok\r\n");
}

TEST_F(console, a_message_above_255_bytes_is_cut_with_a_notice) {
  const std::string exact(255, 'm');
  EXPECT_EQ(uefi::log_printf("%s", exact.c_str()), 255);
  EXPECT_EQ(console_units(), console_form(exact));

  fake::reset();
  // The line feed is byte 256 and falls to the cut, so the line end seen on the console is the one
  // that closes the notice.
  const std::string longer = std::string(255, 'n') + "\n";
  EXPECT_EQ(uefi::log_printf(MSG_ERROR "%s", longer.c_str()), -1);
  EXPECT_EQ(console_units(),
            console_form("EFI stub: " + longer.substr(0, 255) + "[Message truncated]\n"));
}

TEST_F(console, a_cut_in_a_sequence_shows_its_bytes) {
  const std::string text = std::string(254, 'a') + "\xc3\xa9";  // 256 bytes, cut after 0xc3
  EXPECT_EQ(uefi::log_printf("%s", text.c_str()), -1);
  const std::u16string shown = console_units();
  // The lone lead byte is shown as a unit of its own value, and the notice starts right after it,
  // with its bracket not swallowed as part of the sequence.
  EXPECT_EQ(shown.substr(254, 1), std::u16string{0xc3});
  EXPECT_EQ(shown.substr(255), console_form("[Message truncated]\n"));
}

}  // namespace
