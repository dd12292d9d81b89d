#include "uefi/console.h"

#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/uefi/layers_firmware.h"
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
    units += static_cast<char16_t>(static_cast<uint8_t>(c));
  }
  return units;
}

class console : public ::testing::Test {
 protected:
  void SetUp() override {
    layers_firmware::reset();
    uefi::message_level_limit = 7;
  }
};

TEST_F(console, utf8_decoding) {
  struct row {
    const char* what;
    std::string bytes;
    std::u16string units;
  };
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
    layers_firmware::reset();
    uefi::console_out_utf8(r.bytes.c_str());
    EXPECT_EQ(layers_firmware::console_text(), r.units) << r.what;
  }
}

TEST_F(console, 300_bytes_reach_the_console_in_126_126_and_48_units) {
  layers_firmware::set_output_status(EFI_DEVICE_ERROR);  // never looked at
  const std::string text(300, 'x');
  uefi::console_out_utf8(text.c_str());
  const std::vector<std::u16string>& calls = layers_firmware::output_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].size(), 126u);
  EXPECT_EQ(calls[1].size(), 126u);
  EXPECT_EQ(calls[2].size(), 48u);
  EXPECT_EQ(layers_firmware::console_text(), console_form(text));
}

// Whatever precedes a line feed or a four-byte character, no call carries more than 127 units,
// and neither a CR/LF pair nor a surrogate pair is split between calls.
TEST_F(console, pairs_stay_together_and_calls_stay_at_127_units) {
  for (const std::string tail : {"\n", "\xf0\x9f\x98\x80"}) {
    for (size_t lead = 120; lead <= 130; ++lead) {
      layers_firmware::reset();
      const std::string text = std::string(lead, 'a') + tail + "z";
      uefi::console_out_utf8(text.c_str());
      for (const std::u16string& call : layers_firmware::output_calls()) {
        EXPECT_LE(call.size(), 127u) << lead;
        EXPECT_NE(call.back(), u'\r') << lead;
        EXPECT_FALSE(call.back() >= 0xd800 && call.back() <= 0xdbff) << lead;
      }
      EXPECT_EQ(layers_firmware::console_text().size(), lead + 3) << lead;
    }
  }
}

TEST_F(console, utf16_output_goes_to_the_current_console_with_its_status) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* first = uefi_system_table->ConOut;
  layers_firmware::set_output_status(EFI_WARN_UNKNOWN_GLYPH);
  EXPECT_EQ(uefi::console_out_utf16(u"one"), EFI_WARN_UNKNOWN_GLYPH);
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL other = *first;
  other.OutputString = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16*) -> EFI_STATUS {
    return EFI_DEVICE_ERROR;
  };
  uefi_system_table->ConOut = &other;
  EXPECT_EQ(uefi::console_out_utf16(u"two"), EFI_DEVICE_ERROR);
  EXPECT_EQ(layers_firmware::output_calls(), std::vector<std::u16string>{u"one"});
}

TEST_F(console, heads_and_prefix_under_each_limit) {
  struct row {
    const char* format;
    int32_t level;  // -1: none
    std::string text;
  };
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
      layers_firmware::reset();
      uefi::message_level_limit = limit;
      const int result = uefi::log_printf(r.format);
      SCOPED_TRACE(std::string(r.text) + " under " + std::to_string(limit));
      if (r.level >= limit) {
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(layers_firmware::output_calls().empty());
        continue;
      }
      EXPECT_EQ(result, static_cast<int>(r.text.size()));
      const std::string prefix = r.level == -1 ? "" : "EFI stub: ";
      EXPECT_EQ(layers_firmware::console_text(), console_form(prefix + r.text));
    }
  }
}

TEST_F(console, an_error_gets_the_prefix_in_its_own_call) {
  EXPECT_EQ(uefi::log_printf(MSG_ERROR "ERROR: Failed to read file\n"), 27);
  EXPECT_EQ(layers_firmware::output_calls(),
            (std::vector<std::u16string>{u"EFI stub: ", u"ERROR: Failed to read file\r\n"}));
}

TEST_F(console, messages_take_formatted_arguments) {
  EXPECT_EQ(uefi::log_printf(MSG_INFO "%d of %ls: %s\n", 3, u"d\u00e9j\u00e0", "ok"), 16);
  EXPECT_EQ(layers_firmware::console_text(), u"EFI stub: 3 of d\u00e9j\u00e0: ok\r\n");
}

TEST_F(console, a_message_above_255_bytes_is_cut_with_a_notice) {
  const std::string exact(255, 'm');
  EXPECT_EQ(uefi::log_printf("%s", exact.c_str()), 255);
  EXPECT_EQ(layers_firmware::console_text(), console_form(exact));

  layers_firmware::reset();
  const std::string longer = std::string(255, 'n') + "\n";
  EXPECT_EQ(uefi::log_printf(MSG_ERROR "%s", longer.c_str()), -1);
  EXPECT_EQ(layers_firmware::console_text(),
            console_form("EFI stub: " + longer.substr(0, 255) + "[Message truncated]\n"));
}

TEST_F(console, a_cut_in_a_sequence_shows_its_bytes) {
  const std::string text = std::string(254, 'a') + "\xc3\xa9";  // 256 bytes, cut after 0xc3
  EXPECT_EQ(uefi::log_printf("%s", text.c_str()), -1);
  const std::u16string shown = layers_firmware::console_text();
  EXPECT_EQ(shown.substr(254, 1), std::u16string{0xc3});
  EXPECT_EQ(shown.substr(255), console_form("[Message truncated]\n"));
}

}  // namespace
