// Damaged input never makes the decoder touch memory outside its input or its output room:
// both end right before a page that faults on any access, or, for rooms that end inside a word,
// right before a canary that runs up to that page.
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "include/arena.h"
#include "tests/decompress/xz/guarded_region.h"
#include "tests/decompress/xz/xz_test_support.h"

namespace {

using namespace xz_test;

class guard_test : public arena_test {};

void expect_contained(const decode_result& r) {
  EXPECT_EQ(r.live_after, 0);
  if (r.status != XZ_STATUS_DONE) {
    EXPECT_EQ(r.in_pos, 0u);
    EXPECT_EQ(r.out_pos, 0u);
  }
}

TEST_F(guard_test, sound_payloads_stay_inside) {
  for (const char* name : {"arm_filter_odd", "random", "one", "check_none"}) {
    SCOPED_TRACE(name);
    const bytes xz = payload(std::string(name) + ".xz");
    const bytes raw = payload(std::string(name) + ".raw");
    guarded_region in(xz.size());
    memcpy(in.data(), xz.data(), xz.size());
    for (uint32_t room :
         {static_cast<uint32_t>(raw.size()), static_cast<uint32_t>(raw.size() / 2)}) {
      guarded_region out(room);
      const decode_result r = decode_stream(in.data(), in.size(), out.data(), room);
      EXPECT_EQ(r.status, room == raw.size() ? XZ_STATUS_DONE : XZ_STATUS_STALLED);
      expect_contained(r);
      EXPECT_TRUE(out.canaries_intact());
    }
  }
}

// Rooms that end at every offset within a word, with the last match cut where the room ends:
// no copy writes past it. ARM code has many matches whose distance is a multiple of 4, which
// the image's match copy moves a word at a time. The cut points lie close together at the
// start and spread out over the rest; their steps are odd, so the room's start also takes every
// offset within a word.
TEST_F(guard_test, rooms_ending_inside_a_word_stay_inside) {
  const bytes xz = payload("arm_filter_odd.xz");
  const uint32_t raw_size = static_cast<uint32_t>(payload("arm_filter_odd.raw").size());
  std::vector<uint32_t> rooms = {raw_size};
  for (uint32_t room = 1; room < 2048; room += 7) {
    rooms.push_back(room);
  }
  for (uint32_t room = 2048; room < raw_size; room += 997) {
    rooms.push_back(room);
  }
  guarded_region in(xz.size());
  memcpy(in.data(), xz.data(), xz.size());
  for (uint32_t tail = 0; tail < 4; ++tail) {
    for (uint32_t room : rooms) {
      SCOPED_TRACE(testing::Message() << "room " << room << ", " << tail << " bytes of canary");
      guarded_region out(room, tail);
      const decode_result r = decode_stream(in.data(), in.size(), out.data(), room);
      EXPECT_EQ(r.status, room == raw_size ? XZ_STATUS_DONE : XZ_STATUS_STALLED);
      expect_contained(r);
      EXPECT_TRUE(out.canaries_intact());
    }
  }
}

// Flips one bit at every position of small payloads, and a few bits at a time over larger
// ones; the check field off ("_none") lets damaged data run to the end of its block.
TEST_F(guard_test, flipped_bits_stay_inside) {
  struct flip_case {
    const char* name;
    uint32_t room;
    uint32_t stride;
  };
  const flip_case cases[] = {
      {"seeds/arm_none.xz", 3000, 1},     {"seeds/text_blocks.xz", 3000, 1},
      {"seeds/text.xz", 1500, 1},         {"check_none_blocks.xz", 70000, 97},
      {"arm_filter.xz", 160 * 1024, 251},
  };
  uint32_t seed = 12345;
  for (const flip_case& c : cases) {
    SCOPED_TRACE(c.name);
    const bytes xz = payload(c.name);
    guarded_region in(xz.size());
    guarded_region out(c.room);
    for (uint32_t at = 0; at < xz.size(); at += c.stride) {
      memcpy(in.data(), xz.data(), xz.size());
      in.data()[at] ^= static_cast<uint8_t>(1u << (at % 8));
      for (int extra = 0; extra < 2; ++extra) {
        seed = seed * 1103515245 + 12345;
        const uint32_t other = (seed >> 8) % xz.size();
        in.data()[other] ^= static_cast<uint8_t>(seed >> 3);
      }
      const decode_result r = decode_stream(in.data(), in.size(), out.data(), c.room);
      expect_contained(r);
    }
  }
}

// Damage past the container's checks: LZMA2 data through the decoder with no CRC in the way,
// read right up to the guard.
TEST_F(guard_test, garbage_chunks_stay_inside) {
  uint32_t seed = 99;
  guarded_region out(4096);
  for (int round = 0; round < 3000; ++round) {
    seed = seed * 1103515245 + 12345;
    const uint32_t length = 16 + (seed >> 16) % 200;
    // A stream header, then a block header, then noise behind an LZMA chunk header.
    static const uint8_t prefix[] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00, 0x00, 0x00, 0xFF, 0x12,
                                     0xD9, 0x41, 0x02, 0x00, 0x21, 0x01, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0xE0, 0x0F, 0xFF, 0x00, 0x00, 0x5D};
    bytes data(prefix, prefix + sizeof(prefix));
    reseal_block_header(&data, 12);
    data[27] = static_cast<uint8_t>((length - 6) >> 8);
    data[28] = static_cast<uint8_t>(length - 6);
    while (data.size() < sizeof(prefix) + length) {
      seed = seed * 1103515245 + 12345;
      data.push_back(static_cast<uint8_t>(seed >> 24));
    }
    // The whole stream must sit right before the guard.
    guarded_region stream(data.size());
    memcpy(stream.data(), data.data(), data.size());
    const decode_result r = decode_stream(stream.data(), stream.size(), out.data(), out.size());
    EXPECT_NE(r.status, XZ_STATUS_DONE);
    expect_contained(r);
  }
}

}  // namespace
