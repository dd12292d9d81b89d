// The state that the LZMA2 chunk decoder and the LZMA decoder share: range decoder, dictionary,
// chunk, model and input lookahead. LZMA2 owns it; the LZMA decoder works on its fields.
#pragma once

#include <stdint.h>

#include "decompress/xz/lzma_model.h"
#include "decompress/xz/xz_types.h"

// Chunk steps.
enum lzma2_step : uint32_t {
  CHUNK_CONTROL = 0,
  CHUNK_UNPACKED_MID = 1,
  CHUNK_UNPACKED_LOW = 2,
  CHUNK_PACKED_HIGH = 3,
  CHUNK_PACKED_LOW = 4,
  CHUNK_PROPERTIES = 5,
  CHUNK_RANGE_START = 6,
  CHUNK_LZMA = 7,
  CHUNK_STORED = 8,
};

// One symbol reads at most 20 bytes and the closing normalisation one more: a decoding pass
// may start a symbol only while this many bytes lie at or after its read position.
constexpr uint32_t lzma_symbol_read_max = 21;
constexpr uint32_t lzma2_lookahead_fill = 2 * lzma_symbol_read_max;
constexpr uint32_t lzma2_lookahead_room = lzma2_lookahead_fill + lzma_symbol_read_max;

struct lzma2_decoder_state {
  // Range decoder.
  uint32_t range;
  uint32_t code;
  uint32_t start_bytes_left;
  const uint8_t* source;
  uint32_t source_pos;
  uint32_t source_limit;

  // Dictionary (the output itself in single-call mode).
  uint8_t* buffer;
  uint32_t flush_pos;
  uint32_t pos;
  uint32_t filled;
  uint32_t limit;
  uint32_t end;
  uint32_t size;
  uint32_t size_max;
  uint32_t allocated;
  xz_decode_mode mode;

  // Chunk.
  uint32_t step;
  uint32_t step_after_sizes;
  uint32_t unpacked_left;
  uint32_t packed_left;
  uint8_t dictionary_reset_needed;
  uint8_t properties_needed;

  // LZMA.
  uint32_t rep0;
  uint32_t rep1;
  uint32_t rep2;
  uint32_t rep3;
  uint32_t state;
  uint32_t pending_length;
  uint32_t literal_context_bits;
  uint32_t literal_position_mask;
  uint32_t position_mask;
  uint16_t probabilities[lzma_probability_count];

  // Lookahead.
  uint32_t lookahead_size;
  uint8_t lookahead[lzma2_lookahead_room];
};

static_assert(lzma2_lookahead_room == 63, "lookahead holds 42 bytes and 21 zero bytes behind");
