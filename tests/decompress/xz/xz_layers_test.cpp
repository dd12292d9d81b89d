// The layers below the container: CRC-32, the branch filter, the LZMA2 chunk decoder and the
// LZMA decoder, on hand-made data.
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "decompress/xz/bcj_arm.h"
#include "decompress/xz/crc32.h"
#include "decompress/xz/lzma.h"
#include "decompress/xz/lzma2.h"
#include "include/arena.h"
#include "tests/decompress/xz/lzma_test_encoder.h"
#include "tests/decompress/xz/xz_test_support.h"

namespace {

using namespace xz_test;

class layers_test : public arena_test {};

TEST_F(layers_test, crc32_known_values_and_continuation) {
  crc32_build_table();
  EXPECT_EQ(crc32_table[1], 0x77073096u);
  EXPECT_EQ(crc32_table[255], 0x2D02EF8Du);
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(crc32_accumulate(check, 9, 0), 0xCBF43926u);
  EXPECT_EQ(crc32_accumulate(check, 0, 0xDEADBEEF), 0xDEADBEEFu);

  // Long spans and whole words take different paths from short ones: every split must agree
  // with a byte-at-a-time reference over the whole buffer.
  bytes data(9000);
  uint32_t seed = 1;
  for (uint8_t& b : data) {
    seed = seed * 1103515245 + 12345;
    b = static_cast<uint8_t>(seed >> 16);
  }
  uint32_t reference = ~0u;
  for (uint8_t b : data) {
    reference = crc32_table[(reference ^ b) & 0xFF] ^ (reference >> 8);
  }
  reference = ~reference;
  for (uint32_t split : {0u, 1u, 2u, 7u, 8u, 17u, 1023u, 1024u, 4500u, 8993u, 8999u, 9000u}) {
    const uint32_t first = crc32_accumulate(data.data(), split, 0);
    EXPECT_EQ(crc32_accumulate(data.data() + split, 9000 - split, first), reference) << split;
  }

  uint32_t saved[256];
  memcpy(saved, crc32_table, sizeof(saved));
  crc32_build_table();
  EXPECT_EQ(memcmp(saved, crc32_table, sizeof(saved)), 0);
}

struct bcj_unit_case {
  uint32_t offset;
  std::vector<uint8_t> before;
  std::vector<uint8_t> after;
};

TEST_F(layers_test, branch_units_are_converted_at_their_offset) {
  bcj_filter_state* s = bcj_filter_new(true);
  ASSERT_NE(s, nullptr);
  const std::vector<bcj_unit_case> cases = {
      {0x100, {0x42, 0x00, 0x00, 0xEB}, {0x00, 0x00, 0x00, 0xEB}},
      {0x000, {0x02, 0x00, 0x00, 0xEB}, {0x00, 0x00, 0x00, 0xEB}},
      {0x100, {0x10, 0x00, 0x00, 0xEB}, {0xCE, 0xFF, 0xFF, 0xEB}},
      {0x100, {0x42, 0x00, 0x00, 0x0B}, {0x42, 0x00, 0x00, 0x0B}},
      {0x100, {0x42, 0x00, 0x00, 0xEA}, {0x42, 0x00, 0x00, 0xEA}},
      // A branch that straddles two units is not one.
      {0x102, {0x42, 0x00, 0x00, 0xEB}, {0x42, 0x00, 0x00, 0xEB}},
      // Units are passed over sixteen bytes at a time: a branch at each later unit of a group.
      {0x00C, {0x42, 0x00, 0x00, 0xEB}, {0x3D, 0x00, 0x00, 0xEB}},
      {0x058, {0x42, 0x00, 0x00, 0xEB}, {0x2A, 0x00, 0x00, 0xEB}},
      {0x0F4, {0x42, 0x00, 0x00, 0xEB}, {0x03, 0x00, 0x00, 0xEB}},
  };
  for (const bcj_unit_case& c : cases) {
    ASSERT_EQ(bcj_filter_select(s, 0x07), XZ_STATUS_CONTINUE);
    bytes span(0x108, 0);
    memcpy(&span[c.offset], c.before.data(), 4);
    EXPECT_EQ(bcj_decode_arm_branches(s, span.data(), static_cast<uint32_t>(span.size())), 0x108u);
    EXPECT_EQ(bytes(span.begin() + c.offset, span.begin() + c.offset + 4), c.after)
        << "offset " << c.offset;
  }
  // The conversion position comes from the state: 0x100 bytes already converted.
  s->position = 0x100;
  uint8_t unit[] = {0x42, 0x00, 0x00, 0xEB, 0x99, 0x00, 0xEB};
  EXPECT_EQ(bcj_decode_arm_branches(s, unit, sizeof(unit)), 4u);
  EXPECT_EQ(unit[0], 0x00);
  EXPECT_EQ(unit[4], 0x99) << "the last three bytes are not examined";
  EXPECT_EQ(s->position, 0x100u);

  s->filter_id = 0x07;
  s->position = 77;
  for (uint8_t id : {0x00, 0x04, 0x05, 0x08, 0x09, 0x21}) {
    EXPECT_EQ(bcj_filter_select(s, id), XZ_STATUS_UNSUPPORTED);
  }
  EXPECT_EQ(s->position, 77u) << "a refused filter leaves the state alone";
  arena_release(s);
}

// LZMA2 data decoded in single-call mode straight into `out`.
struct chunk_run {
  lzma2_decoder_state* lzma2;
  bcj_filter_state* bcj;
  xz_io_buffers b;
};

class chunk_test : public arena_test {
 protected:
  void SetUp() override {
    arena_test::SetUp();
    s = lzma2_decoder_new(XZ_MODE_SINGLE_CALL, 0);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(lzma2_set_dictionary_size(s, 0x10), XZ_STATUS_CONTINUE);
  }
  void TearDown() override {
    lzma2_decoder_release(s);
    arena_test::TearDown();
  }
  xz_status decode(const bytes& in, uint32_t room = 1 << 17) {
    out.assign(room, 0);
    b = xz_io_buffers{in.data(), 0, static_cast<uint32_t>(in.size()), out.data(), 0, room};
    return lzma2_decode_chunks(s, &b);
  }
  lzma2_decoder_state* s = nullptr;
  bytes out;
  xz_io_buffers b{};
};

// One LZMA chunk that decodes to the single byte 0x00: with every probability at one half and
// code 0 each bit is 0, and the sixth packed byte is what the closing normalisation reads.
bytes zero_byte_chunk(uint8_t control, uint8_t properties, uint32_t packed = 6) {
  bytes chunk = {control, 0x00, 0x00, 0x00, static_cast<uint8_t>(packed - 1)};
  if (control >= 0xC0) {
    chunk.push_back(properties);
  }
  chunk.insert(chunk.end(), packed, 0x00);
  return chunk;
}

bytes operator+(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const bytes end_marker = {0x00};
const bytes stored_abc = {0x01, 0x00, 0x02, 'a', 'b', 'c'};

TEST_F(chunk_test, end_marker_alone) {
  EXPECT_EQ(decode(end_marker), XZ_STATUS_DONE);
  EXPECT_EQ(b.out_pos, 0u);
  EXPECT_EQ(b.in_pos, 1u);
}

TEST_F(chunk_test, control_bytes) {
  struct control_case {
    const char* name;
    bytes data;
    xz_status expected;
    uint32_t produced;
  };
  const std::vector<control_case> cases = {
      {"first chunk stored without reset", {0x02, 0x00, 0x00, 'x', 0x00}, XZ_STATUS_CORRUPT, 0},
      {"first chunk 0x80", zero_byte_chunk(0x80, 0) + end_marker, XZ_STATUS_CORRUPT, 0},
      {"first chunk 0xA0", zero_byte_chunk(0xA0, 0) + end_marker, XZ_STATUS_CORRUPT, 0},
      {"first chunk 0xC0", zero_byte_chunk(0xC0, 0x5D) + end_marker, XZ_STATUS_CORRUPT, 0},
      {"first chunk 0xDF", zero_byte_chunk(0xDF, 0x5D) + end_marker, XZ_STATUS_CORRUPT, 0},
      {"first chunk 0xE0", zero_byte_chunk(0xE0, 0x5D) + end_marker, XZ_STATUS_DONE, 1},
      {"first chunk 0x01", stored_abc + end_marker, XZ_STATUS_DONE, 3},
      {"control 0x03", stored_abc + bytes{0x03}, XZ_STATUS_CORRUPT, 3},
      {"control 0x7F", stored_abc + bytes{0x7F}, XZ_STATUS_CORRUPT, 3},
      {"stored then 0xA0", stored_abc + zero_byte_chunk(0xA0, 0), XZ_STATUS_CORRUPT, 3},
      {"stored then 0xC0", stored_abc + zero_byte_chunk(0xC0, 0x5D) + end_marker, XZ_STATUS_DONE,
       4},
      {"LZMA then stored then 0x80",
       zero_byte_chunk(0xE0, 0x5D) + bytes{0x02, 0x00, 0x00, 'q'} + zero_byte_chunk(0x80, 0) +
           end_marker,
       XZ_STATUS_DONE, 3},
      {"properties 224", zero_byte_chunk(0xE0, 224), XZ_STATUS_CORRUPT, 0},
      {"properties 225", zero_byte_chunk(0xE0, 225), XZ_STATUS_CORRUPT, 0},
      {"properties lc 3 lp 2", zero_byte_chunk(0xE0, 2 * 9 + 3), XZ_STATUS_CORRUPT, 0},
      {"properties 184 (lc 4, pb 4)", zero_byte_chunk(0xE0, 184) + end_marker, XZ_STATUS_DONE, 1},
      {"properties lc 0 lp 4", zero_byte_chunk(0xE0, 4 * 9) + end_marker, XZ_STATUS_DONE, 1},
      {"packed size 4", {0xE0, 0x00, 0x00, 0x00, 0x03, 0x5D}, XZ_STATUS_CORRUPT, 0},
      {"packed size 5", zero_byte_chunk(0xE0, 0x5D, 5) + end_marker, XZ_STATUS_CORRUPT, 0},
      {"packed size larger than the data", zero_byte_chunk(0xE0, 0x5D, 7) + end_marker,
       XZ_STATUS_CORRUPT, 1},
      {"first start byte not examined",
       bytes{0xE0, 0x00, 0x00, 0x00, 0x05, 0x5D, 0xFF, 0, 0, 0, 0, 0} + end_marker, XZ_STATUS_DONE,
       1},
      {"non-zero code at the chunk end",
       bytes{0xE0, 0x00, 0x00, 0x00, 0x05, 0x5D, 0x00, 0, 0, 0, 0, 1} + end_marker,
       XZ_STATUS_CORRUPT, 1},
  };
  for (const control_case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(lzma2_set_dictionary_size(s, 0x10), XZ_STATUS_CONTINUE);
    EXPECT_EQ(decode(c.data), c.expected);
    EXPECT_EQ(b.out_pos, c.produced);
  }
}

TEST_F(chunk_test, stored_chunk_of_64_kib_in_one_call) {
  bytes data = {0x01, 0xFF, 0xFF};
  for (uint32_t i = 0; i < 65536; ++i) {
    data.push_back(static_cast<uint8_t>(i * 7));
  }
  data = data + bytes{0x02, 0x00, 0x00, 0x55} + end_marker;
  EXPECT_EQ(decode(data), XZ_STATUS_DONE);
  ASSERT_EQ(b.out_pos, 65537u);
  EXPECT_TRUE(memcmp(out.data(), data.data() + 3, 65536) == 0);
  EXPECT_EQ(out[65536], 0x55);
  EXPECT_EQ(b.in_pos, data.size());
}

TEST_F(chunk_test, dictionary_properties) {
  EXPECT_EQ(lzma2_set_dictionary_size(s, 40), XZ_STATUS_UNSUPPORTED);
  EXPECT_EQ(lzma2_set_dictionary_size(s, 39), XZ_STATUS_CONTINUE);
  EXPECT_EQ(s->size, 0xC0000000u);
  EXPECT_EQ(lzma2_set_dictionary_size(s, 0), XZ_STATUS_CONTINUE);
  EXPECT_EQ(s->size, 4096u);
  EXPECT_EQ(lzma2_set_dictionary_size(s, 1), XZ_STATUS_CONTINUE);
  EXPECT_EQ(s->size, 6144u);
  EXPECT_EQ(lzma2_set_dictionary_size(s, 0x1E), XZ_STATUS_CONTINUE);
  EXPECT_EQ(s->size, 128u << 20);
}

uint64_t read_varint(const bytes& d, uint32_t* at) {
  uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    const uint8_t byte = d[(*at)++];
    value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if (byte < 0x80) {
      return value;
    }
  }
}

// The LZMA2 data of a one-block payload without a check field, its length from the index.
bytes lzma2_data_of(const bytes& xz) {
  const stream_layout l = layout_of(xz);
  uint32_t at = l.index + 2;
  const uint64_t unpadded = read_varint(xz, &at);
  const uint32_t start = l.block_header + l.block_header_size;
  return bytes(xz.begin() + start, xz.begin() + l.block_header + static_cast<uint32_t>(unpadded));
}

// Input that ends inside a chunk: the last bytes wait in the lookahead, and the next call
// with the rest of the input finishes the chunk as if it had never stopped.
TEST_F(chunk_test, input_cut_inside_chunks_resumes) {
  const bytes expected = payload("check_none.raw");
  const bytes xz = payload("check_none.xz");
  ASSERT_EQ(xz[layout_of(xz).index + 1], 1) << "one block";
  const bytes data = lzma2_data_of(xz);
  ASSERT_EQ(data.back(), 0x00);
  const uint32_t room = static_cast<uint32_t>(expected.size());
  const uint8_t dictionary = xz[layout_of(xz).block_header + 4];
  // Cuts all over the data, and within the last 22 bytes, where the rest of the last chunk
  // fits in the lookahead and is decoded with zero bytes behind it.
  std::vector<uint32_t> cuts;
  for (uint32_t cut = 1; cut < data.size(); cut += 331) {
    cuts.push_back(cut);
  }
  for (uint32_t back = 22; back >= 1; --back) {
    cuts.push_back(static_cast<uint32_t>(data.size()) - back);
  }
  for (uint32_t cut : cuts) {
    SCOPED_TRACE(cut);
    ASSERT_EQ(lzma2_set_dictionary_size(s, dictionary), XZ_STATUS_CONTINUE);
    out.assign(room, 0);
    b = xz_io_buffers{data.data(), 0, cut, out.data(), 0, room};
    ASSERT_EQ(lzma2_decode_chunks(s, &b), XZ_STATUS_CONTINUE);
    EXPECT_EQ(b.in_pos, cut);
    EXPECT_LE(s->lookahead_size, 20u);
    b.in_size = static_cast<uint32_t>(data.size());
    ASSERT_EQ(lzma2_decode_chunks(s, &b), XZ_STATUS_DONE);
    EXPECT_EQ(b.out_pos, expected.size());
    EXPECT_TRUE(memcmp(out.data(), expected.data(), expected.size()) == 0);
  }
}

// The branch filter converts only a complete block: LZMA2 still copies from the bytes it wrote.
TEST_F(chunk_test, branch_filter_waits_for_the_block_end) {
  bcj_filter_state* bcj = bcj_filter_new(true);
  ASSERT_NE(bcj, nullptr);
  const bytes data = {0x01, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x42, 0x00, 0x00, 0xEB, 0x00};
  ASSERT_EQ(bcj_filter_select(bcj, 0x07), XZ_STATUS_CONTINUE);
  out.assign(16, 0);
  b = xz_io_buffers{data.data(), 0, static_cast<uint32_t>(data.size() - 1), out.data(), 0, 16};
  EXPECT_EQ(bcj_filter_decode(bcj, s, &b), XZ_STATUS_CONTINUE);
  EXPECT_EQ(out[4], 0x42) << "converted before the block was complete";
  EXPECT_EQ(bcj->position, 0u);

  ASSERT_EQ(lzma2_set_dictionary_size(s, 0), XZ_STATUS_CONTINUE);
  ASSERT_EQ(bcj_filter_select(bcj, 0x07), XZ_STATUS_CONTINUE);
  b = xz_io_buffers{data.data(), 0, static_cast<uint32_t>(data.size()), out.data(), 0, 16};
  EXPECT_EQ(bcj_filter_decode(bcj, s, &b), XZ_STATUS_DONE);
  EXPECT_EQ(b.out_pos, 8u);
  // 42 00 00 EB at block offset 4: 0x42 * 4 - (4 + 8) = 0xFC, stored as 0x3F.
  EXPECT_EQ(out[4], 0x3F);
  EXPECT_EQ(bcj->position, 8u);
  arena_release(bcj);
}

// LZMA symbols from the test encoder: the decoder must give back exactly what was coded.
class lzma_test : public chunk_test {
 protected:
  // Decodes an encoder's chunk with a 4 MiB dictionary into a room of the history's size.
  void expect_round_trip(lzma_test_encoder& e) {
    ASSERT_EQ(lzma2_set_dictionary_size(s, 20), XZ_STATUS_CONTINUE);
    const bytes data = e.chunk();
    ASSERT_EQ(decode(data, static_cast<uint32_t>(e.history().size())), XZ_STATUS_DONE);
    ASSERT_EQ(b.out_pos, e.history().size());
    EXPECT_TRUE(out == e.history());
    EXPECT_EQ(b.in_pos, data.size());
  }
};

TEST_F(lzma_test, short_scripts) {
  {
    SCOPED_TRACE("distance 0, length 5 repeats the byte");
    lzma_test_encoder e(3, 0, 2);
    e.literal('X');
    e.match(0, 5);
    expect_round_trip(e);
    EXPECT_EQ(out, bytes(6, 'X'));
  }
  {
    SCOPED_TRACE("shortest and longest lengths, distance one less than filled");
    lzma_test_encoder e(3, 0, 2);
    e.literal('a');
    e.literal('b');
    e.match(1, 2);
    e.match(3, 273);
    e.match(276, 2);
    expect_round_trip(e);
  }
  {
    SCOPED_TRACE("literals after matches use the byte at rep0");
    lzma_test_encoder e(3, 0, 2);
    for (uint8_t c : {'a', 'b', 'c', 'd'}) {
      e.literal(c);
    }
    e.match(3, 4);
    e.literal('z');
    e.match(1, 3);
    e.literal('d');
    e.literal('q');
    expect_round_trip(e);
  }
  {
    SCOPED_TRACE("repeated distances");
    lzma_test_encoder e(0, 2, 1);
    for (int i = 0; i < 40; ++i) {
      e.literal(static_cast<uint8_t>(i * 37));
    }
    e.match(10, 3);
    e.match(20, 4);
    e.match(30, 5);
    e.match(35, 6);
    e.rep(3, 7);
    e.rep(2, 8);
    e.rep(1, 9);
    e.rep(0, 10);
    e.short_rep();
    e.literal(1);
    e.short_rep();
    e.rep(0, 273);
    expect_round_trip(e);
  }
}

TEST_F(lzma_test, random_scripts) {
  struct properties {
    uint32_t lc, lp, pb;
  };
  uint32_t seed = 2024;
  auto next = [&seed](uint32_t bound) {
    seed = seed * 1664525 + 1013904223;
    return (seed >> 8) % bound;
  };
  for (const properties& p : {properties{3, 0, 2}, properties{0, 4, 0}, properties{4, 0, 4},
                              properties{1, 3, 3}, properties{2, 2, 1}}) {
    SCOPED_TRACE(testing::Message() << "lc " << p.lc << " lp " << p.lp << " pb " << p.pb);
    lzma_test_encoder e(p.lc, p.lp, p.pb);
    e.literal(static_cast<uint8_t>(next(256)));
    for (int symbol = 0; symbol < 3000; ++symbol) {
      const uint32_t filled = static_cast<uint32_t>(e.history().size());
      const uint32_t kind = next(10);
      const uint32_t length = next(4) == 0 ? 2 + next(272) : 2 + next(12);
      if (kind < 4) {
        e.literal(static_cast<uint8_t>(next(4) == 0 ? next(256) : 'a' + next(4)));
      } else if (kind < 7) {
        const uint32_t distance = next(3) == 0 ? next(filled) : next(filled < 64 ? filled : 64);
        e.match(distance, length);
      } else if (kind < 9) {
        e.rep(next(4), length);
      } else {
        e.short_rep();
      }
    }
    expect_round_trip(e);
  }
}

TEST_F(lzma_test, distances_reach_only_into_the_dictionary) {
  struct distance_case {
    uint32_t distance;
    xz_status expected;
  };
  // Three bytes written since the dictionary reset.
  for (const distance_case& c :
       {distance_case{2, XZ_STATUS_DONE}, distance_case{3, XZ_STATUS_CORRUPT},
        distance_case{100000, XZ_STATUS_CORRUPT}}) {
    SCOPED_TRACE(c.distance);
    lzma_test_encoder e(3, 0, 2);
    e.literal('a');
    e.literal('b');
    e.literal('c');
    e.match(c.distance, 4);
    ASSERT_EQ(lzma2_set_dictionary_size(s, 20), XZ_STATUS_CONTINUE);
    EXPECT_EQ(decode(e.chunk(), 16), c.expected);
  }
  // 5000 bytes in a stored chunk, then an LZMA chunk that keeps the dictionary: with a 4 KiB
  // dictionary its size bounds the distance although more has been written.
  for (const distance_case& c :
       {distance_case{4095, XZ_STATUS_DONE}, distance_case{4096, XZ_STATUS_CORRUPT}}) {
    SCOPED_TRACE(c.distance);
    bytes stored(5000);
    for (uint32_t i = 0; i < stored.size(); ++i) {
      stored[i] = static_cast<uint8_t>(i * 13);
    }
    lzma_test_encoder e(3, 0, 2);
    e.preset(stored);
    e.match(c.distance, 2);
    const bytes data = bytes{0x01, 4999 >> 8, 4999 & 0xFF} + stored + e.chunk(0xC0);
    ASSERT_EQ(lzma2_set_dictionary_size(s, 0), XZ_STATUS_CONTINUE);
    EXPECT_EQ(decode(data, 5002), c.expected);
    if (c.expected == XZ_STATUS_DONE) {
      EXPECT_TRUE(out == e.history());
    }
  }
}

// A match cut by the output room waits in pending_length; more room finishes it first. The
// room can grow between calls only where the dictionary is not the output itself.
TEST_F(lzma_test, match_cut_by_the_room_resumes) {
  lzma_test_encoder e(3, 0, 2);
  e.literal('a');
  e.literal('b');
  e.match(1, 100);
  e.literal('c');
  const bytes data = e.chunk();
  lzma2_decoder_state* fixed = lzma2_decoder_new(XZ_MODE_FIXED_DICTIONARY, 4096);
  ASSERT_NE(fixed, nullptr);
  ASSERT_EQ(lzma2_set_dictionary_size(fixed, 0), XZ_STATUS_CONTINUE);
  out.assign(103, 0);
  b = xz_io_buffers{data.data(), 0, static_cast<uint32_t>(data.size()), out.data(), 0, 50};
  EXPECT_EQ(lzma2_decode_chunks(fixed, &b), XZ_STATUS_CONTINUE);
  EXPECT_EQ(b.out_pos, 50u);
  EXPECT_EQ(fixed->pending_length, 52u);
  EXPECT_GE(fixed->range, 0x1000000u);
  b.out_size = 103;
  EXPECT_EQ(lzma2_decode_chunks(fixed, &b), XZ_STATUS_DONE);
  EXPECT_TRUE(out == e.history());
  lzma2_decoder_release(fixed);
}

TEST_F(lzma_test, match_past_the_chunk_end_is_corrupt) {
  lzma_test_encoder e(3, 0, 2);
  e.literal('a');
  e.match(0, 10);
  bytes data = e.chunk();
  data[2] -= 1;  // one byte less unpacked than the match produces
  ASSERT_EQ(lzma2_set_dictionary_size(s, 20), XZ_STATUS_CONTINUE);
  EXPECT_EQ(decode(data, 64), XZ_STATUS_CORRUPT);
}

// The first literal after a dictionary reset takes 0 as its previous byte, not whatever lies
// before the dictionary in the output.
TEST_F(lzma_test, first_literal_context_is_zero) {
  lzma_test_encoder e(4, 0, 0);
  for (uint8_t c : {0xF0, 0x0F, 0xAA}) {
    e.literal(c);
  }
  const bytes data = e.chunk();
  ASSERT_EQ(lzma2_set_dictionary_size(s, 20), XZ_STATUS_CONTINUE);
  out.assign(8, 0xFF);
  b = xz_io_buffers{data.data(), 0, static_cast<uint32_t>(data.size()), out.data(), 1, 8};
  EXPECT_EQ(lzma2_decode_chunks(s, &b), XZ_STATUS_DONE);
  EXPECT_EQ(bytes(out.begin(), out.begin() + 4), (bytes{0xFF, 0xF0, 0x0F, 0xAA}));
}

}  // namespace
