// The .xz container: stream header, blocks, index and stream footer, with every header,
// size, padding, check and CRC-32 verified, the block data handed to the filter chain.
#pragma once

#include <stdint.h>

#include "decompress/xz/bcj_arm.h"
#include "decompress/xz/lzma2.h"
#include "decompress/xz/xz_types.h"

// Steps of the stream decoder.
enum xz_stream_step : uint32_t {
  STREAM_HEADER = 0,
  BLOCK_START = 1,
  BLOCK_HEADER = 2,
  BLOCK_DATA = 3,
  BLOCK_PADDING = 4,
  BLOCK_CHECK = 5,
  INDEX_FIELDS = 6,
  INDEX_PADDING = 7,
  INDEX_CRC32 = 8,
  STREAM_FOOTER = 9,
};

// Next field of an index.
enum xz_index_field : uint32_t {
  FIELD_RECORD_COUNT = 0,
  FIELD_UNPADDED_SIZE = 1,
  FIELD_UNCOMPRESSED_SIZE = 2,
};

constexpr uint32_t xz_check_none = 0;
constexpr uint32_t xz_check_crc32 = 1;
constexpr uint32_t xz_stream_header_size = 12;
constexpr uint32_t xz_block_header_size_max = (255 + 1) * 4;

// Kept once for the decoded blocks and once for the index records; the two must match.
struct xz_block_record {
  uint64_t unpadded_sum;
  uint64_t uncompressed_sum;
  uint32_t chain_crc;
};

struct xz_stream_state {
  uint32_t step;
  uint32_t bit_position;
  uint64_t multibyte_value;
  uint32_t in_start;
  uint32_t out_start;
  uint32_t running_crc;
  uint32_t check_type;
  xz_decode_mode mode;
  uint8_t no_progress_seen;
  uint64_t declared_compressed;
  uint64_t declared_uncompressed;
  uint32_t block_header_size;
  uint64_t block_compressed;
  uint64_t block_uncompressed;
  uint64_t block_count;
  xz_block_record blocks;
  uint32_t index_field;
  uint64_t index_size;
  uint64_t index_records_left;
  xz_block_record index_records;
  uint32_t staging_held;
  uint32_t staging_wanted;
  uint8_t staging[xz_block_header_size_max];
  lzma2_decoder_state* lzma2;
  bcj_filter_state* bcj;
  uint8_t bcj_active;
};

// A new decoder (stream state, branch filter and LZMA2 state from the arena), or null.
xz_stream_state* xz_stream_new(xz_decode_mode mode, uint32_t dictionary_max);

// Back to the start of a stream.
void xz_stream_reset(xz_stream_state* s);

// Decodes through the window. In single-call mode every call decodes one whole stream from its
// start: XZ_STATUS_DONE with out_pos the decoded length, or an error with both positions as
// they were passed in.
xz_status xz_stream_decode(xz_stream_state* s, xz_io_buffers* b);

// Hands the decoder's records back to the arena; null does nothing.
void xz_stream_release(xz_stream_state* s);

// One multibyte integer from `buffer` at *position (never at or past `size`) into
// multibyte_value; resumable across calls.
xz_status xz_read_multibyte_integer(xz_stream_state* s, const uint8_t* buffer, uint32_t* position,
                                    uint32_t size);

// Copies input into staging until staging_wanted bytes are held; true once they are.
bool xz_fill_header_buffer(xz_stream_state* s, xz_io_buffers* b);
