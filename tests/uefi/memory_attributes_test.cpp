/*
 * Calls uefi::apply_image_memory_attributes on a six-page region, four pages of code followed by
 * two of data, and judges it by what it leaves in the fake firmware, since no return value is
 * checked. Apart from the case without the protocol, a test installs the protocol, gives the pages
 * their starting attributes, makes the one call and then reads back page attributes, call counts
 * or console text. The fake firmware holds all of that state between calls, so a test that loops
 * over cases has to set the fixture up again for each one.
 */
#include "uefi/memory_attributes.h"

#include <stdint.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/uefi/fake/fake_platform.h"
#include "uefi/command_line.h"

namespace {

constexpr uint32_t START = 0x8f000000;
constexpr uint32_t SIZE = 0x6000;
constexpr uint32_t CODE_SIZE = 0x4000;
constexpr uint32_t DATA_START = START + CODE_SIZE;

using memory_attributes = fake_firmware_test;

TEST_F(memory_attributes, without_the_protocol_nothing_happens) {
  uefi::apply_image_memory_attributes(START, SIZE, CODE_SIZE);
  EXPECT_EQ(fake::console_text(), "");
  EXPECT_EQ(fake::call_count("LocateProtocol"), 1u);
}

TEST_F(memory_attributes, code_read_only_and_executable_data_not_executable) {
  struct region_case {
    const char* name;
    uint64_t before;  // the whole region's attributes
    uint64_t code_after;
    uint64_t data_after;
  };
  const region_case cases[] = {
      // Execute permission is given back to the code; the data keeps what it has.
      {"reported non-executable", EFI_MEMORY_XP, EFI_MEMORY_RO, EFI_MEMORY_XP},
      // The code's execute permission is left as it is.
      {"reported executable", 0, EFI_MEMORY_RO, EFI_MEMORY_XP},
  };
  for (const region_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake's state outlives a pass of the loop, so the fixture is set up afresh before each
    // case. The exact call counts and console text below would otherwise include the earlier
    // cases.
    fake::check_at_end();
    SetUp();
    fake::install_memory_attribute();
    fake::set_page_attributes(START, SIZE, c.before);

    uefi::apply_image_memory_attributes(START, SIZE, CODE_SIZE);

    for (uint32_t page = START; page < DATA_START; page += EFI_PAGE_SIZE) {
      EXPECT_EQ(fake::page_attributes(page), c.code_after) << std::hex << page;
    }
    for (uint32_t page = DATA_START; page < START + SIZE; page += EFI_PAGE_SIZE) {
      EXPECT_EQ(fake::page_attributes(page), c.data_after) << std::hex << page;
    }
    EXPECT_EQ(fake::page_attributes(START + SIZE), 0u) << "nothing past the region";
    EXPECT_EQ(fake::call_count("MemoryAttribute.Get"), 1u);
    // From 0, Set runs twice: read-only for the code, then non-executable for the data. From
    // EFI_MEMORY_XP, the code takes one Set and one Clear, and the data already has its attribute,
    // so it costs no call.
    EXPECT_EQ(fake::call_count("MemoryAttribute.Set"), c.before == 0 ? 2u : 1u);
    EXPECT_EQ(fake::call_count("MemoryAttribute.Clear"), c.before == 0 ? 0u : 1u);
    EXPECT_EQ(fake::console_text(), "");
  }
}

// The region is asked about as a whole: code and data that already differ give no one answer, so
// nothing is changed (the code part alone would answer, and be remapped).
TEST_F(memory_attributes, code_and_data_that_differ_are_read_as_one_region) {
  fake::install_memory_attribute();
  fake::set_page_attributes(START, CODE_SIZE, EFI_MEMORY_RO);
  fake::set_page_attributes(DATA_START, SIZE - CODE_SIZE, EFI_MEMORY_XP);

  uefi::apply_image_memory_attributes(START, SIZE, CODE_SIZE);

  EXPECT_EQ(fake::console_text(),
            "EFI stub: WARNING: Failed to retrieve memory attributes for image region: "
            "0x80000011\r\n");
  EXPECT_EQ(fake::call_count("MemoryAttribute.Set") + fake::call_count("MemoryAttribute.Clear"),
            0u);
  EXPECT_EQ(fake::page_attributes(START), EFI_MEMORY_RO);
  EXPECT_EQ(fake::page_attributes(DATA_START), EFI_MEMORY_XP);
}

TEST_F(memory_attributes, each_failure_warns) {
  struct failure_case {
    const char* name;
    uint64_t before;
    const char* service;
    uint32_t nth;
    std::string console;
    uint64_t data_after;  // whether later steps ran
  };
  // The nth value picks the step: starting from 0, the first Set is the code's and the second the
  // data's. After a failed read or a failed first Set the data stays at 0, because the steps
  // behind it are not tried.
  const failure_case cases[] = {
      {"reading", 0, "MemoryAttribute.Get", 1,
       "EFI stub: WARNING: Failed to retrieve memory attributes for image region: 0x80000011\r\n",
       0},
      {"code read-only", 0, "MemoryAttribute.Set", 1,
       "EFI stub: WARNING: Failed to remap code region read-only\r\n", 0},
      {"code executable", EFI_MEMORY_XP, "MemoryAttribute.Clear", 1,
       "EFI stub: WARNING: Failed to remap code region executable\r\n", EFI_MEMORY_XP},
      {"data non-executable", 0, "MemoryAttribute.Set", 2,
       "EFI stub: WARNING: Failed to remap data region non-executable\r\n", 0},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::check_at_end();
    SetUp();
    fake::install_memory_attribute();
    fake::set_page_attributes(START, SIZE, c.before);
    // The injected status shows up in the reading case as 0x80000011: code 0x11 with the top bit
    // of a 32-bit status set as the error flag. The other warnings carry no status.
    fake::fail_call(c.service, c.nth, EFI_NO_MAPPING);

    uefi::apply_image_memory_attributes(START, SIZE, CODE_SIZE);

    EXPECT_EQ(fake::console_text(), c.console);
    EXPECT_EQ(fake::page_attributes(DATA_START), c.data_after);
  }
}

}  // namespace
