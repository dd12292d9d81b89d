// The graphics step inside the whole UEFI road in the fake firmware: the framebuffer table
// reaches the kernel filled, or not at all. It is withdrawn and freed when the graphics step
// fails and when the boot fails after it.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/uefi/fake/fake_firmware.h"
#include "tests/uefi/fake/fake_gop.h"
#include "uefi/command_line.h"
#include "uefi/efi/efi_guids.h"
#include "uefi/graphics.h"
#include "uefi/kernel_records.h"
#include "uefi/uefi_entry.h"

namespace {

using fake::bgr_mode;

struct road_run {
  bool handed_off;
  EFI_STATUS status;
};

void boot_road(void* run) {
  static_cast<road_run*>(run)->status = uefi_app_entry(fake::image_handle(), fake::system_table());
}

// 64 bytes of ACPI-reclaim pool: what a framebuffer record occupies.
uint32_t framebuffer_sized_pool() {
  uint32_t count = 0;
  for (const fake::pool_allocation& block : fake::caller_pool()) {
    if (block.size == sizeof(uefi::framebuffer_record) && block.type == EfiACPIReclaimMemory) {
      ++count;
    }
  }
  return count;
}

class graphics_in_the_road : public fake_firmware_test {
 protected:
  void SetUp() override {
    fake_firmware_test::SetUp();
    uefi::graphics_request = uefi::efifb_request{};
  }

  road_run boot(const char16_t* options) {
    fake::set_load_options(options);
    road_run run{};
    run.handed_off = fake::run_until_handoff(boot_road, &run);
    return run;
  }

  EFI_HANDLE add_ramfb() {
    return fake::add_gop_device({bgr_mode(640, 480), bgr_mode(800, 600), bgr_mode(1024, 768)},
                                {1, 0x90000000, true});
  }
};

TEST_F(graphics_in_the_road, filled_record_reaches_the_kernel) {
  add_ramfb();
  road_run run = boot(u"console=ttyAMA0 video=efifb:auto");
  ASSERT_TRUE(run.handed_off) << std::hex << run.status << "\n" << fake::console_text();
  auto* record =
      static_cast<const uefi::framebuffer_record*>(fake::find_table(OVREL_FRAMEBUFFER_RECORD_GUID));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->display_type, 0x70);
  EXPECT_EQ(record->width, 1024);
  EXPECT_EQ(record->height, 768);
  EXPECT_EQ(record->base_low, 0x90000000u);
  EXPECT_EQ(framebuffer_sized_pool(), 1u);
}

// No usable device: setup_framebuffer fails, and the table it was to fill is gone before the
// kernel is entered.
TEST_F(graphics_in_the_road, failed_graphics_step_leaves_no_table) {
  fake::add_gop_device({{800, 600, PixelBltOnly, fake::GOP_NO_MASKS, 0, false}}, {0, 0, true});
  road_run run = boot(u"console=ttyAMA0");
  ASSERT_TRUE(run.handed_off) << std::hex << run.status << "\n" << fake::console_text();
  EXPECT_EQ(fake::find_table(OVREL_FRAMEBUFFER_RECORD_GUID), nullptr);
  EXPECT_EQ(framebuffer_sized_pool(), 0u);
}

TEST_F(graphics_in_the_road, no_graphics_device_creates_no_table) {
  road_run run = boot(u"console=ttyAMA0");
  ASSERT_TRUE(run.handed_off) << std::hex << run.status << "\n" << fake::console_text();
  EXPECT_EQ(fake::find_table(OVREL_FRAMEBUFFER_RECORD_GUID), nullptr);
  EXPECT_EQ(framebuffer_sized_pool(), 0u);
}

// The exit from boot services fails for good after the table was filled: the status goes back
// to the firmware with the table withdrawn and its record freed.
TEST_F(graphics_in_the_road, later_boot_failure_withdraws_the_filled_table) {
  add_ramfb();
  fake::fail_call("ExitBootServices", 1, EFI_INVALID_PARAMETER);
  fake::fail_call("ExitBootServices", 2, EFI_INVALID_PARAMETER);
  road_run run = boot(u"console=ttyAMA0");
  ASSERT_FALSE(run.handed_off);
  EXPECT_NE(run.status, EFI_SUCCESS);
  EXPECT_EQ(fake::find_table(OVREL_FRAMEBUFFER_RECORD_GUID), nullptr);
  EXPECT_EQ(framebuffer_sized_pool(), 0u);
}

}  // namespace
