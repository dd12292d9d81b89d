// Virtual addresses for the firmware's runtime regions, over small memory maps laid out as the
// firmware lays them out (48-byte descriptors, the last 8 bytes meaning nothing).
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "uefi/command_line.h"
#include "uefi/efi/efi_system_table.h"
#include "uefi/memory_map.h"

namespace {

using uefi::assign_runtime_virtual_addresses;

constexpr uint32_t DESC_SIZE = 48;
constexpr uint64_t MIB = 0x100000;
constexpr uint64_t UNTOUCHED = 0x5a5a5a5a5a5a5a5aull;

struct region {
  uint32_t type;
  uint64_t physical_start;
  uint64_t pages;
  bool runtime;
};

// A map of DESC_SIZE-byte descriptors, every VirtualStart preset so that a write shows.
class test_map {
 public:
  explicit test_map(const std::vector<region>& regions)
      : words_(regions.size() * DESC_SIZE / sizeof(uint64_t), 0) {
    for (size_t i = 0; i < regions.size(); ++i) {
      EFI_MEMORY_DESCRIPTOR* d = at(i);
      d->Type = regions[i].type;
      d->PhysicalStart = regions[i].physical_start;
      d->VirtualStart = UNTOUCHED;
      d->NumberOfPages = regions[i].pages;
      d->Attribute = EFI_MEMORY_WB | (regions[i].runtime ? EFI_MEMORY_RUNTIME : 0);
    }
  }
  EFI_MEMORY_DESCRIPTOR* at(size_t i) {
    return reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(bytes() + i * DESC_SIZE);
  }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(words_.data()); }
  uint32_t size() const { return words_.size() * sizeof(uint64_t); }

 private:
  std::vector<uint64_t> words_;  // 8-aligned, as the firmware's pool is
};

// Room for `count` descriptors, followed by a guard that must stay as it is.
struct virtual_map_buffer {
  explicit virtual_map_buffer(uint32_t count)
      : room(count * DESC_SIZE), words((room + 64) / sizeof(uint64_t), UNTOUCHED) {}
  EFI_MEMORY_DESCRIPTOR* data() { return reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(words.data()); }
  EFI_MEMORY_DESCRIPTOR* slot(uint32_t i) {
    return reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(reinterpret_cast<uint8_t*>(data()) +
                                                    i * DESC_SIZE);
  }
  bool guard_intact() const {
    for (size_t i = room / sizeof(uint64_t); i < words.size(); ++i) {
      if (words[i] != UNTOUCHED) {
        return false;
      }
    }
    return true;
  }
  uint32_t room;
  std::vector<uint64_t> words;
};

class runtime_virtual_map : public ::testing::Test {
 protected:
  void SetUp() override { uefi::option_novamap = 0; }
  void TearDown() override { uefi::option_novamap = 0; }
};

// Three runtime regions: large and 2 MiB-aligned, small and 0x3000 into a 64 KiB unit, large and
// 2 MiB-aligned again, with ordinary memory between them that must be left alone.
const std::vector<region> THREE_REGIONS = {
    {EfiRuntimeServicesCode, 0x40000000, 512, true},
    {EfiConventionalMemory, 0x40200000, 256, false},
    {EfiRuntimeServicesData, 0x4f013000, 3, true},
    {EfiRuntimeServicesData, 0x7f000000, 2048, true},
};

TEST_F(runtime_virtual_map, places_regions_by_unit_and_keeps_their_offset) {
  test_map map(THREE_REGIONS);
  virtual_map_buffer out(4);
  uint32_t count = 99;
  assign_runtime_virtual_addresses(map.bytes(), map.size(), DESC_SIZE, out.data(), out.room,
                                   &count);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(map.at(0)->VirtualStart, 0x20000000u);
  EXPECT_EQ(map.at(1)->VirtualStart, UNTOUCHED);
  EXPECT_EQ(map.at(2)->VirtualStart, 0x20000000u + 2 * MIB + 0x3000);
  EXPECT_EQ(map.at(3)->VirtualStart, 0x20000000u + 4 * MIB);
  // The copies are whole descriptors (the firmware's trailing bytes too) with the new address.
  EXPECT_EQ(memcmp(out.slot(0), map.at(0), DESC_SIZE), 0);
  EXPECT_EQ(memcmp(out.slot(1), map.at(2), DESC_SIZE), 0);
  EXPECT_EQ(memcmp(out.slot(2), map.at(3), DESC_SIZE), 0);
  EXPECT_TRUE(out.guard_intact());
}

// Behind a small region: a region of exactly 2 MiB on a 2 MiB boundary moves to the next 2 MiB
// boundary; a large one off such a boundary only to the next 64 KiB unit.
TEST_F(runtime_virtual_map, two_mib_rule_at_its_edges) {
  test_map map({
      {EfiRuntimeServicesData, 0x4f013000, 3, true},
      {EfiRuntimeServicesCode, 0x40000000, 512, true},
      {EfiRuntimeServicesData, 0x4f023000, 1, true},
      {EfiRuntimeServicesData, 0x40610000, 1024, true},
  });
  virtual_map_buffer out(4);
  uint32_t count = 0;
  assign_runtime_virtual_addresses(map.bytes(), map.size(), DESC_SIZE, out.data(), out.room,
                                   &count);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(map.at(0)->VirtualStart, 0x20003000u);
  EXPECT_EQ(map.at(1)->VirtualStart, 0x20000000u + 2 * MIB);
  EXPECT_EQ(map.at(2)->VirtualStart, 0x20000000u + 4 * MIB + 0x3000);
  EXPECT_EQ(map.at(3)->VirtualStart, 0x20000000u + 4 * MIB + 0x10000);
}

TEST_F(runtime_virtual_map, every_call_starts_afresh) {
  test_map map(THREE_REGIONS);
  virtual_map_buffer out(4);
  uint32_t count = 0;
  assign_runtime_virtual_addresses(map.bytes(), map.size(), DESC_SIZE, out.data(), out.room,
                                   &count);
  // The retry after a refused exit reads a new map: here one region fewer at the front.
  test_map changed({THREE_REGIONS[2], THREE_REGIONS[3]});
  assign_runtime_virtual_addresses(changed.bytes(), changed.size(), DESC_SIZE, out.data(), out.room,
                                   &count);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(changed.at(0)->VirtualStart, 0x20003000u);
  EXPECT_EQ(changed.at(1)->VirtualStart, 0x20000000u + 2 * MIB);
  EXPECT_EQ(memcmp(out.slot(0), changed.at(0), DESC_SIZE), 0);
}

TEST_F(runtime_virtual_map, novamap_keeps_physical_addresses_and_copies_nothing) {
  uefi::option_novamap = 1;
  test_map map(THREE_REGIONS);
  uint32_t count = 99;
  assign_runtime_virtual_addresses(map.bytes(), map.size(), DESC_SIZE, nullptr, 0, &count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(map.at(0)->VirtualStart, 0x40000000u);
  EXPECT_EQ(map.at(1)->VirtualStart, UNTOUCHED);
  EXPECT_EQ(map.at(2)->VirtualStart, 0x4f013000u);
  EXPECT_EQ(map.at(3)->VirtualStart, 0x7f000000u);
}

// The virtual map's room was measured before the final map existed: a final map with more
// runtime regions than that never writes past the buffer, and the count shows the shortfall.
TEST_F(runtime_virtual_map, more_runtime_regions_than_room_stay_within_the_buffer) {
  struct room_case {
    uint32_t room_descriptors;
    uint32_t room_extra_bytes;  // a probe size need not be a whole number of descriptors
  };
  const room_case cases[] = {{0, 0}, {1, 0}, {2, 0}, {2, DESC_SIZE - 8}};
  for (const room_case& c : cases) {
    SCOPED_TRACE(c.room_descriptors);
    test_map map(THREE_REGIONS);
    virtual_map_buffer out(c.room_descriptors);
    out.room += c.room_extra_bytes;
    uint32_t count = 0;
    assign_runtime_virtual_addresses(map.bytes(), map.size(), DESC_SIZE, out.data(), out.room,
                                     &count);
    EXPECT_EQ(count, 3u);
    // Still every region of the map gets its address: the kernel reads them from the map.
    EXPECT_EQ(map.at(3)->VirtualStart, 0x20000000u + 4 * MIB);
    for (uint32_t i = 0; i < c.room_descriptors; ++i) {
      EXPECT_EQ(out.slot(i)->PhysicalStart, map.at(i == 0 ? 0 : i + 1)->PhysicalStart);
    }
    for (size_t i = c.room_descriptors * DESC_SIZE / sizeof(uint64_t); i < out.words.size(); ++i) {
      ASSERT_EQ(out.words[i], UNTOUCHED) << "word " << i << " written past the room";
    }
  }
}

}  // namespace
