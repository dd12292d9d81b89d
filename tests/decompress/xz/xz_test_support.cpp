/*
 * Gives the decoder tests a resettable arena, payload loading, one-call decoding and checksum
 * repair. A decode takes its state from the arena and releases it before reading the live count,
 * so a leak shows in the result. After editing a payload's header, index or footer, a test calls
 * the matching reseal function to make the CRC agree again.
 */
#include "tests/decompress/xz/xz_test_support.h"

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "decompress/xz/crc32.h"
#include "decompress/xz/xz_stream.h"
#include "include/arena.h"
#include "tests/support/test_data.h"

namespace xz_test {

namespace {

alignas(8) uint8_t arena_memory[arena_size];

std::string payload_path(const std::string& name) {
  return test_support::test_data_dir() + "/payloads/" + name;
}

}  // namespace

// Resets only the bookkeeping: old bytes stay in the buffer, and pointers from an earlier arena
// become stale. size may be at most arena_size.
void use_arena(uint32_t size) {
  arena_start = reinterpret_cast<uintptr_t>(arena_memory);
  arena_end = arena_start + size;
  arena_cursor = 0;
  arena_live_count = 0;
}

bytes payload(const std::string& name) { return test_support::read_test_data("payloads/" + name); }

std::vector<std::string> payload_list(const std::string& name) {
  std::ifstream f(payload_path(name));
  EXPECT_TRUE(f.good()) << "missing list " << payload_path(name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) {
    if (!line.empty()) {
      lines.push_back(line);
    }
  }
  return lines;
}

decode_result decode_stream(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_size,
                            uint32_t in_pos, uint32_t out_pos) {
  crc32_build_table();
  xz_stream_state* s = xz_stream_new(XZ_MODE_SINGLE_CALL, 0);
  if (s == nullptr) {
    return {XZ_STATUS_NO_MEMORY, in_pos, out_pos, arena_live_count};
  }
  xz_io_buffers b{in, in_pos, in_size, out, out_pos, out_size};
  const xz_status status = xz_stream_decode(s, &b);
  xz_stream_release(s);
  return {status, b.in_pos, b.out_pos, arena_live_count};
}

decode_result decode_stream(const bytes& in, bytes* out, uint32_t room) {
  out->assign(room, 0);
  // data() of an empty vector may be null, so empty input gets a valid address with size 0.
  static const uint8_t nothing = 0;
  return decode_stream(in.empty() ? &nothing : in.data(), static_cast<uint32_t>(in.size()),
                       out->empty() ? nullptr : out->data(), room);
}

stream_layout layout_of(const bytes& xz) {
  stream_layout l{};
  l.block_header = 12;
  l.block_header_size = (static_cast<uint32_t>(xz[12]) + 1) * 4;
  l.footer = static_cast<uint32_t>(xz.size()) - 12;
  // Stored as four-byte words less one: in a 68-byte stream with a stored 1, the footer is at 56
  // and the index starts 8 bytes earlier, at 48.
  const uint32_t backward = (read_le32(&xz[l.footer + 4]) + 1) * 4;
  l.index = l.footer - backward;
  l.index_crc = l.footer - 4;
  return l;
}

void reseal_block_header(bytes* xz, uint32_t at) {
  crc32_build_table();
  const uint32_t size = (static_cast<uint32_t>((*xz)[at]) + 1) * 4;
  write_le32(&(*xz)[at + size - 4], crc32_accumulate(&(*xz)[at], size - 4, 0));
}

void reseal_stream_header(bytes* xz) {
  crc32_build_table();
  write_le32(&(*xz)[8], crc32_accumulate(&(*xz)[6], 2, 0));
}

// Here the CRC comes before the six bytes it covers.
void reseal_footer(bytes* xz) {
  crc32_build_table();
  const uint32_t footer = static_cast<uint32_t>(xz->size()) - 12;
  write_le32(&(*xz)[footer], crc32_accumulate(&(*xz)[footer + 4], 6, 0));
}

// Finds the index through the footer's backward size, so that field must be right first.
void reseal_index(bytes* xz) {
  crc32_build_table();
  const stream_layout l = layout_of(*xz);
  write_le32(&(*xz)[l.index_crc], crc32_accumulate(&(*xz)[l.index], l.index_crc - l.index, 0));
}

void arena_test::SetUp() { use_arena(); }

void arena_test::TearDown() { EXPECT_EQ(arena_live_count, 0); }

}  // namespace xz_test
