// The container and the entry, over payloads made by xz-utils and hand-edited copies of them.
#include <string.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decompress/xz/crc32.h"
#include "decompress/xz/xz_decompress.h"
#include "decompress/xz/xz_stream.h"
#include "include/arena.h"
#include "tests/decompress/xz/xz_test_support.h"

namespace {

using namespace xz_test;

// Both callbacks append here. They are plain functions with no context argument, so the list has
// to be a global. The text is copied into a std::string, which makes later comparisons go by
// content and not by pointer.
std::vector<std::string> messages;
void record_message(const char* message) { messages.emplace_back(message); }

// These texts are written out here rather than taken from the decoder, so a change of wording
// there fails entry_messages and status_messages until it is repeated here.
const char* const corrupt_message = "XZ-compressed data is corrupt";
const char* const unsupported_message =
    "Input was encoded with settings that are not supported by this XZ decoder";
const char* const magic_message = "Input is not in the XZ format (wrong magic bytes)";

class stream_test : public arena_test {
 protected:
  // The base SetUp runs first. The message list is a global and outlives each test, so without the
  // clear a test would count messages left by the one before it.
  void SetUp() override {
    arena_test::SetUp();
    messages.clear();
  }
};

// Every payload decodes byte for byte through the entry with the exact room, and stalls with
// one byte less.
TEST_F(stream_test, round_trips_match_xz_utils) {
  const auto names = payload_list("roundtrip.list");
  // A missing or shortened list would let the loop below pass having checked little or nothing, so
  // at least 41 names are demanded before it starts.
  ASSERT_GT(names.size(), 40u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const bytes raw = payload(name + ".raw");
    const bytes xz = payload(name + ".xz");
    // One byte more than the room that is passed on. The last byte, 0xA5, lies just outside the
    // room and shows an overrun by one. It also keeps the buffer non-empty when the payload
    // decodes to nothing.
    bytes out(raw.size() + 1, 0xA5);
    EXPECT_EQ(xz_decompress_image(xz.data(), static_cast<uint32_t>(xz.size()), out.data(),
                                  static_cast<uint32_t>(raw.size()), record_message),
              0);
    // The list is not cleared between names, so one unexpected message makes this check fail for
    // the names after it too. The first failing trace is the one to look at.
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(arena_live_count, 0);
    // An empty vector may return a null data pointer, which memcmp must not be given even for zero
    // bytes, so the empty payload is let through first.
    EXPECT_TRUE(raw.empty() || memcmp(out.data(), raw.data(), raw.size()) == 0);
    EXPECT_EQ(out[raw.size()], 0xA5) << "wrote past the room";

    // The entry only returns 0 or -1, so the same payload is decoded again at the container level,
    // where the status and both end positions can be seen.
    const decode_result exact = decode_stream(xz, &out, static_cast<uint32_t>(raw.size()));
    EXPECT_EQ(exact.status, XZ_STATUS_DONE);
    EXPECT_EQ(exact.out_pos, raw.size());
    EXPECT_EQ(exact.in_pos, xz.size());
    // With an empty payload the size minus one would wrap round to 0xFFFFFFFF as a 32-bit room
    // instead of being one byte short.
    if (!raw.empty()) {
      const decode_result short_room =
          decode_stream(xz, &out, static_cast<uint32_t>(raw.size() - 1));
      // A failed single call reports the positions it was given, here 0 and 0, even though most of
      // the output may have been produced by then. The caller can't use them to tell how far
      // decoding got.
      EXPECT_EQ(short_room.status, XZ_STATUS_STALLED);
      EXPECT_EQ(short_room.out_pos, 0u);
      EXPECT_EQ(short_room.in_pos, 0u);
      EXPECT_EQ(short_room.live_after, 0);
    }
  }
}

TEST_F(stream_test, rejections_of_other_settings) {
  // A line holds a payload name and a status name without its prefix: a second field of
  // UNSUPPORTED is compared as XZ_STATUS_UNSUPPORTED.
  for (const std::string& line : payload_list("reject.list")) {
    std::istringstream fields(line);
    std::string name;
    std::string status;
    fields >> name >> status;
    SCOPED_TRACE(name);
    const bytes xz = payload(name + ".xz");
    bytes out;
    const decode_result r = decode_stream(xz, &out, 1 << 16);
    EXPECT_EQ(std::string(xz_status_name(r.status)), "XZ_STATUS_" + status);
    EXPECT_EQ(r.live_after, 0);
  }
}

// The edit is a std::function and not a function pointer because many of the lambdas capture
// offsets from the payload's layout.
struct damage_case {
  const char* name;
  std::function<void(bytes*)> damage;
  xz_status expected;
};

// Hand edits of a one-block payload with a CRC-32 check ("one": header, block, index, footer).
TEST_F(stream_test, damaged_fields_give_their_status) {
  const bytes original = payload("one.xz");
  // The offsets are taken once from the undamaged payload. They hold for every copy because the
  // edits overwrite bytes in place and never change the length.
  const stream_layout l = layout_of(original);
  const uint32_t bh = l.block_header;
  // The CRC-32 check is four bytes long and sits directly in front of the index.
  const uint32_t check = l.index - 4;
  // An edit without a reseal leaves a stale CRC and tests that CRC; an edit with one gets past it
  // and tests the field itself. Check ID 4 shows both: CORRUPT when not resealed, UNSUPPORTED when
  // resealed, so the CRC must be judged before the flags. The second case damages magic and CRC
  // together, and BAD_MAGIC has to win.
  const std::vector<damage_case> cases = {
      {"magic", [](bytes* x) { (*x)[0] ^= 1; }, XZ_STATUS_BAD_MAGIC},
      {"magic byte 5 and header CRC",
       [](bytes* x) {
         (*x)[5] = 1;
         (*x)[8] ^= 1;
       },
       XZ_STATUS_BAD_MAGIC},
      {"stream header CRC", [](bytes* x) { (*x)[9] ^= 0x80; }, XZ_STATUS_CORRUPT},
      {"header CRC before an unsupported check", [](bytes* x) { (*x)[7] = 4; }, XZ_STATUS_CORRUPT},
      {"stream flags byte 6",
       [](bytes* x) {
         (*x)[6] = 1;
         reseal_stream_header(x);
       },
       XZ_STATUS_UNSUPPORTED},
      {"check ID 4",
       [](bytes* x) {
         (*x)[7] = 4;
         reseal_stream_header(x);
       },
       XZ_STATUS_UNSUPPORTED},
      {"check ID 10",
       [](bytes* x) {
         (*x)[7] = 10;
         reseal_stream_header(x);
       },
       XZ_STATUS_UNSUPPORTED},
      {"check ID 16",
       [](bytes* x) {
         (*x)[7] = 16;
         // 16 is the first value that does not fit in the low four bits, so a decoder that masked
         // the byte would take it for ID 0.
         reseal_stream_header(x);
       },
       XZ_STATUS_UNSUPPORTED},
      {"block header CRC", [=](bytes* x) { (*x)[bh + l.block_header_size - 1] ^= 1; },
       XZ_STATUS_CORRUPT},
      {"block header padding",
       [=](bytes* x) {
         (*x)[bh + 6] = 1;
         // Offset 6 is the middle one of the three padding bytes at 5 to 7, so looking at only the
         // first or last of them would not be enough.
         reseal_block_header(x, bh);
       },
       XZ_STATUS_UNSUPPORTED},
      {"dictionary property 40",
       [=](bytes* x) {
         (*x)[bh + 4] = 40;
         // 40 is the highest dictionary property the format defines, so the expected status is
         // UNSUPPORTED and not CORRUPT.
         reseal_block_header(x, bh);
       },
       XZ_STATUS_UNSUPPORTED},
      {"block check", [=](bytes* x) { (*x)[check] ^= 1; }, XZ_STATUS_CORRUPT},
      {"block check last byte", [=](bytes* x) { (*x)[check + 3] ^= 0x40; }, XZ_STATUS_CORRUPT},
      {"index CRC", [=](bytes* x) { (*x)[l.index_crc + 2] ^= 1; }, XZ_STATUS_CORRUPT},
      {"index record count",
       [=](bytes* x) {
         (*x)[l.index + 1] = 2;
         // With the CRC valid again, only a comparison with the blocks really decoded, one here,
         // can expose the wrong count. The two size cases below work the same way.
         reseal_index(x);
       },
       XZ_STATUS_CORRUPT},
      {"index uncompressed size",
       [=](bytes* x) {
         (*x)[l.index + 3] = 2;
         reseal_index(x);
       },
       XZ_STATUS_CORRUPT},
      {"index unpadded size",
       [=](bytes* x) {
         (*x)[l.index + 2] += 4;
         reseal_index(x);
       },
       XZ_STATUS_CORRUPT},
      {"footer CRC", [=](bytes* x) { (*x)[l.footer] ^= 1; }, XZ_STATUS_CORRUPT},
      {"footer magic", [=](bytes* x) { (*x)[l.footer + 11] = 0; }, XZ_STATUS_CORRUPT},
      {"backward size",
       [=](bytes* x) {
         (*x)[l.footer + 4] += 1;
         // The field counts in units of four bytes, so adding 1 to its low byte claims an index
         // four bytes longer than the real one.
         reseal_footer(x);
       },
       XZ_STATUS_CORRUPT},
      {"footer check ID",
       [=](bytes* x) {
         (*x)[l.footer + 9] = 0;
         // ID 0, no check, is a value the decoder accepts in itself. It is wrong here only because
         // the stream header said CRC-32, so the two sets of flags must be compared.
         reseal_footer(x);
       },
       XZ_STATUS_CORRUPT},
      {"footer flags byte 8",
       [=](bytes* x) {
         (*x)[l.footer + 8] = 1;
         reseal_footer(x);
       },
       XZ_STATUS_CORRUPT},
  };
  for (const damage_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so damage never adds up from one case to the next.
    bytes xz = original;
    c.damage(&xz);
    bytes out;
    // 64 bytes are ample for this payload, so a failure can't come from a full room.
    const decode_result r = decode_stream(xz, &out, 64);
    EXPECT_EQ(r.status, c.expected);
    EXPECT_EQ(r.in_pos, 0u);
    EXPECT_EQ(r.out_pos, 0u);
    EXPECT_EQ(r.live_after, 0);
  }
  // A stream with no blocks: its index is 00 00 and two bytes of padding.
  bytes empty = payload("empty.xz");
  bytes out;
  // The intact stream must first decode, even into a room of 0 bytes. Otherwise the CORRUPT below
  // could have some other cause than the padding byte.
  ASSERT_EQ(decode_stream(empty, &out, 0).status, XZ_STATUS_DONE);
  const uint32_t index = layout_of(empty).index;
  empty[index + 3] = 1;
  reseal_index(&empty);
  EXPECT_EQ(decode_stream(empty, &out, 0).status, XZ_STATUS_CORRUPT);
}

// The block header of "one" is 12 bytes: size, flags, LZMA2 filter flags, padding, CRC-32.
// Each case replaces its eight bytes before the CRC-32 (or the whole header when its size
// byte changes).
TEST_F(stream_test, block_header_variants) {
  const bytes original = payload("one.xz");
  // Size byte 0x02 stands for (2 + 1) * 4 = 12 bytes. The splice below relies on it: the header
  // runs from offset 12 to 23 and the rest of the stream starts at 24.
  ASSERT_EQ(original[12], 0x02);
  // Reusing the payload's own dictionary property keeps that byte valid, so each case is refused
  // for the field it names.
  const uint8_t property = original[12 + 4];
  struct header_case {
    const char* name;
    std::vector<uint8_t> header;  // without its CRC-32
    xz_status expected;
  };
  // The size byte must match the bytes listed: 0x02 means 12 bytes, eight here and four of CRC;
  // 0x01 means (1 + 1) * 4 = 8, four here and four of CRC. The low two flag bits hold the filter
  // count less one, while 0x40 and 0x80 announce the size fields. So 01 40 7F 21 gives a
  // compressed size of 0x7F and a filter ID, and then the header is used up.
  const std::vector<header_case> cases = {
      {"three filters", {0x02, 0x02, 0x21, 0x01, property, 0, 0, 0}, XZ_STATUS_UNSUPPORTED},
      {"reserved flag", {0x02, 0x20, 0x21, 0x01, property, 0, 0, 0}, XZ_STATUS_UNSUPPORTED},
      {"x86 in front", {0x02, 0x01, 0x04, 0x00, 0x21, 0x01, property, 0}, XZ_STATUS_UNSUPPORTED},
      {"branch filter with properties",
       {0x02, 0x01, 0x07, 0x01, 0x21, 0x01, property, 0},
       XZ_STATUS_UNSUPPORTED},
      {"LZMA2 with two property bytes",
       {0x02, 0x00, 0x21, 0x02, property, 0, 0, 0},
       XZ_STATUS_UNSUPPORTED},
      {"delta alone", {0x02, 0x00, 0x03, 0x01, 0x00, 0, 0, 0}, XZ_STATUS_UNSUPPORTED},
      {"too short for the branch filter", {0x01, 0xC1, 0x01, 0x01}, XZ_STATUS_UNSUPPORTED},
      {"too short for LZMA2", {0x01, 0x01, 0x07, 0x00}, XZ_STATUS_CORRUPT},
      {"no room for the property", {0x01, 0x40, 0x7F, 0x21}, XZ_STATUS_CORRUPT},
      {"size integer running into the CRC", {0x01, 0x40, 0x80, 0x80}, XZ_STATUS_CORRUPT},
      {"size integer ending in 0x00",
       {0x02, 0x40, 0x80, 0x00, 0x21, 0x01, property, 0},
       XZ_STATUS_CORRUPT},
      // The same header size, so the index still agrees: a one-byte block through the filter.
      {"branch filter in front", {0x02, 0x01, 0x07, 0x00, 0x21, 0x01, property, 0}, XZ_STATUS_DONE},
  };
  for (const header_case& c : cases) {
    SCOPED_TRACE(c.name);
    bytes xz(original.begin(), original.begin() + 12);
    xz.insert(xz.end(), c.header.begin(), c.header.end());
    // Four placeholder bytes make room for the CRC-32, which the reseal then fills in.
    xz.insert(xz.end(), 4, 0);
    reseal_block_header(&xz, 12);
    xz.insert(xz.end(), original.begin() + 24, original.end());
    bytes out;
    const decode_result r = decode_stream(xz, &out, 64);
    EXPECT_EQ(r.status, c.expected);
    EXPECT_EQ(r.live_after, 0);
  }
}

// Sizes in block headers, as written by the multi-threaded encoder: the first block header of
// "blocks_sized" is 03 C0, compressed size (2 bytes), uncompressed size 30001 (3 bytes).
TEST_F(stream_test, declared_sizes_must_match) {
  const bytes original = payload("blocks_sized.xz");
  const uint32_t raw_size = static_cast<uint32_t>(payload("blocks_sized.raw").size());
  // 0xC0 says that both sizes are present, which fixes the offsets used below: compressed size at
  // 14 and 15, uncompressed size from 16.
  ASSERT_EQ(original[13], 0xC0);
  struct size_case {
    const char* name;
    uint32_t offset;
    int delta;
  };
  // The delta goes to the low byte of the integer. 30001 is stored as B1 EA 01, so -1 gives B0 EA
  // 01, or 30000, and +1 gives 30002, with the continuation bit untouched.
  const std::vector<size_case> cases = {
      {"uncompressed smaller", 16, -1},
      {"uncompressed larger", 16, +1},
      {"compressed smaller", 14, -1},
      {"compressed larger", 14, +1},
  };
  for (const size_case& c : cases) {
    SCOPED_TRACE(c.name);
    bytes xz = original;
    xz[c.offset] = static_cast<uint8_t>(xz[c.offset] + c.delta);
    // Without a new CRC the header would be refused as corrupt before the sizes were ever
    // compared, and the test would pass for the wrong reason.
    reseal_block_header(&xz, 12);
    bytes out;
    EXPECT_EQ(decode_stream(xz, &out, raw_size).status, XZ_STATUS_CORRUPT);
  }
}

// A stream cut anywhere fails as corrupt with the window's positions as they were passed in.
TEST_F(stream_test, cut_streams_are_corrupt) {
  for (const char* name : {"seeds/text_blocks.xz", "seeds/arm_none.xz", "one.xz", "empty.xz"}) {
    SCOPED_TRACE(name);
    const bytes xz = payload(name);
    // Five filler bytes precede the stream. A decoder that began at 0 instead of the given
    // position would meet 0xEE where the magic belongs.
    bytes in(5, 0xEE);
    in.insert(in.end(), xz.begin(), xz.end());
    bytes out(8192, 0);
    for (uint32_t cut = 0; cut < xz.size(); ++cut) {
      // The sizes are end positions counted from the buffer's start, not lengths, hence 5 + cut. A
      // cut of 0 makes the input window empty.
      const decode_result r =
          decode_stream(in.data(), 5 + cut, out.data(), static_cast<uint32_t>(out.size()), 5, 3);
      ASSERT_EQ(r.status, XZ_STATUS_CORRUPT) << "cut at " << cut;
      ASSERT_EQ(r.in_pos, 5u);
      ASSERT_EQ(r.out_pos, 3u);
      ASSERT_EQ(r.live_after, 0);
    }
    // The uncut stream is the control: it proves that the buffers and start positions are good and
    // that only the cut caused the failures above.
    const decode_result whole = decode_stream(in.data(), static_cast<uint32_t>(in.size()),
                                              out.data(), static_cast<uint32_t>(out.size()), 5, 3);
    EXPECT_EQ(whole.status, XZ_STATUS_DONE);
    EXPECT_EQ(whole.in_pos, in.size());
  }
}

// Decoding starts at the window's positions and stops at the footer.
TEST_F(stream_test, window_positions_and_trailing_bytes) {
  const bytes raw = payload("arm_filter_odd.raw");
  // The start positions 9 and 7 are not multiples of four, so padding and filter alignment must be
  // counted from the stream's own fields, not from the buffer.
  bytes in(9, 0x11);
  const bytes xz = payload("arm_filter_odd.xz");
  in.insert(in.end(), xz.begin(), xz.end());
  // These four bytes lie inside the window but after the footer. The input position must stop in
  // front of them.
  in.insert(in.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  bytes out(raw.size() + 7, 0x5C);
  const decode_result r = decode_stream(in.data(), static_cast<uint32_t>(in.size()), out.data(),
                                        static_cast<uint32_t>(out.size()), 9, 7);
  ASSERT_EQ(r.status, XZ_STATUS_DONE);
  EXPECT_EQ(r.in_pos, 9 + xz.size());
  EXPECT_EQ(r.out_pos, 7 + raw.size());
  EXPECT_EQ(bytes(out.begin(), out.begin() + 7), bytes(7, 0x5C));
  EXPECT_TRUE(memcmp(out.data() + 7, raw.data(), raw.size()) == 0);
}

TEST_F(stream_test, multibyte_integers) {
  xz_stream_state* s = xz_stream_new(XZ_MODE_SINGLE_CALL, 0);
  ASSERT_NE(s, nullptr);
  struct integer_case {
    std::vector<uint8_t> encoded;
    xz_status expected;
    uint64_t value;
  };
  // Each byte carries seven bits, lowest first, and its top bit says that more follow: 80 01 is 0
  // + (1 << 7) = 0x80. Nine bytes give 63 bits, the largest value allowed, and a tenth is refused.
  // 80 00 is refused because its last byte adds nothing. The value is compared only for DONE.
  const std::vector<integer_case> cases = {
      {{0x00}, XZ_STATUS_DONE, 0},
      {{0x7F}, XZ_STATUS_DONE, 0x7F},
      {{0x80, 0x01}, XZ_STATUS_DONE, 0x80},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, XZ_STATUS_DONE, 0x7FFFFFFFFFFFFFFF},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x01}, XZ_STATUS_CORRUPT, 0},
      {{0x80, 0x00}, XZ_STATUS_CORRUPT, 0},
      {{0x81, 0x80}, XZ_STATUS_CONTINUE, 0},
  };
  for (const integer_case& c : cases) {
    // The reader keeps its progress in the state so that it can resume. A case that breaks off
    // midway would otherwise leak its shift into the next integer.
    s->bit_position = 0;
    uint32_t at = 0;
    const xz_status r = xz_read_multibyte_integer(s, c.encoded.data(), &at,
                                                  static_cast<uint32_t>(c.encoded.size()));
    EXPECT_EQ(r, c.expected);
    if (r == XZ_STATUS_DONE) {
      EXPECT_EQ(s->multibyte_value, c.value);
      EXPECT_EQ(at, c.encoded.size());
    }
  }
  // Resumed across calls, one byte at a time.
  const uint8_t encoded[] = {0xB9, 0x8A, 0x03};
  s->bit_position = 0;
  uint32_t at = 0;
  EXPECT_EQ(xz_read_multibyte_integer(s, encoded, &at, 1), XZ_STATUS_CONTINUE);
  EXPECT_EQ(xz_read_multibyte_integer(s, encoded, &at, 2), XZ_STATUS_CONTINUE);
  EXPECT_EQ(xz_read_multibyte_integer(s, encoded, &at, 3), XZ_STATUS_DONE);
  // 0x39 + 0x0A * 128 + 0x03 * 16384 = 57 + 1280 + 49152 = 50489.
  EXPECT_EQ(s->multibyte_value, 0x39u | (0x0Au << 7) | (0x03u << 14));
  xz_stream_release(s);
}

// The other creation modes, fed through small windows: every layer resumes where it stopped.
TEST_F(stream_test, multi_call_windows) {
  struct window_case {
    const char* name;
    xz_decode_mode mode;
    uint32_t in_step;
    uint32_t out_step;
  };
  const std::vector<window_case> cases = {
      {"dict_4KiB", XZ_MODE_FIXED_DICTIONARY, 1, 1},
      {"dict_4KiB", XZ_MODE_GROWING_DICTIONARY, 7, 13},
      {"arm_filter_dict4k", XZ_MODE_FIXED_DICTIONARY, 3, 1},
      {"arm_filter_dict4k", XZ_MODE_GROWING_DICTIONARY, 100, 5},
      {"arm_filter_dict4k", XZ_MODE_FIXED_DICTIONARY, 5000, 17},
      {"check_none_4k", XZ_MODE_GROWING_DICTIONARY, 64, 4096},
  };
  for (const window_case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(c.in_step) + " out " +
                 std::to_string(c.out_step));
    const bytes raw = payload(std::string(c.name) + ".raw");
    const bytes xz = payload(std::string(c.name) + ".xz");
    crc32_build_table();
    xz_stream_state* s = xz_stream_new(c.mode, 4096);
    ASSERT_NE(s, nullptr);
    // The 64 spare bytes let surplus output show up as a wrong end position instead of being
    // hidden by a full buffer.
    bytes out(raw.size() + 64, 0);
    xz_io_buffers b{xz.data(), 0, 0, out.data(), 0, 0};
    xz_status status = XZ_STATUS_CONTINUE;
    // The cap ends the loop if the decoder keeps asking for more without progress; the status is
    // then still CONTINUE and the check for DONE fails.
    for (uint32_t calls = 0; status == XZ_STATUS_CONTINUE && calls < 10000000; ++calls) {
      // Each window starts at the position the decoder reached, so bytes it left unread are
      // offered again. With a step of 7 the input end goes from 7 to 14 only if all seven bytes
      // were taken. The minimum stops it at the payload's end.
      b.in_size = std::min<uint32_t>(b.in_pos + c.in_step, static_cast<uint32_t>(xz.size()));
      b.out_size = std::min<uint32_t>(b.out_pos + c.out_step, static_cast<uint32_t>(out.size()));
      status = xz_stream_decode(s, &b);
    }
    xz_stream_release(s);
    EXPECT_EQ(status, XZ_STATUS_DONE);
    EXPECT_EQ(b.out_pos, raw.size());
    EXPECT_TRUE(memcmp(out.data(), raw.data(), raw.size()) == 0);
  }
  // A block whose dictionary exceeds the creation maximum.
  const bytes big = payload("dict_64KiB.xz");
  xz_stream_state* s = xz_stream_new(XZ_MODE_GROWING_DICTIONARY, 4096);
  ASSERT_NE(s, nullptr);
  bytes out(1024);
  xz_io_buffers b{big.data(), 0, static_cast<uint32_t>(big.size()), out.data(), 0, 1024};
  // Creation succeeds and the refusal comes from decoding, because the dictionary size is known
  // only once the block header has been read.
  EXPECT_EQ(xz_stream_decode(s, &b), XZ_STATUS_DICT_TOO_LARGE);
  xz_stream_release(s);
}

// The entry: one message per failure, through the callback, after the arena is empty again.
int32_t live_when_called;
// The count is sampled inside the callback. Read after the entry returned, it could not tell
// whether the arena was emptied before or after the message.
void record_with_arena(const char* message) {
  messages.emplace_back(message);
  live_when_called = arena_live_count;
}

TEST_F(stream_test, entry_messages) {
  const bytes good = payload("one.xz");
  bytes bad_magic = good;
  bad_magic[0] = 0;
  const bytes unsupported = payload("check_crc64.xz");
  const bytes cut(good.begin(), good.end() - 1);
  struct entry_case {
    const char* name;
    const bytes* in;
    uint32_t room;
    const char* message;
  };
  const std::vector<entry_case> cases = {
      {"wrong magic", &bad_magic, 16, magic_message},
      {"unsupported", &unsupported, 1 << 14, unsupported_message},
      {"cut", &cut, 16, corrupt_message},
      {"no room", &good, 0, corrupt_message},
  };
  for (const entry_case& c : cases) {
    SCOPED_TRACE(c.name);
    messages.clear();
    // -1 can't be mistaken for an empty arena, so a callback that never ran does not pass the
    // check for 0.
    live_when_called = -1;
    // The extra byte gives the entry a real buffer even in the case with a room of 0.
    bytes out(c.room + 1);
    EXPECT_EQ(xz_decompress_image(c.in->data(), static_cast<uint32_t>(c.in->size()), out.data(),
                                  c.room, record_with_arena),
              -1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], c.message);
    EXPECT_EQ(live_when_called, 0);
  }
  // An arena too small for the decoder's records.
  use_arena(16 * 1024);
  messages.clear();
  bytes out(16);
  EXPECT_EQ(xz_decompress_image(good.data(), static_cast<uint32_t>(good.size()), out.data(), 16,
                                record_message),
            -1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "XZ decompressor ran out of memory");
}

TEST_F(stream_test, status_messages) {
  EXPECT_EQ(xz_status_message(XZ_STATUS_DONE), nullptr);
  EXPECT_STREQ(xz_status_message(XZ_STATUS_NO_MEMORY), "XZ decompressor ran out of memory");
  EXPECT_STREQ(xz_status_message(XZ_STATUS_BAD_MAGIC), magic_message);
  EXPECT_STREQ(xz_status_message(XZ_STATUS_UNSUPPORTED), unsupported_message);
  EXPECT_STREQ(xz_status_message(XZ_STATUS_CORRUPT), corrupt_message);
  // A stall shares the text for corrupt data, which is why the "no room" case of the entry expects
  // that message.
  EXPECT_STREQ(xz_status_message(XZ_STATUS_STALLED), corrupt_message);
  // Statuses without a text of their own, including values far outside the enumeration, must fall
  // to the default message rather than index past a table.
  for (int32_t other : {0, 2, 4, 9, -1, 1000}) {
    EXPECT_STREQ(xz_status_message(static_cast<xz_status>(other)), "Bug in the XZ decompressor");
  }
}

}  // namespace
