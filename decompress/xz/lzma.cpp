#include "decompress/xz/lzma.h"

#include "decompress/xz/range_decoder.h"

namespace {

constexpr uint32_t literal_states = 7;
constexpr uint32_t state_after_match(uint32_t state) { return state < literal_states ? 7 : 10; }
constexpr uint32_t state_after_rep(uint32_t state) { return state < literal_states ? 8 : 11; }
constexpr uint32_t state_after_short_rep(uint32_t state) { return state < literal_states ? 9 : 11; }
constexpr uint32_t state_after_literal(uint32_t state) {
  return state < 4 ? 0 : (state < 10 ? state - 3 : state - 6);
}

constexpr uint32_t slot_first_special = 4;
constexpr uint32_t slot_first_direct = 14;
constexpr uint32_t align_bits = 4;

// The dictionary fields of the state, held in locals while symbols are decoded. In single-call
// mode, the image's, the dictionary is the output itself: pos never wraps and filled always
// equals pos, so the symbol loop keeps neither end nor filled. Only the other modes' circular
// dictionary needs them.
template <bool circular>
struct lzma_dictionary {
  uint8_t* buffer;
  uint32_t pos;
  uint32_t filled;
  uint32_t limit;
  uint32_t end;

  // The number of bytes a match may reach back into.
  uint32_t reach() const { return circular ? filled : pos; }
};

// Position of the byte at `distance` (0 is the byte just written), wrapping in a circular
// dictionary.
template <bool circular>
XZ_ALWAYS_INLINE uint32_t dictionary_back(const lzma_dictionary<circular>& d, uint32_t distance) {
  const uint32_t back = d.pos - distance - 1;
  return !circular || distance < d.pos ? back : back + d.end;
}

// In single-call mode the byte is read only for a matched literal, which follows a match whose
// distance was found below pos; pos has only grown since, and a dictionary reset asks for new
// properties, which reset the state to a literal one. So the byte lies below pos there.
template <bool circular>
XZ_ALWAYS_INLINE uint32_t dictionary_byte(const lzma_dictionary<circular>& d, uint32_t distance) {
  if (!circular) {
    return d.buffer[d.pos - distance - 1];
  }
  return d.reach() == 0 ? 0 : d.buffer[dictionary_back(d, distance)];
}

template <bool circular>
XZ_ALWAYS_INLINE uint32_t previous_byte(const lzma_dictionary<circular>& d) {
  if (d.pos != 0) {
    return d.buffer[d.pos - 1];
  }
  return d.reach() == 0 ? 0 : d.buffer[d.end - 1];
}

template <bool circular>
XZ_ALWAYS_INLINE void dictionary_note_written(lzma_dictionary<circular>& d) {
  if (circular && d.filled < d.pos) {
    d.filled = d.pos;
  }
}

// Copies n bytes upward from `from` to `to`, which lies above it: where the two are closer than
// n bytes, the copy repeats the bytes it has just written, as a byte loop would. A block may move
// at once whenever it reads only bytes written before it.
#if defined(__ARM_ARCH) && !defined(__ARM_FEATURE_UNALIGNED)
typedef uint32_t __attribute__((may_alias)) copy_word;
constexpr uint32_t word_copy_min = 8;

// The image has no unaligned word moves. A gap that is a multiple of 4, common in ARM code whose
// instructions are words, aligns the source together with the destination: after at most three
// bytes the rest moves a word at a time.
// n is at least 1. The tests are nested and the byte loop tests at its end: short copies,
// most of them, pay for one compare of the length and one test a byte.
XZ_ALWAYS_INLINE void copy_repeating(uint8_t* to, const uint8_t* from, uint32_t n) {
  uint8_t* const stop = to + n;
  if (n >= word_copy_min) {
    if (((to - from) & 3) == 0) {
      for (; (reinterpret_cast<uintptr_t>(to) & 3) != 0; ++to, ++from) {
        *to = *from;
      }
      for (; stop - to >= 4; to += 4, from += 4) {
        *reinterpret_cast<copy_word*>(to) = *reinterpret_cast<const copy_word*>(from);
      }
      if (to == stop) {
        return;
      }
    }
  }
  do {
    *to++ = *from++;
  } while (to != stop);
}
#else
constexpr uint32_t copy_block = 8;

// Eight bytes at a time through unaligned moves. A gap below 8 is widened first to its smallest
// multiple of at least 8: once the first (wide gap - gap) bytes are written, the bytes that far
// back are the same as those one gap back, since the copy repeats with the gap's period.
XZ_ALWAYS_INLINE void copy_repeating(uint8_t* to, const uint8_t* from, uint32_t n) {
  uint32_t gap = static_cast<uint32_t>(to - from);
  if (gap < copy_block && n >= 2 * copy_block) {
    const uint32_t wide = (copy_block + gap - 1) / gap * gap;
    for (uint32_t i = gap; i < wide; ++i, --n) {
      *to++ = *from++;
    }
    from = to - wide;
    gap = wide;
  }
  if (gap >= copy_block) {
    for (; n >= copy_block; n -= copy_block) {
      xz_copy_bytes(to, from, copy_block);
      to += copy_block;
      from += copy_block;
    }
  }
  for (; n > 0; --n) {
    *to++ = *from++;
  }
}
#endif

// Copies as much of the pending match as fits below limit. Callers guarantee pos below limit,
// a pending length of at least 1 and a distance below filled.
template <bool circular>
XZ_ALWAYS_INLINE void dictionary_copy_match(lzma_dictionary<circular>& d, uint32_t& pending_length,
                                            uint32_t distance) {
  uint32_t n = d.limit - d.pos;
  if (n > pending_length) {
    n = pending_length;
  }
  pending_length -= n;
  uint8_t* to = d.buffer + d.pos;
  if (!circular || distance < d.pos) {
    // No wrap: the source lies below pos.
    copy_repeating(to, to - distance - 1, n);
  } else {
    uint32_t from = d.pos - distance - 1 + d.end;
    for (uint32_t i = 0; i < n; ++i) {
      to[i] = d.buffer[from];
      from = from + 1 == d.end ? 0 : from + 1;
    }
  }
  d.pos += n;
  dictionary_note_written(d);
}

template <bool written_out>
XZ_ALWAYS_INLINE uint32_t lzma_decode_length(range_decoder& rc, uint16_t* coder,
                                             uint32_t position_state) {
  if (rc_bit(rc, coder + length_choice) == 0) {
    return 2 + rc_bit_tree_of<3, written_out>(rc, coder + length_low + position_state * 8);
  }
  if (rc_bit(rc, coder + length_choice2) == 0) {
    return 10 + rc_bit_tree_of<3, written_out>(rc, coder + length_mid + position_state * 8);
  }
  return 18 + rc_bit_tree(rc, coder + length_high, 8);
}

template <bool written_out>
XZ_ALWAYS_INLINE uint32_t lzma_decode_distance(range_decoder& rc, uint16_t* probabilities,
                                               uint32_t length) {
  const uint32_t distance_state = (length < 6 ? length : 5) - lzma_match_length_min;
  const uint32_t slot =
      rc_bit_tree_of<6, written_out>(rc, probabilities + distance_slots + distance_state * 64);
  if (slot < slot_first_special) {
    return slot;
  }
  const uint32_t bits = (slot >> 1) - 1;
  uint32_t distance = 2 + (slot & 1);
  if (slot < slot_first_direct) {
    distance <<= bits;
    // Node k of the reverse tree uses entry distance - slot - 1 + k; the offset is formed
    // before it is added so that it never goes below the group's start.
    uint16_t* tree = probabilities + (distance_specials + distance - slot - 1);
    return distance + rc_reverse_bit_tree(rc, tree, bits);
  }
  distance = rc_direct_bits(rc, distance, bits - align_bits) << align_bits;
  return distance + rc_reverse_bit_tree(rc, probabilities + distance_align, align_bits);
}

// The loops end when the node reaches 0x100, after eight bits: no separate counter to keep.
XZ_ALWAYS_INLINE uint32_t lzma_decode_plain_bits(range_decoder& rc, uint16_t* coder,
                                                 uint32_t node) {
  while (node < 0x100) {
    node = (node << 1) + rc_bit_selected(rc, coder + node);
  }
  return node - 0x100;
}

#if XZ_RC_ARM_STEPS
// ARM's literals: in single-call mode each one block of written-out steps, in the other modes
// loops of the same steps. A matched literal runs all its steps in the match byte's context,
// whose offset falls to 0, the plain context, at the first bit that differs (range_decoder.h).
template <bool written_out>
XZ_ALWAYS_INLINE uint32_t lzma_decode_literal_steps(range_decoder& rc, uint16_t* coder,
                                                    uint32_t state, uint32_t match_byte) {
  if constexpr (written_out) {
    const uint32_t node = state < literal_states ? rc_plain_literal(rc, coder)
                                                 : rc_matched_literal(rc, coder, match_byte);
    return node - 0x100;
  }
  if (state < literal_states) {
    return rc_bit_tree(rc, coder, 8);
  }
  uint32_t offset = 0x100;
  uint32_t node = 1;
  do {
    match_byte <<= 1;
    const uint32_t previous = offset;
    offset &= match_byte;
    rc_matched_step(rc, coder + previous + offset + node, node, offset, previous);
  } while (node < 0x100);
  return node - 0x100;
}
#endif

template <bool written_out>
XZ_ALWAYS_INLINE uint32_t lzma_decode_literal(range_decoder& rc, uint16_t* coder, uint32_t state,
                                              uint32_t match_byte) {
#if XZ_RC_ARM_STEPS
  return lzma_decode_literal_steps<written_out>(rc, coder, state, match_byte);
#else
  if (state < literal_states) {
    if constexpr (written_out) {
      return rc_bit_tree_of<8, true>(rc, coder);
    }
    return lzma_decode_plain_bits(rc, coder, 1);
  }
  // A matched literal: while its bits agree with the byte at rep0 they are coded in the
  // match byte's context (offset 0x100 and the match bit), after the first difference in the
  // plain one (offset 0). All eight steps run, since leaving at the difference costs a branch
  // that no predictor learns; but each bit is decoded with a branch on its value: a matched
  // literal's bits mostly follow the match byte's, which predictors do learn, and text, whose
  // literals are mostly matched ones, then decodes a fifth faster.
  match_byte <<= 1;
  uint32_t offset = 0x100;
  uint32_t node = 1;
#pragma GCC unroll 8
  for (uint32_t i = 0; i < 8; ++i) {
    const uint32_t match_bit = match_byte & offset;
    match_byte <<= 1;
    uint16_t* const probability = coder + offset + match_bit + node;
    const uint32_t bit = rc_bit(rc, probability);
    node = (node << 1) + bit;
    // On 1 the offset becomes match_bit, on 0 offset & ~match_bit: both keep offset only
    // while the decoded bit equals the match byte's.
    offset &= (0u - bit) ^ ~match_bit;
  }
  return node - 0x100;
#endif
}

// The single-call mode, the image's, has its short trees and literals written out; the other
// modes keep them as loops, which are smaller.
template <bool circular>
bool decode_symbols(lzma2_decoder_state* s) {
  constexpr bool written_out = !circular;
  range_decoder rc{s->range, s->code, s->source + s->source_pos};
  const uint8_t* const source_limit = s->source + s->source_limit;
  lzma_dictionary<circular> d{s->buffer, s->pos, s->filled, s->limit, s->end};
  uint16_t* const probabilities = s->probabilities;
  const uint32_t position_mask = s->position_mask;
  const uint32_t literal_position_mask = s->literal_position_mask;
  const uint32_t literal_context_bits = s->literal_context_bits;
  const uint32_t size = s->size;
  uint32_t state = s->state;
  uint32_t rep0 = s->rep0;
  uint32_t rep1 = s->rep1;
  uint32_t rep2 = s->rep2;
  uint32_t rep3 = s->rep3;
  uint32_t pending_length = s->pending_length;
  bool accepted = true;

  if (d.pos < d.limit && pending_length > 0 && rep0 < d.reach() && rep0 < size) {
    dictionary_copy_match(d, pending_length, rep0);
  }
  while (d.pos < d.limit && rc.next <= source_limit) {
    const uint32_t position_state = d.pos & position_mask;
    if (rc_bit(rc, probabilities + match_flags + state * lzma_position_states_max +
                       position_state) == 0) {
      const uint32_t coder = ((previous_byte(d) >> (8 - literal_context_bits)) +
                              ((d.pos & literal_position_mask) << literal_context_bits));
      uint16_t* literal = probabilities + literal_coders + coder * lzma_literal_coder_size;
      const uint32_t match_byte = state < literal_states ? 0 : dictionary_byte(d, rep0);
      d.buffer[d.pos] =
          static_cast<uint8_t>(lzma_decode_literal<written_out>(rc, literal, state, match_byte));
      d.pos += 1;
      dictionary_note_written(d);
      state = state_after_literal(state);
      continue;
    }
    if (rc_bit(rc, probabilities + rep_flags + state) == 0) {
      state = state_after_match(state);
      rep3 = rep2;
      rep2 = rep1;
      rep1 = rep0;
      pending_length =
          lzma_decode_length<written_out>(rc, probabilities + match_length_coder, position_state);
      rep0 = lzma_decode_distance<written_out>(rc, probabilities, pending_length);
    } else if (rc_bit(rc, probabilities + rep0_flags + state) == 0) {
      if (rc_bit(rc, probabilities + rep0_long_flags + state * lzma_position_states_max +
                         position_state) == 0) {
        state = state_after_short_rep(state);
        pending_length = 1;
      } else {
        state = state_after_rep(state);
        pending_length =
            lzma_decode_length<written_out>(rc, probabilities + rep_length_coder, position_state);
      }
    } else {
      uint32_t distance = rep1;
      if (rc_bit(rc, probabilities + rep1_flags + state) != 0) {
        if (rc_bit(rc, probabilities + rep2_flags + state) == 0) {
          distance = rep2;
        } else {
          distance = rep3;
          rep3 = rep2;
        }
        rep2 = rep1;
      }
      rep1 = rep0;
      rep0 = distance;
      state = state_after_rep(state);
      pending_length =
          lzma_decode_length<written_out>(rc, probabilities + rep_length_coder, position_state);
    }
    if (rep0 >= d.reach() || rep0 >= size) {
      accepted = false;
      break;
    }
    dictionary_copy_match(d, pending_length, rep0);
  }
  if (accepted) {
    rc_normalize(rc);
  }

  s->range = rc.range;
  s->code = rc.code;
  s->source_pos = static_cast<uint32_t>(rc.next - s->source);
  s->pos = d.pos;
  s->filled = d.reach();
  s->state = state;
  s->rep0 = rep0;
  s->rep1 = rep1;
  s->rep2 = rep2;
  s->rep3 = rep3;
  s->pending_length = pending_length;
  return accepted;
}

}  // namespace

bool lzma_decode_symbols(lzma2_decoder_state* s) {
  return s->mode == XZ_MODE_SINGLE_CALL ? decode_symbols<false>(s) : decode_symbols<true>(s);
}
