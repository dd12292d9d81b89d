// The records the kernel reads, in both build trees (their static_asserts hold on the host too):
// the framebuffer record's unaligned words must land bytewise at their offsets.
#include <gtest/gtest.h>
#include <string.h>

#include "uefi/kernel_records.h"

namespace {

TEST(kernel_records, framebuffer_words_at_unaligned_offsets) {
  alignas(8) uint8_t bytes[64] = {};
  auto* record = reinterpret_cast<uefi::framebuffer_record*>(bytes);
  record->feature_flags = 0x04030201;
  record->base_high = 0x08070605;
  record->page_count = 0x0a09;
  const uint8_t expected[] = {0x09, 0x0a, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0};
  EXPECT_EQ(0, memcmp(bytes + 0x32, expected, sizeof(expected)));
}

}  // namespace
