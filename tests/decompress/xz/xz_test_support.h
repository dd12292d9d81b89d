// Shared by the decoder's tests: the 64 KiB arena, the payloads made at build time, and
// single-call decoding that reports status, positions and the arena's state.
#pragma once

#include <stdint.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decompress/xz/xz_status_name.h"
#include "decompress/xz/xz_types.h"
#include "tests/support/le_words.h"

// Lets GoogleTest print statuses by name.
inline void PrintTo(xz_status status, std::ostream* os) { *os << xz_status_name(status); }

namespace xz_test {

using bytes = std::vector<uint8_t>;

constexpr uint32_t arena_size = 64 * 1024;

// Points the arena at a fresh 64 KiB buffer of `size` bytes (less to starve it).
void use_arena(uint32_t size = arena_size);

// A payload file made at build time (payloads/NAME), or the lines of a list there.
bytes payload(const std::string& name);
std::vector<std::string> payload_list(const std::string& name);

struct decode_result {
  xz_status status;
  uint32_t in_pos;
  uint32_t out_pos;
  int32_t live_after;  // arena allocations still live after the decoder was released
};

// One single-call decode through the container layer, with the window's start positions given.
decode_result decode_stream(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_size,
                            uint32_t in_pos = 0, uint32_t out_pos = 0);

// The same over whole vectors; `out` is resized to the room.
decode_result decode_stream(const bytes& in, bytes* out, uint32_t room);

using test_support::read_le32;
using test_support::write_le32;

// Where the fields of a one-stream payload lie.
struct stream_layout {
  uint32_t block_header;  // first block header
  uint32_t block_header_size;
  uint32_t index;  // index indicator
  uint32_t index_crc;
  uint32_t footer;
};
stream_layout layout_of(const bytes& xz);

// Recomputes the CRC-32 of the header that starts at `at` and is `size` bytes long (block
// header: CRC over size - 4 bytes behind it).
void reseal_block_header(bytes* xz, uint32_t at);
void reseal_stream_header(bytes* xz);
void reseal_footer(bytes* xz);
void reseal_index(bytes* xz);

// Fixture: a fresh arena before each test, and none of it live afterwards.
class arena_test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace xz_test
