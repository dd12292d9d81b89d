// The graphics step against the fake firmware: which device is used, which mode is chosen and
// set, the mode listing with its key wait, and what each failure leaves behind.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/uefi/fake/fake_firmware.h"
#include "tests/uefi/fake/fake_gop.h"
#include "uefi/efi/efi_guids.h"
#include "uefi/graphics.h"
#include "uefi/kernel_records.h"

namespace {

using fake::bgr_mode;
using fake::gop_device_options;
using fake::gop_mode;
using fake::rgb_mode;

// In microseconds, the unit of the fake clock: 10 * 1000000.
constexpr uint32_t TEN_SECONDS = 10000000;

// A blt-only mode offers no framebuffer that can be written directly, so the graphics step must
// treat it as unusable whatever its size.
gop_mode blt_mode(uint32_t width, uint32_t height) {
  return {width, height, PixelBltOnly, fake::GOP_NO_MASKS, 0, false};
}
gop_mode mask_565_mode(uint32_t width, uint32_t height) {
  return {width, height, PixelBitMask, fake::GOP_MASKS_565, 0, false};
}
// Works on its own copy, so the mode passed in stays usable. The mode still takes up a number in
// the device's list; what fails is the query for it.
gop_mode failing(gop_mode mode) {
  mode.query_fails = true;
  return mode;
}

// The modes of QEMU's ramfb under the firmware: 800x600 current.
std::vector<gop_mode> ramfb_modes() {
  // The position in the list is the mode number, so "mode=2" means 1024x768 here.
  return {bgr_mode(640, 480), bgr_mode(800, 600), bgr_mode(1024, 768)};
}

// Drops every carriage return, wherever it stands, so that expected texts can be written with
// plain newlines. Tests that go through this do not check the line endings sent to the console.
std::string without_carriage_returns(std::string text) {
  std::string out;
  for (char c : text) {
    if (c != '\r') {
      out += c;
    }
  }
  return out;
}

class graphics_setup : public fake_firmware_test {
 protected:
  // The request is a global that outlives a test, and parsing changes just the fields an item
  // names. Without this reset a request from an earlier test would carry over.
  void SetUp() override {
    fake_firmware_test::SetUp();
    uefi::graphics_request = uefi::efifb_request{};
  }

  // Calls add up like several "video" options: a later valid item overrides the kind of an earlier
  // one.
  void request(const char* text) { uefi::parse_efifb_request(text); }

  // Clears the record first, so a display_type of 0 afterwards means it was not filled. The size
  // passed on is the byte length of the handle list, counted at this moment, so devices must be
  // added before the call; two devices make 2 * sizeof(EFI_HANDLE).
  EFI_STATUS setup() {
    memset(&record_, 0, sizeof(record_));
    uint32_t size = static_cast<uint32_t>(
        fake::handles_with(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID).size() * sizeof(EFI_HANDLE));
    return uefi::setup_framebuffer(&record_, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size);
  }

  std::string console() { return without_carriage_returns(fake::console_text()); }

  // The handle buffer and every QueryMode buffer went back to the firmware.
  void expect_no_caller_pool() {
    EXPECT_TRUE(fake::caller_pool().empty()) << fake::caller_pool().size() << " blocks left";
  }

  // Holds no meaningful value until setup() has cleared it.
  uefi::framebuffer_record record_;
};

// ---- Which device ----

struct device_case {
  const char* name;
  std::vector<gop_mode> first_modes;
  bool first_console_out;
  // Empty means that no second device is added.
  std::vector<gop_mode> second_modes;
  bool second_console_out;
  int chosen;  // 0 none, 1 first, 2 second
};

void PrintTo(const device_case& c, std::ostream* out) { *out << c.name; }

// Being a console output outranks the order of the devices, but usability outranks both: a
// blt-only console device loses to a usable device that is not a console. If no device is usable,
// nothing is chosen.
const device_case DEVICE_CASES[] = {
    {"console_out_on_second", ramfb_modes(), false, ramfb_modes(), true, 2},
    {"console_out_on_first", ramfb_modes(), true, ramfb_modes(), true, 1},
    {"no_console_out_first_usable", ramfb_modes(), false, ramfb_modes(), false, 1},
    {"blt_only_console_out_passed_over", {blt_mode(800, 600)}, true, ramfb_modes(), false, 2},
    {"blt_only_alone", {blt_mode(800, 600)}, true, {}, false, 0},
    {"format_above_blt_passed_over",
     {{800, 600, static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(4), fake::GOP_NO_MASKS, 0, false}},
     true,
     {mask_565_mode(800, 600)},
     false,
     2},
};

// The fixture already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class device_choice : public graphics_setup, public testing::WithParamInterface<device_case> {};

TEST_P(device_choice, console_out_device_first_then_first_usable) {
  const device_case& c = GetParam();
  // Picks mode 1 as the current one, or mode 0 if the list has a single entry: 1 % 3 is 1 and 1 %
  // 1 is 0. The list must not be empty, as the remainder would then divide by zero; for the second
  // device the check below sees to that.
  gop_device_options first{1 % c.first_modes.size(), 0x90000000, c.first_console_out};
  fake::add_gop_device(c.first_modes, first);
  if (!c.second_modes.empty()) {
    // The base address differs from the first device's, which is how the record shows whose
    // framebuffer it describes.
    gop_device_options second{1 % c.second_modes.size(), 0xa0000000, c.second_console_out};
    fake::add_gop_device(c.second_modes, second);
  }
  EFI_STATUS status = setup();
  if (c.chosen == 0) {
    EXPECT_EQ(status, EFI_NOT_FOUND);
    EXPECT_EQ(record_.display_type, 0) << "the record was filled";
  } else {
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(record_.display_type, 0x70);
    EXPECT_EQ(record_.base_low, c.chosen == 1 ? 0x90000000u : 0xa0000000u);
  }
  // No request was made, so the device must be left in the mode it is in.
  EXPECT_EQ(fake::call_count("GOP.SetMode"), 0u);
  expect_no_caller_pool();
}

INSTANTIATE_TEST_SUITE_P(devices, device_choice, testing::ValuesIn(DEVICE_CASES));

// ---- Which mode ----

struct mode_case {
  const char* name;
  // Each text is parsed by its own call, as if from a separate option; an empty list keeps the
  // default request.
  std::vector<const char*> requests;
  std::vector<gop_mode> modes;
  uint32_t current;
  uint32_t final_mode;  // the mode in force afterwards, as the record describes it
  // Without the "EFI stub: " prefix, which the test adds.
  const char* message;  // an error the choice prints, or null for none
};

void PrintTo(const mode_case& c, std::ostream* out) { *out << c.name; }

// "auto" candidates: 800x600 current, 1024x768 at 32 and at 16 bits per pixel.
std::vector<gop_mode> auto_modes_32_first() {
  // This list and the next differ in the order of the two 1024x768 modes. The 32-bit one is number
  // 1 here and number 2 there, so a choice that went by position instead of depth would fail one
  // of the two.
  return {bgr_mode(800, 600), bgr_mode(1024, 768), mask_565_mode(1024, 768)};
}
std::vector<gop_mode> auto_modes_16_first() {
  return {bgr_mode(800, 600), mask_565_mode(1024, 768), bgr_mode(1024, 768)};
}

// A request that cannot be met leaves the current mode in force and prints an error. With three
// modes the valid numbers are 0 to 2, so "mode=3" is refused. In "mode=0,mode=08" the second item
// is malformed octal and is skipped, which leaves mode 0 as the request.
const mode_case MODE_CASES[] = {
    {"no_request", {}, ramfb_modes(), 1, 1, nullptr},
    {"mode_number", {"mode=2"}, ramfb_modes(), 1, 2, nullptr},
    {"mode_zero", {"mode=0"}, ramfb_modes(), 1, 0, nullptr},
    {"mode_current", {"mode=1"}, ramfb_modes(), 1, 1, nullptr},
    {"mode_not_below_max", {"mode=3"}, ramfb_modes(), 1, 1, "ERROR: Requested mode is invalid\n"},
    {"mode_query_fails",
     {"mode=2"},
     {bgr_mode(640, 480), bgr_mode(800, 600), failing(bgr_mode(1024, 768))},
     1,
     1,
     "ERROR: Couldn't get mode information\n"},
    {"mode_unusable",
     {"mode=0"},
     {blt_mode(640, 480), bgr_mode(800, 600)},
     1,
     1,
     "ERROR: Invalid PixelFormat\n"},
    {"resolution", {"1024x768"}, ramfb_modes(), 1, 2, nullptr},
    {"resolution_bgr", {"1024x768-bgr"}, ramfb_modes(), 1, 2, nullptr},
    {"resolution_wrong_format",
     {"1024x768-rgb"},
     ramfb_modes(),
     1,
     1,
     "ERROR: Couldn't find requested mode\n"},
    {"resolution_none_has",
     {"1280x1024"},
     ramfb_modes(),
     1,
     1,
     "ERROR: Couldn't find requested mode\n"},
    {"resolution_is_current", {"800x600-bgr"}, ramfb_modes(), 1, 1, nullptr},
    {"resolution_depth_picks_bit_mask", {"1024x768-16"}, auto_modes_32_first(), 0, 2, nullptr},
    {"resolution_depth_32", {"1024x768-32"}, auto_modes_16_first(), 0, 2, nullptr},
    {"resolution_two_modes_first_wins",
     {"1024x768"},
     {bgr_mode(800, 600), bgr_mode(1024, 768), rgb_mode(1024, 768)},
     0,
     1,
     nullptr},
    {"resolution_rgb",
     {"1024x768-rgb"},
     {bgr_mode(800, 600), bgr_mode(1024, 768), rgb_mode(1024, 768)},
     0,
     2,
     nullptr},
    // A failed query and an unusable mode of the right size are passed over silently.
    {"resolution_skips_failed_and_unusable",
     {"1024x768"},
     {failing(bgr_mode(1024, 768)), blt_mode(1024, 768), bgr_mode(800, 600), bgr_mode(1024, 768)},
     2,
     3,
     nullptr},
    {"auto_32_bits_first", {"auto"}, auto_modes_32_first(), 0, 1, nullptr},
    {"auto_16_bits_first", {"auto"}, auto_modes_16_first(), 0, 2, nullptr},
    {"auto_equal_modes_lowest_number",
     {"auto"},
     {bgr_mode(800, 600), rgb_mode(1024, 768), bgr_mode(1024, 768)},
     0,
     1,
     nullptr},
    // Among equals the current mode stays, even above a lower number.
    {"auto_equal_to_current_stays",
     {"auto"},
     {rgb_mode(1024, 768), bgr_mode(800, 600), bgr_mode(1024, 768)},
     2,
     2,
     nullptr},
    // 2048x1536 would win but is unusable or cannot be queried.
    {"auto_skips_failed_and_unusable",
     {"auto"},
     {blt_mode(2048, 1536), bgr_mode(800, 600), failing(bgr_mode(2048, 1536)), bgr_mode(1024, 768)},
     1,
     3,
     nullptr},
    {"later_option_wins", {"mode=0", "auto"}, ramfb_modes(), 1, 2, nullptr},
    {"bad_item_keeps_earlier", {"mode=0,mode=08"}, ramfb_modes(), 1, 0, nullptr},
};

class mode_choice : public graphics_setup, public testing::WithParamInterface<mode_case> {};

TEST_P(mode_choice, sets_the_chosen_mode_only_when_it_differs) {
  const mode_case& c = GetParam();
  EFI_HANDLE device = fake::add_gop_device(c.modes, {c.current, 0x90000000, true});
  for (const char* text : c.requests) {
    request(text);
  }
  // Success is expected in the rows with an error message too: a refused request is not a failure
  // of the step, which goes on to describe the current mode.
  EXPECT_EQ(setup(), EFI_SUCCESS);

  std::vector<uint32_t> expected_calls;
  // An empty list of calls is expected when the chosen mode is already in force. Setting it again
  // would clear the screen for nothing.
  if (c.final_mode != c.current) {
    expected_calls.push_back(c.final_mode);
  }
  EXPECT_EQ(fake::set_mode_calls(device), expected_calls);
  EXPECT_EQ(fake::gop_of(device)->Mode->Mode, c.final_mode);
  EXPECT_EQ(record_.width, c.modes[c.final_mode].width);
  EXPECT_EQ(record_.height, c.modes[c.final_mode].height);
  // The 16 holds because the bit-mask modes in this table all use the 565 masks: 5 + 6 + 5.
  EXPECT_EQ(record_.bits_per_pixel, c.modes[c.final_mode].format == PixelBitMask ? 16 : 32);

  std::string text = console();
  if (c.message != nullptr) {
    EXPECT_EQ(text, std::string("EFI stub: ") + c.message);
  } else {
    EXPECT_EQ(text, "");
  }
  expect_no_caller_pool();
}

INSTANTIATE_TEST_SUITE_P(requests, mode_choice, testing::ValuesIn(MODE_CASES));

// The current mode number needs no query at all; a current resolution is read from Mode's Info.
TEST_F(graphics_setup, current_mode_or_resolution_is_not_queried) {
  for (const char* text : {"mode=1", "800x600"}) {
    SCOPED_TRACE(text);
    fake::reset();
    // Resetting the fake is not enough between rounds, as the request belongs to the code under
    // test.
    uefi::graphics_request = uefi::efifb_request{};
    EFI_HANDLE device = fake::add_gop_device(ramfb_modes(), {1, 0x90000000, true});
    request(text);
    EXPECT_EQ(setup(), EFI_SUCCESS);
    EXPECT_TRUE(fake::query_mode_calls(device).empty());
  }
}

// A refused SetMode is reported but does not end the step. The record has to be filled from the
// mode the device is really in, 800x600, and not from the 1024x768 that was asked for.
TEST_F(graphics_setup, failed_set_mode_describes_the_mode_then_current) {
  EFI_HANDLE device = fake::add_gop_device(ramfb_modes(), {1, 0x90000000, true});
  fake::fail_call("GOP.SetMode", 1, EFI_DEVICE_ERROR);
  request("mode=2");
  EXPECT_EQ(setup(), EFI_SUCCESS);
  EXPECT_EQ(fake::set_mode_calls(device), std::vector<uint32_t>{2});
  EXPECT_EQ(record_.width, 800);
  EXPECT_EQ(record_.height, 600);
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to set requested mode\n");
}

// ---- What failures leave ----

struct failure_case {
  const char* service;
  EFI_STATUS status;
};

// AllocatePool fails before a buffer exists, LocateHandle after it was allocated, so the second
// round is the one that proves the buffer is freed. Both statuses must come back unchanged and
// without a console message.
TEST_F(graphics_setup, failed_handle_list_returns_its_status_and_frees_the_buffer) {
  const failure_case cases[] = {
      {"AllocatePool", EFI_OUT_OF_RESOURCES},
      {"LocateHandle", EFI_BUFFER_TOO_SMALL},  // the list grew since the probe
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.service);
    fake::reset();
    fake::add_gop_device(ramfb_modes(), {1, 0x90000000, true});
    fake::fail_call(c.service, 1, c.status);
    EXPECT_EQ(setup(), c.status);
    EXPECT_EQ(record_.display_type, 0);
    EXPECT_EQ(console(), "");
    expect_no_caller_pool();
  }
}

// Whichever firmware call fails, nothing is left allocated or open, and a failure that ends
// the step comes back as its status with the record untouched.
TEST_F(graphics_setup, every_failing_call_leaves_nothing_behind) {
  for (const char* text : {"auto", "list", "1024x768", "mode=2"}) {
    // Round n makes the n-th firmware call fail. There is no fixed upper bound: the loop ends with
    // the first n beyond the number of calls the step makes, so calls added to the step later are
    // covered without a change here.
    for (uint32_t n = 1;; ++n) {
      fake::reset();
      uefi::graphics_request = uefi::efifb_request{};
      fake::add_gop_device(ramfb_modes(), {1, 0x90000000, false});
      fake::add_gop_device(ramfb_modes(), {1, 0xa0000000, true});
      // Lets the "list" rounds end on a key; the other requests do not wait for one.
      fake::script_key({0, u'x'});
      request(text);
      // Armed right before setup(), so the preparation above cannot be what fails.
      fake::sweep_fail_call(n);
      EFI_STATUS status = setup();
      if (!fake::sweep_fired()) {
        break;
      }
      SCOPED_TRACE(std::string(text) + ": " + fake::sweep_failed_call());
      // Some failures are survivable, such as a refused SetMode, and must still give a filled
      // record. The others must leave it zeroed; a status that disagrees with the record is an
      // error either way.
      if (status == EFI_SUCCESS) {
        EXPECT_EQ(record_.display_type, 0x70);
      } else {
        EXPECT_EQ(record_.display_type, 0);
      }
      EXPECT_EQ(fake::live_events(), 0u);
      expect_no_caller_pool();
    }
  }
}

// ---- The listing ----

TEST_F(graphics_setup, listing_shows_every_mode_that_answers_then_waits_for_a_key) {
  std::vector<gop_mode> modes = {
      bgr_mode(640, 480),
      bgr_mode(800, 600),
      mask_565_mode(1024, 768),
      rgb_mode(1280, 1024),
      blt_mode(320, 200),
      {100, 100, static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(9), fake::GOP_NO_MASKS, 0, false},
      failing(bgr_mode(1600, 1200)),
  };
  EFI_HANDLE device = fake::add_gop_device(modes, {1, 0x90000000, true});
  // The key arrives two seconds in, well before the ten-second limit, so the clock check below can
  // tell a wait ended by the key from one that ran out.
  fake::script_key({0, u' '}, 2000000);
  request("list");
  EXPECT_EQ(setup(), EFI_SUCCESS);
  // Mode 6 counts in the range 0-6 but gets no line, because its query fails. The suffix is the
  // pixel format's name, "xxx" for a format outside the known ones, and for a bit-mask mode its
  // depth, here 16.
  EXPECT_EQ(console(),
            "Available graphics modes are 0-6\n"
            "  * = current mode\n"
            "  - = unusable mode\n"
            "Mode   0   : Resolution 640x480-bgr\n"
            "Mode   1 * : Resolution 800x600-bgr\n"
            "Mode   2   : Resolution 1024x768-16\n"
            "Mode   3   : Resolution 1280x1024-rgb\n"
            "Mode   4  -: Resolution 320x200-blt\n"
            "Mode   5  -: Resolution 100x100-xxx\n"
            "\nPress any key to continue (or wait 10 seconds)\n");
  EXPECT_EQ(fake::keys_left(), 0u);
  EXPECT_EQ(fake::now_microseconds(), 2000000u);
  // Listing is not a choice: the device stays in mode 1 and the record describes that one.
  EXPECT_TRUE(fake::set_mode_calls(device).empty());
  EXPECT_EQ(record_.width, 800);
  EXPECT_EQ(fake::live_events(), 0u);
  expect_no_caller_pool();
}

// Running out of time is the normal end of the wait, so no error is printed. The zero Stall count
// shows that the ten seconds passed in the event wait and not in the fallback used without console
// input.
TEST_F(graphics_setup, listing_without_a_key_goes_on_after_ten_seconds) {
  fake::add_gop_device(ramfb_modes(), {1, 0x90000000, true});
  request("list");
  EXPECT_EQ(setup(), EFI_SUCCESS);
  EXPECT_EQ(fake::now_microseconds(), TEN_SECONDS);
  EXPECT_EQ(console().find("ERROR"), std::string::npos);
  EXPECT_EQ(fake::call_count("Stall"), 0u);
  EXPECT_EQ(fake::live_events(), 0u);
}

TEST_F(graphics_setup, listing_without_console_input_stalls_ten_seconds) {
  fake::add_gop_device(ramfb_modes(), {1, 0x90000000, true});
  fake::remove_console_in();
  request("list");
  EXPECT_EQ(setup(), EFI_SUCCESS);
  std::string text = console();
  const std::string error = "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n";
  // ASSERT, since the subtraction below is unsigned: a shorter text would wrap around to a huge
  // position and make substr throw.
  ASSERT_GE(text.size(), error.size());
  EXPECT_EQ(text.substr(text.size() - error.size()), error);
  EXPECT_EQ(fake::call_count("Stall"), 1u);
  EXPECT_EQ(fake::now_microseconds(), TEN_SECONDS);
  EXPECT_EQ(fake::call_count("CreateEvent"), 0u);
}

// ---- The key wait ----

struct wait_case {
  const char* name;
  bool console_in;
  uint64_t key_due;  // 0: no key
  const char* failing_service;
  // Serves twice: it is the result expected from the wait and, where failing_service is set, the
  // status that service is made to return. The wait must therefore pass a failure on unchanged.
  EFI_STATUS expected;
  // The fake clock in microseconds when the wait returns; 0 means that it gave up without waiting.
  uint64_t clock_after;
};

void PrintTo(const wait_case& c, std::ostream* out) { *out << c.name; }

// The limit is 5000000 in all rows. A key due at 3000000 ends the wait at that moment, while one
// due at 7000000 comes too late and the clock stops at the limit.
const wait_case WAIT_CASES[] = {
    {"key_before_limit", true, 3000000, nullptr, EFI_SUCCESS, 3000000},
    {"no_key", true, 0, nullptr, EFI_TIMEOUT, 5000000},
    {"key_after_limit", true, 7000000, nullptr, EFI_TIMEOUT, 5000000},
    {"no_console_in", false, 0, nullptr, EFI_UNSUPPORTED, 0},
    {"create_event_fails", true, 1000000, "CreateEvent", EFI_OUT_OF_RESOURCES, 0},
    {"set_timer_fails", true, 1000000, "SetTimer", EFI_INVALID_PARAMETER, 0},
    {"wait_fails", true, 1000000, "WaitForEvent", EFI_INVALID_PARAMETER, 0},
};

class key_wait : public fake_firmware_test, public testing::WithParamInterface<wait_case> {};

TEST_P(key_wait, key_or_timeout_and_no_event_left_open) {
  const wait_case& c = GetParam();
  if (!c.console_in) {
    fake::remove_console_in();
  }
  if (c.key_due != 0) {
    fake::script_key({0, u'k'}, c.key_due);
  }
  if (c.failing_service != nullptr) {
    fake::fail_call(c.failing_service, 1, c.expected);
  }
  // The scripted key has scan code 0, so 0xffff surviving the call shows that the output was not
  // touched; that is required for each result other than success.
  EFI_INPUT_KEY key = {0xffff, 0};
  EXPECT_EQ(uefi::wait_for_key_or_timeout(5000000, &key), c.expected);
  EXPECT_EQ(fake::now_microseconds(), c.clock_after);
  // SetTimer and WaitForEvent fail after the event was created, so those rows check that the error
  // paths close it as well.
  EXPECT_EQ(fake::live_events(), 0u);
  if (c.expected == EFI_SUCCESS) {
    EXPECT_EQ(key.UnicodeChar, u'k');
    EXPECT_EQ(key.ScanCode, 0);
  } else {
    EXPECT_EQ(key.ScanCode, 0xffff) << "the key was written";
  }
  // The wait itself must not stall, even without console input; the ten-second stall belongs to
  // the listing that calls it.
  EXPECT_EQ(fake::call_count("Stall"), 0u);
}

INSTANTIATE_TEST_SUITE_P(cases, key_wait, testing::ValuesIn(WAIT_CASES));

}  // namespace
