// The processor-state record and the large-physical-address check, against the fake firmware
// and its settable processor registers.
#include <gtest/gtest.h>

#include <string>

#include "tests/uefi/fake/fake_firmware.h"
#include "uefi/command_line.h"
#include "uefi/console.h"
#include "uefi/cpu_state.h"
#include "uefi/efi/efi_guids.h"
#include "uefi/kernel_records.h"

namespace {

// The low five bits of the CPSR hold the processor mode: 0x13 is SVC, 0x1a HYP and 0x1f system.
constexpr uint32_t SVC_MODE = 0x200f0113;
constexpr uint32_t HYP_MODE = 0x200f011a;
constexpr uint32_t SYSTEM_MODE = 0x200f011f;
// Each on and off pair differs only in bit 0, the MMU enable bit. The SCTLR and HSCTLR values also
// differ from each other, so a recorded value shows which register was read.
constexpr uint32_t SCTLR_MMU_ON = 0x10c5187d;
constexpr uint32_t SCTLR_MMU_OFF = 0x10c5187c;
constexpr uint32_t HSCTLR_MMU_OFF = 0x30c50830;
constexpr uint32_t HSCTLR_MMU_ON = 0x30c50831;
// The low four bits, the VMSA field, are zero here so that a case can OR in its own value.
constexpr uint32_t MMFR0_WITHOUT_VMSA = 0x10201100;

const char* const LPAE_ERROR = "ERROR: This LPAE kernel is not supported by your CPU\n";

using fake::console_has;

uefi::cpu_state_record* installed_record() {
  return static_cast<uefi::cpu_state_record*>(fake::find_table(OVREL_CPU_STATE_RECORD_GUID));
}

using cpu_state = fake_firmware_test;

struct entry_case {
  const char* name;
  uint32_t cpsr;
  uint32_t sctlr;
  uint32_t hsctlr;
  uint32_t vmsa;
  EFI_STATUS status;
  const char* info;
  // Stays 0 in the refused cases, where no record is left to compare it with.
  uint32_t recorded_control;
};

TEST_F(cpu_state, entry_state_is_recorded_and_the_processor_checked) {
  // In HYP mode the control word comes from HSCTLR, in the other modes from SCTLR; most rows give
  // the two registers opposite MMU bits, so reading the wrong one would change the message. The
  // VMSA field is a signed four-bit number that must be at least 5: 8 means -8 and 0xf means -1,
  // so both are refused although they look larger than 5.
  const entry_case cases[] = {
      {"SVC, MMU on", SVC_MODE, SCTLR_MMU_ON, HSCTLR_MMU_ON, 5, EFI_SUCCESS,
       "Entering in SVC mode with MMU enabled\n", SCTLR_MMU_ON},
      {"HYP, HYP MMU off", HYP_MODE, SCTLR_MMU_ON, HSCTLR_MMU_OFF, 5, EFI_SUCCESS,
       "Entering in HYP mode with MMU disabled\n", HSCTLR_MMU_OFF},
      {"system mode counts as SVC", SYSTEM_MODE, SCTLR_MMU_OFF, HSCTLR_MMU_ON, 6, EFI_SUCCESS,
       "Entering in SVC mode with MMU disabled\n", SCTLR_MMU_OFF},
      {"VMSA 7", SVC_MODE, SCTLR_MMU_ON, 0, 7, EFI_SUCCESS,
       "Entering in SVC mode with MMU enabled\n", SCTLR_MMU_ON},
      {"VMSA 4: no long descriptors", SVC_MODE, SCTLR_MMU_ON, 0, 4, EFI_UNSUPPORTED,
       "Entering in SVC mode with MMU enabled\n", 0},
      {"VMSA 0", SVC_MODE, SCTLR_MMU_ON, 0, 0, EFI_UNSUPPORTED,
       "Entering in SVC mode with MMU enabled\n", 0},
      {"VMSA 8 is negative", SVC_MODE, SCTLR_MMU_ON, 0, 8, EFI_UNSUPPORTED,
       "Entering in SVC mode with MMU enabled\n", 0},
      {"VMSA 0xF is negative", SVC_MODE, SCTLR_MMU_ON, 0, 0xf, EFI_UNSUPPORTED,
       "Entering in SVC mode with MMU enabled\n", 0},
  };
  for (const entry_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    fake::cpu().cpsr = c.cpsr;
    fake::cpu().sctlr = c.sctlr;
    fake::cpu().hsctlr = c.hsctlr;
    fake::cpu().id_mmfr0 = MMFR0_WITHOUT_VMSA | c.vmsa;
    EXPECT_EQ(c.status, uefi::record_cpu_state_and_check_lpae());
    EXPECT_TRUE(console_has(c.info)) << fake::console_text();
    EXPECT_EQ(c.status != EFI_SUCCESS, console_has(LPAE_ERROR));
    // A refusal must leave no trace: neither a configuration table nor a pool allocation remains.
    // The checks after this block need a record, hence the continue.
    if (c.status != EFI_SUCCESS) {
      EXPECT_EQ(nullptr, installed_record());
      EXPECT_EQ(0u, fake::table_count());
      EXPECT_TRUE(fake::caller_pool().empty());
      continue;
    }
    uefi::cpu_state_record* record = installed_record();
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(c.cpsr, record->cpsr_at_entry);
    EXPECT_EQ(c.recorded_control, record->sctlr_at_entry);
    std::vector<fake::pool_allocation> pool = fake::caller_pool();
    // The one allocation left must be the record itself, not a copy or a leftover buffer.
    ASSERT_EQ(1u, pool.size());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(record), pool[0].address);
    EXPECT_EQ(16u, pool[0].size);
    EXPECT_EQ(uint32_t{EfiLoaderData}, pool[0].type);
  }
}

TEST_F(cpu_state, hand_off_words_are_written_only_at_the_hand_off) {
  struct handoff_case {
    const char* name;
    uint32_t cpsr;
    uint32_t control;
  };
  const handoff_case cases[] = {
      {"SVC, MMU off", 0x600001d3, SCTLR_MMU_OFF},
      {"HYP, HYP MMU off", 0x600001da, HSCTLR_MMU_OFF},
  };
  for (const handoff_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    // Relies on the register values the fake has after a reset, SVC mode with the MMU on, which
    // the entry checks below expect.
    ASSERT_EQ(EFI_SUCCESS, uefi::record_cpu_state_and_check_lpae());
    uefi::cpu_state_record* record = installed_record();
    ASSERT_NE(nullptr, record);
    // Taken from the fresh record, so the test does not depend on which value marks an unwritten
    // word.
    const uint32_t unset = record->cpsr_at_handoff;

    // Changing the registers alone must not alter the record; only the hand-off call writes the
    // new words, and it leaves the entry words as they were.
    fake::cpu().cpsr = c.cpsr;
    fake::cpu().sctlr = SCTLR_MMU_OFF;
    fake::cpu().hsctlr = HSCTLR_MMU_OFF;
    EXPECT_EQ(unset, record->cpsr_at_handoff);
    uefi::record_cpu_state_at_handoff();
    EXPECT_EQ(0x200f0113u, record->cpsr_at_entry);
    EXPECT_EQ(SCTLR_MMU_ON, record->sctlr_at_entry);
    EXPECT_EQ(c.cpsr, record->cpsr_at_handoff);
    // The register is chosen by the mode at the hand-off, not at entry: the second case enters in
    // SVC mode but hands off in HYP mode and must record HSCTLR.
    EXPECT_EQ(c.control, record->sctlr_at_handoff);
  }
}

TEST_F(cpu_state, allocation_and_install_failures_leave_nothing_and_skip_the_check) {
  struct failure_case {
    const char* service;
    const char* message;
  };
  const failure_case cases[] = {
      {"AllocatePool", "ERROR: allocate_pool() failed\n"},
      {"InstallConfigurationTable", "ERROR: install_configuration_table() failed\n"},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.service);
    fake::reset();
    fake::cpu().id_mmfr0 = MMFR0_WITHOUT_VMSA | 4;  // would fail the check, were it reached
    fake::fail_call(c.service, 1, EFI_OUT_OF_RESOURCES);
    // The firmware's own status comes back, not the EFI_UNSUPPORTED that the processor check would
    // have given.
    EXPECT_EQ(EFI_OUT_OF_RESOURCES, uefi::record_cpu_state_and_check_lpae());
    // The entry state is printed before the allocation, so it appears even when that fails.
    EXPECT_TRUE(console_has("Entering in SVC mode with MMU enabled\n"));
    EXPECT_TRUE(console_has(c.message)) << fake::console_text();
    EXPECT_FALSE(console_has(LPAE_ERROR));
    EXPECT_EQ(0u, fake::table_count());
    // When the install fails the record has already been allocated, so it must be freed on that
    // path.
    EXPECT_TRUE(fake::caller_pool().empty());
  }
}

TEST_F(cpu_state, quiet_hides_the_entry_state_but_not_the_refusal) {
  // With the limit at 4 only messages of a level below 4 are shown, which drops the entry state
  // and keeps the error.
  uefi::message_level_limit = 4;
  fake::cpu().id_mmfr0 = MMFR0_WITHOUT_VMSA | 4;
  EXPECT_EQ(EFI_UNSUPPORTED, uefi::record_cpu_state_and_check_lpae());
  EXPECT_EQ(fake::console_text().find("Entering in"), std::string::npos);
  EXPECT_TRUE(console_has(LPAE_ERROR));
}

}  // namespace
