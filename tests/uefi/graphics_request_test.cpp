// The "video=efifb:" request list: which items count, which are skipped, and that the last
// valid item (across several "video" options too) decides.
#include <gtest/gtest.h>
#include <stdint.h>

#include <initializer_list>
#include <ostream>

#include "tests/uefi/fake/fake_firmware.h"
#include "uefi/command_line.h"
#include "uefi/graphics.h"

namespace {

using uefi::efifb_request;

// Set before every case: fields that an item does not write must keep these values.
constexpr efifb_request EARLIER = {uefi::EFIFB_REQUEST_MODE, 77, 55, 1, 9};

constexpr efifb_request mode(uint32_t number) {
  return {uefi::EFIFB_REQUEST_MODE, number, EARLIER.height, EARLIER.pixel_format, EARLIER.depth};
}
constexpr efifb_request resolution(uint32_t width, uint32_t height, int32_t format, uint8_t depth) {
  return {uefi::EFIFB_REQUEST_RESOLUTION, width, height, format, depth};
}
constexpr efifb_request word(uint32_t kind) {
  return {kind, EARLIER.mode_number, EARLIER.height, EARLIER.pixel_format, EARLIER.depth};
}

struct request_case {
  std::initializer_list<const char*> options;  // texts after "efifb:", in command-line order
  efifb_request expected;
};

void PrintTo(const request_case& c, std::ostream* out) {
  for (const char* option : c.options) {
    *out << "\"" << option << "\" ";
  }
}

const request_case CASES[] = {
    // Mode numbers in base 0.
    {{"mode=3"}, mode(3)},
    {{"mode=0x10"}, mode(16)},
    {{"mode=0X10"}, mode(16)},
    {{"mode=010"}, mode(8)},
    {{"mode=08"}, EARLIER},  // the octal number stops at '8': no item
    {{"mode=4294967298"}, mode(2)},
    {{"mode=3x"}, EARLIER},
    {{"Mode=3"}, EARLIER},
    // Resolutions.
    {{"1024x768"}, resolution(1024, 768, -1, 0)},
    {{"1024x768-rgb"}, resolution(1024, 768, 0, 0)},
    {{"1024x768-bgr"}, resolution(1024, 768, 1, 0)},
    {{"1024x768-32"}, resolution(1024, 768, -1, 32)},
    {{"1024x768-256"}, resolution(1024, 768, -1, 0)},  // the depth keeps its low 8 bits
    {{"1024x768-264"}, resolution(1024, 768, -1, 8)},
    {{"4294968320x768"}, resolution(1024, 768, -1, 0)},
    {{"0800x0600"}, resolution(800, 600, -1, 0)},  // decimal, not octal
    {{"1024X768"}, EARLIER},
    {{"1024x"}, EARLIER},
    {{"1024x-768"}, EARLIER},
    {{"1024x768-"}, EARLIER},
    {{"1024x768-rgbx"}, EARLIER},
    {{"1024x768-RGB"}, EARLIER},
    {{"1024x768-32x"}, EARLIER},
    {{"1024x768x"}, EARLIER},
    {{"x768"}, EARLIER},
    // Words, which count only when whole.
    {{"auto"}, word(uefi::EFIFB_REQUEST_AUTO)},
    {{"list"}, word(uefi::EFIFB_REQUEST_LIST)},
    {{"autox"}, EARLIER},
    {{"lis"}, EARLIER},
    {{"bogus"}, EARLIER},
    {{""}, EARLIER},
    // Lists: the last valid item wins; bad and empty items are skipped.
    {{"auto,list"}, word(uefi::EFIFB_REQUEST_LIST)},
    {{"list,bogus"}, word(uefi::EFIFB_REQUEST_LIST)},
    {{"list,"}, word(uefi::EFIFB_REQUEST_LIST)},
    {{",,auto"}, word(uefi::EFIFB_REQUEST_AUTO)},
    {{"mode=08,auto"}, word(uefi::EFIFB_REQUEST_AUTO)},
    {{"autox,mode=5"}, mode(5)},
    {{"mode=5,1024x76z"}, mode(5)},
    {{"1024x768-rgb,mode=2"}, {uefi::EFIFB_REQUEST_MODE, 2, 768, 0, 0}},
    {{"1024x768-bgr,auto"}, {uefi::EFIFB_REQUEST_AUTO, 1024, 768, 1, 0}},
    // Later "video" options continue the same request.
    {{"mode=3", "auto"}, {uefi::EFIFB_REQUEST_AUTO, 3, EARLIER.height, 1, 9}},
    {{"auto", "bogus"}, word(uefi::EFIFB_REQUEST_AUTO)},
    {{"1024x768-32", "mode=1"}, {uefi::EFIFB_REQUEST_MODE, 1, 768, -1, 32}},
};

class parse_efifb_request_cases : public testing::TestWithParam<request_case> {};

TEST_P(parse_efifb_request_cases, last_valid_item_decides) {
  const request_case& c = GetParam();
  uefi::graphics_request = EARLIER;
  for (const char* option : c.options) {
    uefi::parse_efifb_request(option);
  }
  const efifb_request& r = uefi::graphics_request;
  EXPECT_EQ(r.kind, c.expected.kind);
  EXPECT_EQ(r.mode_number, c.expected.mode_number);
  EXPECT_EQ(r.height, c.expected.height);
  EXPECT_EQ(r.pixel_format, c.expected.pixel_format);
  EXPECT_EQ(r.depth, c.expected.depth);
}

INSTANTIATE_TEST_SUITE_P(items, parse_efifb_request_cases, testing::ValuesIn(CASES));

// The whole road from the command line: each "video=efifb:" option continues the request in
// command-line order; other "video" values never reach it.
using graphics_request = fake_firmware_test;

TEST_F(graphics_request, command_line_options_continue_one_request) {
  struct line_case {
    const char* line;
    efifb_request expected;
  };
  const line_case cases[] = {
      {"video=efifb:mode=3 video=efifb:auto", {uefi::EFIFB_REQUEST_AUTO, 3, 55, 1, 9}},
      {"video=efifb:auto nokaslr video=efifb:bogus", word(uefi::EFIFB_REQUEST_AUTO)},
      {"video=efifb:1024x768-32 video=vesafb:mode=2", resolution(1024, 768, -1, 32)},
      {"video=mode=2 video=efifb", EARLIER},
  };
  for (const line_case& c : cases) {
    SCOPED_TRACE(c.line);
    uefi::graphics_request = EARLIER;
    EXPECT_EQ(uefi::apply_command_line_options(c.line), EFI_SUCCESS);
    const efifb_request& r = uefi::graphics_request;
    EXPECT_EQ(r.kind, c.expected.kind);
    EXPECT_EQ(r.mode_number, c.expected.mode_number);
    EXPECT_EQ(r.height, c.expected.height);
    EXPECT_EQ(r.pixel_format, c.expected.pixel_format);
    EXPECT_EQ(r.depth, c.expected.depth);
  }
}

}  // namespace
