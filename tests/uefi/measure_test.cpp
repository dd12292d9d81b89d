/*
 * Feeds a short input to uefi::measure_boot_input and inspects the event that a fake TCG2 or
 * confidential computing protocol received. Each test installs the protocols it needs, calls
 * measure() and checks the event bytes, the console and the pool. The later tests inject failures,
 * one chosen call at a time and then every call in turn, to show that the status is passed on and
 * the event freed.
 */
#include "uefi/measure.h"

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/uefi/fake/fake_measurement.h"
#include "uefi/command_line.h"
#include "uefi/console.h"
#include "uefi/efi/efi_guids.h"

namespace {

// Reads bytewise because the event's words sit at unaligned offsets such as 10. The top byte is
// widened before the shift so that it cannot run into the sign bit of an int.
uint32_t le32(const std::vector<uint8_t>& bytes, size_t offset) {
  return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

uint32_t le16(const std::vector<uint8_t>& bytes, size_t offset) {
  return bytes[offset] | bytes[offset + 1] << 8;
}

struct kind_row {
  uint32_t kind;
  uint32_t size;
  uint32_t tag;
  std::string description;  // NUL included
};

// Each size is 26 bytes of fixed fields plus the description with its NUL: 26 + 13 = 39 and 26 +
// 26 = 52. The explicit lengths keep that NUL in the string.
const std::vector<kind_row> kinds = {
    {uefi::MEASURE_INITRD, 39, 0x8f3b22ec, std::string("Ovrel initrd", 13)},
    {uefi::MEASURE_LOAD_OPTIONS, 52, 0x8f3b22ed, std::string("LOADED_IMAGE::LoadOptions", 26)},
};

// The tagged event, field by field, with the register index it must carry.
void expect_event(const fake::measured_event& m, const kind_row& row, uint32_t register_index) {
  const std::vector<uint8_t>& e = m.event;
  ASSERT_EQ(e.size(), row.size);
  EXPECT_EQ(le32(e, 0), row.size) << "Size";
  // The header runs from this field at offset 4 up to offset 18: 4 + 2 + 4 + 4 = 14 bytes. The
  // two-byte version is what puts the later words off alignment.
  EXPECT_EQ(le32(e, 4), 14u) << "HeaderSize";
  EXPECT_EQ(le16(e, 8), 1u) << "HeaderVersion";
  EXPECT_EQ(le32(e, 10), register_index) << "PCR or register index";
  EXPECT_EQ(le32(e, 14), 6u) << "EventType EV_EVENT_TAG";
  EXPECT_EQ(le32(e, 18), row.tag) << "taggedEventID";
  EXPECT_EQ(le32(e, 22), row.description.size()) << "taggedEventDataSize";
  EXPECT_EQ(std::string(e.begin() + 26, e.end()), row.description);
  EXPECT_EQ(m.flags, 0u);
}

using measure_boot_input = fake_firmware_test;

// The zero and 0xff bytes in the middle show that the data goes by its length and not as text.
const std::vector<uint8_t> input = {'i', 'n', 0, 'p', 0xff, 'u', 't'};

EFI_STATUS measure(uint32_t kind) {
  return uefi::measure_boot_input(input.data(), static_cast<uint32_t>(input.size()), kind);
}

std::string warning_for(uint32_t kind, EFI_STATUS status) {
  char text[80];
  snprintf(text, sizeof text, "EFI stub: WARNING: Failed to measure data for event %u: 0x%x\r\n",
           kind, status);
  return text;
}

// The event lived in loader-data pool of exactly its size, handed back after the call.
void expect_event_pool(const fake::measured_event& m, uint32_t size) {
  // The fake noted these at the time of the call, as the block itself is gone by now.
  EXPECT_EQ(m.pool_size, size);
  EXPECT_EQ(m.pool_type, EfiLoaderData);
  EXPECT_TRUE(fake::caller_pool().empty()) << "the event is freed";
}

TEST_F(measure_boot_input, tcg2_logs_a_tagged_event_over_the_input) {
  for (const kind_row& row : kinds) {
    SCOPED_TRACE(row.kind);
    fake::reset();
    fake::install_tcg2();
    EXPECT_EQ(measure(row.kind), EFI_SUCCESS);
    ASSERT_EQ(fake::tcg2_events().size(), 1u);
    const fake::measured_event& m = fake::tcg2_events()[0];
    expect_event(m, row, 9);
    // The firmware is given the caller's own buffer, not a copy.
    EXPECT_EQ(m.data_address, reinterpret_cast<uintptr_t>(input.data()));
    EXPECT_EQ(m.data_length, input.size());
    EXPECT_EQ(m.hashed, input);
    expect_event_pool(m, row.size);
    EXPECT_EQ(fake::console_text(), "");
  }
}

TEST_F(measure_boot_input, tcg2_is_preferred_over_confidential_computing) {
  // Installed first, so that the preference cannot come from the order of installation.
  fake::install_cc(3);
  fake::install_tcg2();
  EXPECT_EQ(measure(uefi::MEASURE_INITRD), EFI_SUCCESS);
  EXPECT_EQ(fake::tcg2_events().size(), 1u);
  EXPECT_TRUE(fake::cc_events().empty());
  EXPECT_TRUE(fake::cc_mapped_pcrs().empty());
  EXPECT_EQ(fake::call_count("LocateProtocol"), 1u) << "the other protocol is not looked for";
}

TEST_F(measure_boot_input, confidential_computing_takes_the_mapped_register_index) {
  fake::install_cc(3);
  EXPECT_EQ(measure(uefi::MEASURE_LOAD_OPTIONS), EFI_SUCCESS);
  // PCR 9 goes into the mapping, and the event then carries the answer, 3, in its place.
  EXPECT_EQ(fake::cc_mapped_pcrs(), std::vector<TCG_PCRINDEX>{9});
  ASSERT_EQ(fake::cc_events().size(), 1u);
  expect_event(fake::cc_events()[0], kinds[1], 3);
  EXPECT_EQ(fake::cc_events()[0].hashed, input);
  expect_event_pool(fake::cc_events()[0], 52);
}

TEST_F(measure_boot_input, neither_protocol_is_unsupported_without_a_word) {
  EXPECT_EQ(measure(uefi::MEASURE_INITRD), EFI_UNSUPPORTED);
  EXPECT_EQ(fake::console_text(), "");
  // No event is built until a protocol has been found.
  EXPECT_EQ(fake::call_count("AllocatePool"), 0u);
}

TEST_F(measure_boot_input, each_failure_warns_and_returns_its_status) {
  struct failure {
    const char* service;
    bool tcg2;
    EFI_STATUS status;
  };
  // The rows cover mapping, allocation and logging. Only one protocol is installed per row, so the
  // other cannot take over and hide the failure.
  const std::vector<failure> failures = {
      {"CC.MapPcrToMrIndex", false, EFI_DEVICE_ERROR},
      {"AllocatePool", true, EFI_OUT_OF_RESOURCES},
      {"AllocatePool", false, EFI_OUT_OF_RESOURCES},
      {"TCG2.HashLogExtendEvent", true, EFI_VOLUME_FULL},
      {"CC.HashLogExtendEvent", false, EFI_ACCESS_DENIED},
  };
  for (const failure& f : failures) {
    SCOPED_TRACE(f.service);
    fake::reset();
    if (f.tcg2) {
      fake::install_tcg2();
    } else {
      fake::install_cc(2);
    }
    fake::fail_call(f.service, 1, f.status);
    EXPECT_EQ(measure(uefi::MEASURE_LOAD_OPTIONS), f.status);
    EXPECT_EQ(fake::console_text(), warning_for(1, f.status));
    EXPECT_TRUE(fake::caller_pool().empty()) << "the event is always freed";
    // Checked in each pass, before the next reset() starts a new machine.
    fake::check_at_end();
  }
}

TEST_F(measure_boot_input, a_hidden_warning_still_returns_the_status) {
  fake::install_tcg2();
  fake::fail_call("TCG2.HashLogExtendEvent", 1, EFI_DEVICE_ERROR);
  // At this level the warning is not printed, so the status alone reports the failure.
  uefi::message_level_limit = 4;
  EXPECT_EQ(measure(uefi::MEASURE_INITRD), EFI_DEVICE_ERROR);
  EXPECT_EQ(fake::console_text(), "");
}

// Whichever firmware call fails, nothing is left allocated and a failure is never success
// unless the other protocol took over.
TEST_F(measure_boot_input, every_failing_call_leaves_nothing_behind) {
  // Both protocols are present, so a failed TCG2 lookup can still end in success through the other
  // one. The loop stops at the first n beyond the last fallible call.
  for (uint32_t n = 1;; ++n) {
    fake::reset();
    fake::install_cc(2);
    fake::install_tcg2();
    fake::sweep_fail_call(n);
    const EFI_STATUS status = measure(uefi::MEASURE_INITRD);
    if (!fake::sweep_fired()) {
      EXPECT_EQ(status, EFI_SUCCESS);
      break;
    }
    SCOPED_TRACE(fake::sweep_failed_call());
    EXPECT_TRUE(fake::caller_pool().empty());
    const size_t measured = fake::tcg2_events().size() + fake::cc_events().size();
    // Holds both ways: success needs exactly one logged event, and an error must not leave one
    // behind.
    EXPECT_EQ(status == EFI_SUCCESS, measured == 1) << status;
  }
}

}  // namespace
