/*
 * Runs unpack_kernel_payload over a compressed sample and checks its result, emitted text, output
 * bytes and arena counters. The fixture reloads both sample files before each test; unpack() then
 * copies the stream and a size word into the global payload, whose range kernel_payload_bounds
 * reports. A test that wants bad input must therefore change stream before it calls unpack().
 * Halts come back through capture_output as a flag and the captured text.
 */
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decompress/driver.h"
#include "include/arena.h"
#include "tests/decompress/output_capture.h"
#include "tests/support/test_data.h"

namespace {

std::vector<uint8_t> payload;

// Lowest byte first: 0x00012345 is appended as 45 23 01 00.
void append_size_word(std::vector<uint8_t>& bytes, uint32_t size) {
  for (int i = 0; i < 4; ++i) {
    bytes.push_back(static_cast<uint8_t>(size >> (8 * i)));
  }
}

class driver_test : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel = test_support::read_test_data("driver_sample.bin");
    stream = test_support::read_test_data("driver_sample.bin.xz");
    ASSERT_FALSE(kernel.empty());
    ASSERT_FALSE(stream.empty());
    // These globals outlive a test; clearing them keeps one test's allocations out of the next
    // one's counts.
    arena_cursor = 0;
    arena_live_count = 0;
  }

  // Runs the driver over `stream` with `room` as the size word; the output buffer is larger
  // than the room, so writes past the room would show.
  output_capture unpack(uint32_t room) {
    payload = stream;
    append_size_word(payload, room);
    // The 0xa5 fill marks untouched bytes, which the last test looks for.
    output.assign(kernel.size() + 64, 0xa5);
    return capture_output([&] {
      result = unpack_kernel_payload(
          reinterpret_cast<uintptr_t>(output.data()), reinterpret_cast<uintptr_t>(arena_memory),
          reinterpret_cast<uintptr_t>(arena_memory) + sizeof(arena_memory), 0x183);
    });
  }

  std::vector<uint8_t> kernel;
  std::vector<uint8_t> stream;
  std::vector<uint8_t> output;
  // Stays -1 after a halt, because the jump out of the call skips the assignment.
  int32_t result = -1;
  alignas(8) static inline uint8_t arena_memory[0x10000];
};

TEST_F(driver_test, unpacks_the_kernel_and_reports_progress_in_order) {
  const output_capture out = unpack(static_cast<uint32_t>(kernel.size()));
  ASSERT_FALSE(out.halted) << out.text;
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out.text, "Uncompressing Ovrel... done, booting the kernel.\n");
  EXPECT_TRUE(std::equal(kernel.begin(), kernel.end(), output.begin()));
  EXPECT_EQ(output_base, reinterpret_cast<uintptr_t>(output.data()));
  EXPECT_EQ(machine_id, 0x183u);
  EXPECT_EQ(arena_live_count, 0);
  EXPECT_EQ(arena_cursor, arena_start);
}

TEST_F(driver_test, a_damaged_payload_halts_with_the_decoder_message) {
  // A flipped bit in the middle leaves the leading magic bytes intact, so the failure arises later
  // than in the next test.
  stream[stream.size() / 2] ^= 0x40;
  const output_capture out = unpack(static_cast<uint32_t>(kernel.size()));
  EXPECT_TRUE(out.halted);
  EXPECT_EQ(out.text,
            "Uncompressing Ovrel...\n\nXZ-compressed data is corrupt\n\n -- System halted");
  EXPECT_EQ(arena_live_count, 0);
}

TEST_F(driver_test, a_payload_that_is_not_xz_halts_with_the_magic_message) {
  stream[0] = 0;
  const output_capture out = unpack(static_cast<uint32_t>(kernel.size()));
  EXPECT_TRUE(out.halted);
  EXPECT_EQ(out.text,
            "Uncompressing Ovrel...\n\nInput is not in the XZ format (wrong magic bytes)\n\n -- "
            "System halted");
}

// The size word is the kernel's room: a stream that would produce more stops inside it.
TEST_F(driver_test, output_beyond_the_size_word_is_never_written) {
  // One byte short is the tightest case: the kernel's last byte would land exactly on
  // output[room].
  const uint32_t room = static_cast<uint32_t>(kernel.size()) - 1;
  const output_capture out = unpack(room);
  EXPECT_TRUE(out.halted);
  EXPECT_NE(out.text.find("XZ-compressed data is corrupt"), std::string::npos);
  for (size_t i = room; i < output.size(); ++i) {
    ASSERT_EQ(output[i], 0xa5) << "written at " << i;
  }
}

}  // namespace

// The pointers lead into payload's own storage and hold only until the next unpack() refills it.
void kernel_payload_bounds(const uint8_t** begin, const uint8_t** end) {
  *begin = payload.data();
  *end = payload.data() + payload.size();
}
