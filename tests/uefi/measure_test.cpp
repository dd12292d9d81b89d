#include "uefi/measure.h"

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/uefi/fake/fake_measurement.h"
#include "tests/uefi/layers_firmware.h"
#include "uefi/command_line.h"
#include "uefi/efi/efi_guids.h"

namespace {

uint32_t le32(const std::vector<uint8_t>& bytes, size_t offset) {
  return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

uint32_t le16(const std::vector<uint8_t>& bytes, size_t offset) {
  return bytes[offset] | bytes[offset + 1] << 8;
}

std::u16string ascii(const std::string& text) {
  std::u16string units;
  for (char c : text) {
    if (c == '\n') {
      units += u'\r';
    }
    units += static_cast<char16_t>(c);
  }
  return units;
}

struct kind_row {
  uint32_t kind;
  uint32_t size;
  uint32_t tag;
  std::string description;  // NUL included
};

const std::vector<kind_row> kinds = {
    {uefi::MEASURE_INITRD, 39, 0x8f3b22ec, std::string("Ovrel initrd", 13)},
    {uefi::MEASURE_LOAD_OPTIONS, 52, 0x8f3b22ed, std::string("LOADED_IMAGE::LoadOptions", 26)},
};

// The tagged event, field by field, with the register index it must carry.
void expect_event(const fake::measured_event& m, const kind_row& row, uint32_t register_index) {
  const std::vector<uint8_t>& e = m.event;
  ASSERT_EQ(e.size(), row.size);
  EXPECT_EQ(le32(e, 0), row.size) << "Size";
  EXPECT_EQ(le32(e, 4), 14u) << "HeaderSize";
  EXPECT_EQ(le16(e, 8), 1u) << "HeaderVersion";
  EXPECT_EQ(le32(e, 10), register_index) << "PCR or register index";
  EXPECT_EQ(le32(e, 14), 6u) << "EventType EV_EVENT_TAG";
  EXPECT_EQ(le32(e, 18), row.tag) << "taggedEventID";
  EXPECT_EQ(le32(e, 22), row.description.size()) << "taggedEventDataSize";
  EXPECT_EQ(std::string(e.begin() + 26, e.end()), row.description);
  EXPECT_EQ(m.flags, 0u);
}

class measure_boot_input : public ::testing::Test {
 protected:
  void SetUp() override {
    layers_firmware::reset();
    uefi::message_level_limit = 7;
    fake::init_fake_tcg2(&tcg2_);
    fake::init_fake_cc(&cc_);
  }

  void install_tcg2() { layers_firmware::install_protocol(EFI_TCG2_PROTOCOL_GUID, &tcg2_); }
  void install_cc() { layers_firmware::install_protocol(EFI_CC_MEASUREMENT_PROTOCOL_GUID, &cc_); }

  // The one event pool: loader data of exactly the event's size, freed after the call.
  void expect_event_pool_freed(uint32_t size, const void* event) {
    ASSERT_EQ(layers_firmware::pool_allocations().size(), 1u);
    const layers_firmware::pool_allocation& pool = layers_firmware::pool_allocations()[0];
    EXPECT_EQ(pool.type, EfiLoaderData);
    EXPECT_EQ(pool.size, size);
    EXPECT_EQ(pool.address, event);
    ASSERT_EQ(layers_firmware::pool_frees().size(), 1u);
    EXPECT_EQ(layers_firmware::pool_frees()[0], pool.address);
  }

  const std::vector<uint8_t> input_ = {'i', 'n', 0, 'p', 0xff, 'u', 't'};
  fake::fake_tcg2 tcg2_;
  fake::fake_cc cc_;
};

TEST_F(measure_boot_input, tcg2_logs_a_tagged_event_over_the_input) {
  for (const kind_row& row : kinds) {
    SCOPED_TRACE(row.kind);
    SetUp();
    install_tcg2();
    EXPECT_EQ(uefi::measure_boot_input(input_.data(), input_.size(), row.kind), EFI_SUCCESS);
    ASSERT_EQ(tcg2_.events.size(), 1u);
    const fake::measured_event& m = tcg2_.events[0];
    expect_event(m, row, 9);
    EXPECT_EQ(m.data_address, reinterpret_cast<uintptr_t>(input_.data()));
    EXPECT_EQ(m.data_length, input_.size());
    EXPECT_EQ(m.hashed, input_);
    expect_event_pool_freed(row.size, m.event_address);
    EXPECT_TRUE(layers_firmware::output_calls().empty());
  }
}

TEST_F(measure_boot_input, tcg2_is_preferred_over_confidential_computing) {
  install_cc();
  install_tcg2();
  EXPECT_EQ(uefi::measure_boot_input(input_.data(), input_.size(), uefi::MEASURE_INITRD),
            EFI_SUCCESS);
  EXPECT_EQ(tcg2_.events.size(), 1u);
  EXPECT_TRUE(cc_.events.empty());
  EXPECT_TRUE(cc_.mapped_pcrs.empty());
  EXPECT_EQ(layers_firmware::locate_protocol_calls(EFI_CC_MEASUREMENT_PROTOCOL_GUID), 0u);
}

TEST_F(measure_boot_input, confidential_computing_takes_the_mapped_register_index) {
  install_cc();
  cc_.register_index = 3;
  EXPECT_EQ(uefi::measure_boot_input(input_.data(), input_.size(), uefi::MEASURE_LOAD_OPTIONS),
            EFI_SUCCESS);
  EXPECT_EQ(cc_.mapped_pcrs, std::vector<TCG_PCRINDEX>{9});
  ASSERT_EQ(cc_.events.size(), 1u);
  expect_event(cc_.events[0], kinds[1], 3);
  EXPECT_EQ(cc_.events[0].hashed, input_);
  expect_event_pool_freed(52, cc_.events[0].event_address);
}

TEST_F(measure_boot_input, neither_protocol_is_unsupported_without_a_word) {
  EXPECT_EQ(uefi::measure_boot_input(input_.data(), input_.size(), uefi::MEASURE_INITRD),
            EFI_UNSUPPORTED);
  EXPECT_TRUE(layers_firmware::output_calls().empty());
  EXPECT_TRUE(layers_firmware::pool_allocations().empty());
}

TEST_F(measure_boot_input, each_failure_warns_and_returns_its_status) {
  const std::u16string warning_head = u"EFI stub: ";
  struct failure {
    const char* what;
    bool tcg2;
    EFI_STATUS map_answer;
    EFI_STATUS pool_answer;
    EFI_STATUS hash_answer;
    EFI_STATUS expected;
    uint32_t pools;  // event allocations that must happen (and be freed)
  };
  const std::vector<failure> failures = {
      {"register mapping", false, EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_SUCCESS, EFI_DEVICE_ERROR, 0},
      {"event pool", true, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, 0},
      {"event pool, cc", false, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_SUCCESS,
       EFI_OUT_OF_RESOURCES, 0},
      {"tcg2 hashing", true, EFI_SUCCESS, EFI_SUCCESS, EFI_VOLUME_FULL, EFI_VOLUME_FULL, 1},
      {"cc hashing", false, EFI_SUCCESS, EFI_SUCCESS, EFI_ACCESS_DENIED, EFI_ACCESS_DENIED, 1},
  };
  for (const failure& f : failures) {
    SCOPED_TRACE(f.what);
    SetUp();
    if (f.tcg2) {
      install_tcg2();
    } else {
      install_cc();
    }
    cc_.map_answer = f.map_answer;
    tcg2_.hash_answer = f.hash_answer;
    cc_.hash_answer = f.hash_answer;
    if (f.pool_answer != EFI_SUCCESS) {
      layers_firmware::fail_next_pool_allocation(f.pool_answer);
    }
    EXPECT_EQ(uefi::measure_boot_input(input_.data(), input_.size(), uefi::MEASURE_LOAD_OPTIONS),
              f.expected);
    char warning[80];
    snprintf(warning, sizeof warning,
             "EFI stub: WARNING: Failed to measure data for event 1: 0x%x\n", f.expected);
    EXPECT_EQ(layers_firmware::console_text(), ascii(warning));
    EXPECT_EQ(layers_firmware::pool_allocations().size(), f.pools);
    EXPECT_EQ(layers_firmware::live_pool_allocations(), 0u) << "the event is always freed";
  }
}

TEST_F(measure_boot_input, a_hidden_warning_still_returns_the_status) {
  install_tcg2();
  tcg2_.hash_answer = EFI_DEVICE_ERROR;
  uefi::message_level_limit = 4;
  EXPECT_EQ(uefi::measure_boot_input(input_.data(), input_.size(), uefi::MEASURE_INITRD),
            EFI_DEVICE_ERROR);
  EXPECT_TRUE(layers_firmware::output_calls().empty());
}

}  // namespace
