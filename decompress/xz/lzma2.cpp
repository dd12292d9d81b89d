/*
 * Unpacks a series of LZMA2 chunks as a state machine that pauses where input or output runs out
 * and resumes on the next call. A state is created, then given a dictionary size, which also
 * readies it for the first control byte, and then fed buffers until the end marker or an error.
 * Each control byte picks the path: size bytes, then optional properties and the range decoder's
 * start bytes before compressed data, or a plain copy for stored data. Both kinds of chunk write
 * into the same dictionary, so later matches can reach back into either.
 */
#include "decompress/xz/lzma2.h"

#include "decompress/xz/lzma.h"
#include "include/arena.h"

namespace {

// 39 gives 3 << 30, which fits 32 bits; 40 would give 2 << 31, which wraps to 0.
constexpr uint32_t dictionary_property_max = 39;
constexpr uint32_t properties_byte_max = 224;
// The literal coder index is below 2 to the power lc + lp, so this bound keeps it below 16.
constexpr uint32_t literal_bits_max = 4;
constexpr uint32_t range_start_bytes = 5;

// The smallest input from which the LZMA decoder reads in place; below it the bytes pass
// through the lookahead.
constexpr uint32_t direct_input_min = lzma_symbol_read_max;

// Also runs after each finished LZMA chunk, so that a following chunk which keeps its
// probabilities still reads five start bytes of its own.
void range_decoder_reset(lzma2_decoder_state* s) {
  s->range = 0xFFFFFFFF;
  s->code = 0;
  s->start_bytes_left = range_start_bytes;
}

void lzma_state_reset(lzma2_decoder_state* s) {
  s->state = 0;
  s->rep0 = 0;
  s->rep1 = 0;
  s->rep2 = 0;
  s->rep3 = 0;
  s->pending_length = 0;
  for (uint32_t i = 0; i < lzma_probability_count; ++i) {
    s->probabilities[i] = 1024;
  }
  range_decoder_reset(s);
}

// Forgets all history: with pos and filled at 0, a match is refused until new bytes are written.
// In single-call mode the dictionary begins at the current output position, and buffer and end are
// set nowhere else, so the first chunk must come through here.
void dictionary_reset(lzma2_decoder_state* s, const xz_io_buffers* b) {
  s->dictionary_reset_needed = false;
  s->properties_needed = true;
  if (s->mode == XZ_MODE_SINGLE_CALL) {
    s->buffer = b->out + b->out_pos;
    s->end = b->out_size - b->out_pos;
  }
  s->flush_pos = 0;
  s->pos = 0;
  s->limit = 0;
  s->filled = 0;
}

// Hands the bytes decoded since the last flush to the output. Single-call mode copies nothing:
// they already lie there.
void dictionary_flush(lzma2_decoder_state* s, xz_io_buffers* b) {
  // limit is at most end, so the new bytes form one contiguous run. pos wraps only after they are
  // copied, and flush_pos must take the wrapped value, or the next subtraction would underflow.
  const uint32_t produced = s->pos - s->flush_pos;
  if (s->mode != XZ_MODE_SINGLE_CALL) {
    xz_copy_bytes(b->out + b->out_pos, s->buffer + s->flush_pos, produced);
    if (s->pos == s->end) {
      s->pos = 0;
    }
  }
  s->flush_pos = s->pos;
  b->out_pos += produced;
  s->unpacked_left -= produced;
}

// Step 0: the control byte is consumed before any test.
xz_status chunk_control(lzma2_decoder_state* s, xz_io_buffers* b) {
  // 0x00 ends the data, 0x01 and 0x02 start stored chunks, and 0x80 upward starts LZMA chunks:
  // from 0xA0 the state is reset, from 0xC0 new properties follow as well, from 0xE0 the
  // dictionary is reset too. The dictionary reset comes first because it sets properties_needed,
  // so after 0x01 the next LZMA chunk must be 0xC0 or above.
  const uint8_t c = b->in[b->in_pos++];
  if (c == 0x00) {
    return XZ_STATUS_DONE;
  }
  if (c == 0x01 || c >= 0xE0) {
    dictionary_reset(s, b);
  } else if (s->dictionary_reset_needed) {
    return XZ_STATUS_CORRUPT;
  }
  if (c >= 0x80) {
    // These are bits 16 to 20 of the size less one: control 0x81 followed by 0x00 0x00 gives 65536
    // + 0 + 1 = 65537 bytes.
    s->unpacked_left = static_cast<uint32_t>(c & 0x1F) << 16;
    s->step = CHUNK_UNPACKED_MID;
    if (c >= 0xC0) {
      s->properties_needed = false;
      s->step_after_sizes = CHUNK_PROPERTIES;
    } else if (s->properties_needed) {
      return XZ_STATUS_CORRUPT;
    } else {
      s->step_after_sizes = CHUNK_RANGE_START;
      if (c >= 0xA0) {
        lzma_state_reset(s);
      }
    }
    return XZ_STATUS_GO_ON;
  }
  if (c > 0x02) {
    return XZ_STATUS_CORRUPT;
  }
  // A stored chunk has a single size, kept in packed_left; unpacked_left plays no part in it.
  s->step = CHUNK_PACKED_HIGH;
  s->step_after_sizes = CHUNK_STORED;
  return XZ_STATUS_GO_ON;
}

xz_status chunk_properties(lzma2_decoder_state* s, uint8_t p) {
  if (p > properties_byte_max) {
    return XZ_STATUS_CORRUPT;
  }
  // The byte packs (pb * 5 + lp) * 9 + lc. For example, 93 gives pb 2, lp 0 and lc 3, hence a
  // position mask of 3 and a literal position mask of 0.
  const uint32_t pb = p / 45;
  const uint32_t lp = (p % 45) / 9;
  const uint32_t lc = p % 9;
  if (lc + lp > literal_bits_max) {
    return XZ_STATUS_CORRUPT;
  }
  s->position_mask = (1u << pb) - 1;
  s->literal_position_mask = (1u << lp) - 1;
  s->literal_context_bits = lc;
  lzma_state_reset(s);
  s->step = CHUNK_RANGE_START;
  return XZ_STATUS_GO_ON;
}

// Step 6: the five start bytes; the first one falls out of code unexamined.
xz_status chunk_range_start(lzma2_decoder_state* s, xz_io_buffers* b) {
  if (s->packed_left < range_start_bytes) {
    return XZ_STATUS_CORRUPT;
  }
  // start_bytes_left and code survive a pause, so the bytes may arrive over several calls.
  // packed_left drops only after the fifth, which keeps the size test above valid on each
  // re-entry.
  while (s->start_bytes_left > 0) {
    if (b->in_pos == b->in_size) {
      return XZ_STATUS_CONTINUE;
    }
    s->code = (s->code << 8) + b->in[b->in_pos++];
    s->start_bytes_left -= 1;
  }
  s->packed_left -= range_start_bytes;
  s->step = CHUNK_LZMA;
  return XZ_STATUS_GO_ON;
}

// decoded means the lookahead is empty and decoding may go on in the input; deferred means it may
// still hold bytes that come before the input, so the input must not be read in place yet.
enum class staged_result { decoded, deferred, corrupt };

// Decodes from the lookahead, topped up from the input: used for the last bytes of an input
// window and for a chunk whose end is in sight, where reads past source_limit must find bytes.
staged_result lzma_decode_staged(lzma2_decoder_state* s, xz_io_buffers* b) {
  const uint32_t held = s->lookahead_size;
  const uint32_t t =
      min_u32(min_u32(lzma2_lookahead_fill - held, b->in_size - b->in_pos), s->packed_left - held);
  xz_copy_bytes(s->lookahead + held, b->in + b->in_pos, t);
  const uint32_t staged = held + t;
  // The whole rest of the chunk is staged, so symbols may start right up to its end; the zero fill
  // gives reads beyond it defined bytes, and source_pos above staged then exposes an overrun.
  if (staged == s->packed_left) {
    xz_fill_bytes(s->lookahead + staged, 0, lzma2_lookahead_room - staged);
    s->source_limit = staged;
  } else if (staged < direct_input_min) {
    s->lookahead_size = staged;
    b->in_pos += t;
    return staged_result::deferred;
  } else {
    // A symbol that starts at or below this limit has direct_input_min staged bytes ahead of it,
    // as many as one symbol can read.
    s->source_limit = staged - direct_input_min;
  }
  s->source = s->lookahead;
  s->source_pos = 0;
  if (!lzma_decode_symbols(s) || s->source_pos > staged) {
    return staged_result::corrupt;
  }
  s->packed_left -= s->source_pos;
  if (s->source_pos < held) {
    // The appended bytes were not reached: they stay in the input and are taken again.
    xz_move_bytes(s->lookahead, s->lookahead + s->source_pos, held - s->source_pos);
    s->lookahead_size = held - s->source_pos;
    return staged_result::deferred;
  }
  // All held bytes are used, so only the part taken from the newly appended ones counts as input
  // consumed.
  b->in_pos += s->source_pos - held;
  s->lookahead_size = 0;
  return staged_result::decoded;
}

// Decodes in place from the input, which holds at least direct_input_min bytes.
bool lzma_decode_direct(lzma2_decoder_state* s, xz_io_buffers* b) {
  const uint32_t available = b->in_size - b->in_pos;
  s->source = b->in;
  s->source_pos = b->in_pos;
  // When the input extends far enough past the chunk, symbols may start up to the chunk's end;
  // otherwise they must start early enough to stay inside the input. Reading beyond the chunk is
  // caught afterwards by comparing consumed with packed_left.
  s->source_limit = available >= s->packed_left + direct_input_min ? b->in_pos + s->packed_left
                                                                   : b->in_size - direct_input_min;
  if (!lzma_decode_symbols(s)) {
    return false;
  }
  const uint32_t consumed = s->source_pos - b->in_pos;
  if (consumed > s->packed_left) {
    return false;
  }
  s->packed_left -= consumed;
  b->in_pos = s->source_pos;
  return true;
}

// One decoding pass of step 7.
xz_status chunk_lzma_pass(lzma2_decoder_state* s, xz_io_buffers* b) {
  const uint32_t room = min_u32(b->out_size - b->out_pos, s->unpacked_left);
  // Stops at the dictionary's end even if more output fits. With end 65536, pos 65000 and room
  // 1000, this pass yields 536 bytes, and the next continues from position 0.
  s->limit = room < s->end - s->pos ? s->pos + room : s->end;

  bool decode_more = true;
  // With packed_left at 0, symbols or the rest of a match may still be due from what the range
  // decoder already holds. Staging then supplies zeros instead of the next chunk's bytes.
  if (s->lookahead_size > 0 || s->packed_left == 0) {
    const staged_result r = lzma_decode_staged(s, b);
    if (r == staged_result::corrupt) {
      return XZ_STATUS_CORRUPT;
    }
    decode_more = r == staged_result::decoded;
  }
  if (decode_more) {
    if (b->in_size - b->in_pos >= direct_input_min && !lzma_decode_direct(s, b)) {
      return XZ_STATUS_CORRUPT;
    }
    // The lookahead is empty here. A tail too short for in-place decoding moves into it, capped by
    // packed_left so that the next chunk's bytes stay in the input.
    if (b->in_size - b->in_pos < direct_input_min) {
      const uint32_t n = min_u32(b->in_size - b->in_pos, s->packed_left);
      xz_copy_bytes(s->lookahead, b->in + b->in_pos, n);
      s->lookahead_size = n;
      b->in_pos += n;
    }
  }
  dictionary_flush(s, b);

  if (s->unpacked_left == 0) {
    // A chunk must end exactly: no packed bytes over, no match cut short, and a range decoder
    // whose code has come down to 0.
    if (s->packed_left != 0 || s->pending_length != 0 || s->code != 0) {
      return XZ_STATUS_CORRUPT;
    }
    s->step = CHUNK_CONTROL;
    range_decoder_reset(s);
    return XZ_STATUS_GO_ON;
  }
  if (b->out_pos == b->out_size) {
    return XZ_STATUS_CONTINUE;
  }
  if (b->in_pos == b->in_size && s->lookahead_size < s->packed_left) {
    return XZ_STATUS_CONTINUE;
  }
  // Another pass; with the input used up it decodes the staged rest of the chunk.
  return XZ_STATUS_GO_ON;
}

// Step 8.
xz_status chunk_stored(lzma2_decoder_state* s, xz_io_buffers* b) {
  while (s->packed_left > 0) {
    if (b->out_pos >= b->out_size || b->in_pos == b->in_size) {
      return XZ_STATUS_CONTINUE;
    }
    const uint32_t n = min_u32(min_u32(s->end - s->pos, b->out_size - b->out_pos),
                               min_u32(s->packed_left, b->in_size - b->in_pos));
    s->packed_left -= n;
    // In single-call mode this move already delivers the output, since the dictionary is the
    // output; the other modes need the second copy below.
    xz_move_bytes(s->buffer + s->pos, b->in + b->in_pos, n);
    if (s->mode != XZ_MODE_SINGLE_CALL) {
      xz_copy_bytes(b->out + b->out_pos, b->in + b->in_pos, n);
    }
    s->pos += n;
    if (s->filled < s->pos) {
      s->filled = s->pos;
    }
    if (s->mode != XZ_MODE_SINGLE_CALL && s->pos == s->end) {
      s->pos = 0;
    }
    // These bytes are already delivered, so flush_pos follows pos; otherwise the next LZMA pass
    // would hand them out again and subtract them from its own unpacked_left.
    s->flush_pos = s->pos;
    b->out_pos += n;
    b->in_pos += n;
  }
  s->step = CHUNK_CONTROL;
  return XZ_STATUS_GO_ON;
}

// The current step. Steps 0-5 find at least one input byte at in_pos.
xz_status chunk_step(lzma2_decoder_state* s, xz_io_buffers* b) {
  switch (s->step) {
    case CHUNK_CONTROL: return chunk_control(s, b);
    case CHUNK_UNPACKED_MID:
      s->unpacked_left += static_cast<uint32_t>(b->in[b->in_pos++]) << 8;
      s->step = CHUNK_UNPACKED_LOW;
      return XZ_STATUS_GO_ON;
    case CHUNK_UNPACKED_LOW:
      s->unpacked_left += static_cast<uint32_t>(b->in[b->in_pos++]) + 1;
      s->step = CHUNK_PACKED_HIGH;
      return XZ_STATUS_GO_ON;
    case CHUNK_PACKED_HIGH:
      s->packed_left = static_cast<uint32_t>(b->in[b->in_pos++]) << 8;
      s->step = CHUNK_PACKED_LOW;
      return XZ_STATUS_GO_ON;
    case CHUNK_PACKED_LOW:
      s->packed_left += static_cast<uint32_t>(b->in[b->in_pos++]) + 1;
      s->step = s->step_after_sizes;
      return XZ_STATUS_GO_ON;
    case CHUNK_PROPERTIES: {
      // Step 6 follows at once, so a packed size below 5 is refused even with no input left.
      const xz_status status = chunk_properties(s, b->in[b->in_pos++]);
      return status != XZ_STATUS_GO_ON ? status : chunk_range_start(s, b);
    }
    case CHUNK_RANGE_START: return chunk_range_start(s, b);
    case CHUNK_LZMA: return chunk_lzma_pass(s, b);
    case CHUNK_STORED: return chunk_stored(s, b);
    default: return XZ_STATUS_CORRUPT;
  }
}

}  // namespace

// Returns null when an allocation fails. The state is not ready to decode until
// lzma2_set_dictionary_size has set its step and lookahead.
lzma2_decoder_state* lzma2_decoder_new(xz_decode_mode mode, uint32_t dictionary_max) {
  auto* s = static_cast<lzma2_decoder_state*>(arena_alloc(sizeof(lzma2_decoder_state)));
  if (s == nullptr) {
    return nullptr;
  }
  s->mode = mode;
  s->size_max = dictionary_max;
  if (mode == XZ_MODE_FIXED_DICTIONARY) {
    // A maximum above the signed range reads as negative and is refused by the arena.
    s->buffer = static_cast<uint8_t*>(arena_alloc(static_cast<int32_t>(dictionary_max)));
    if (s->buffer == nullptr) {
      arena_release(s);
      return nullptr;
    }
  } else if (mode == XZ_MODE_GROWING_DICTIONARY) {
    s->buffer = nullptr;
    s->allocated = 0;
  }
  return s;
}

xz_status lzma2_set_dictionary_size(lzma2_decoder_state* s, uint8_t property) {
  if (property > dictionary_property_max) {
    return XZ_STATUS_UNSUPPORTED;
  }
  // Sizes alternate between 2 and 3 times a power of two: property 0 gives 4096, 1 gives 6144, 2
  // gives 8192.
  s->size = (2u + (property & 1u)) << (property / 2u + 11u);
  if (s->mode != XZ_MODE_SINGLE_CALL) {
    if (s->size > s->size_max) {
      return XZ_STATUS_DICT_TOO_LARGE;
    }
    s->end = s->size;
    if (s->mode == XZ_MODE_GROWING_DICTIONARY && s->allocated < s->size) {
      s->allocated = s->size;
      // The old contents need not be kept, because the first chunk after this call must reset the
      // dictionary.
      if (s->buffer != nullptr) {
        arena_release(s->buffer);
      }
      s->buffer = static_cast<uint8_t*>(arena_alloc(static_cast<int32_t>(s->size)));
      if (s->buffer == nullptr) {
        // Zero makes a later call try the allocation again instead of taking the null buffer for a
        // large enough one.
        s->allocated = 0;
        return XZ_STATUS_NO_MEMORY;
      }
    }
  }
  s->step = CHUNK_CONTROL;
  s->dictionary_reset_needed = true;
  s->lookahead_size = 0;
  return XZ_STATUS_CONTINUE;
}

xz_status lzma2_decode_chunks(lzma2_decoder_state* s, xz_io_buffers* b) {
  // An LZMA chunk may run without new input, as its remaining output can come from the lookahead,
  // a pending match or the range decoder; the other steps wait for a byte.
  while (b->in_pos < b->in_size || s->step == CHUNK_LZMA) {
    const xz_status status = chunk_step(s, b);
    if (status != XZ_STATUS_GO_ON) {
      return status;
    }
  }
  return XZ_STATUS_CONTINUE;
}

void lzma2_decoder_release(lzma2_decoder_state* s) {
  // In single-call mode buffer points into the caller's output, so it is not released here.
  if (s->mode != XZ_MODE_SINGLE_CALL && s->buffer != nullptr) {
    arena_release(s->buffer);
  }
  arena_release(s);
}
