/*
 * Turns a script of LZMA symbols into range-coded bytes and keeps the output they stand for. Each
 * symbol method codes its flags under the current state and position, then updates state_ and
 * history_, from which later symbols take their contexts. Their bits pass through bit() or
 * direct(), which narrow the range and move finished bytes out with shift_low(). Use one object
 * per chunk: preset() first, then symbols, then a single finish() or chunk(), since flushing does
 * not reset the coder.
 */
#include "tests/decompress/xz/lzma_test_encoder.h"

#include <stddef.h>

namespace xz_test {

namespace {

// A single literal brings any state below 7, so only the first literal after a match uses the
// matched coding: from 7, literals lead to 4, 1 and 0.
uint32_t next_state_literal(uint32_t s) { return s < 4 ? 0 : (s < 10 ? s - 3 : s - 6); }

uint32_t distance_slot(uint32_t distance) {
  // Small distances are their own slots; this also keeps 0, which has no set bit, out of the
  // search below.
  if (distance < 4) {
    return distance;
  }
  uint32_t top = 31;
  while ((distance >> top) == 0) {
    --top;
  }
  // The slot holds the top bit's place and the bit after it: distance 10 (1010 in binary) has top
  // 3 and next bit 0, giving slot 6.
  return 2 * top + ((distance >> (top - 1)) & 1);
}

}  // namespace

lzma_test_encoder::lzma_test_encoder(uint32_t lc, uint32_t lp, uint32_t pb)
    : lc_(lc), lp_(lp), pb_(pb) {
  for (uint16_t& p : probabilities_) {
    // Half of 2048, so both bit values start out equally likely.
    p = 1024;
  }
}

void lzma_test_encoder::shift_low() {
  // A top byte of 0xFF is held back, because a later carry could still ripple through it.
  // Otherwise the cached byte and the held ones go out with the carry added: 12 FF FF with carry 1
  // becomes 13 00 00.
  if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
    const uint8_t carry = static_cast<uint8_t>(low_ >> 32);
    uint8_t pending = cache_;
    do {
      out_.push_back(static_cast<uint8_t>(pending + carry));
      pending = 0xFF;
    } while (--cache_size_ != 0);
    cache_ = static_cast<uint8_t>(low_ >> 24);
  }
  ++cache_size_;
  // The top byte is now in cache_ or counted as a held 0xFF, so it and the carry can be dropped.
  low_ = (low_ & 0x00FFFFFF) << 8;
}

void lzma_test_encoder::bit(uint16_t* p, uint32_t value) {
  // A 0 takes the lower part of the range, in proportion to *p out of 2048, and a 1 the rest. The
  // probability then moves by a thirty-second of the gap: 1024 becomes 1056 after a 0 and 992
  // after a 1.
  const uint32_t bound = (range_ >> 11) * *p;
  if (value == 0) {
    range_ = bound;
    *p = static_cast<uint16_t>(*p + ((2048 - *p) >> 5));
  } else {
    low_ += bound;
    range_ -= bound;
    *p = static_cast<uint16_t>(*p - (*p >> 5));
  }
  while (range_ < (1u << 24)) {
    range_ <<= 8;
    shift_low();
  }
}

void lzma_test_encoder::tree(uint16_t* probabilities, uint32_t bits, uint32_t value) {
  // The leading 1 makes node encode the bits so far: value 5 in 3 bits visits nodes 1, 3 and 6.
  // Entry 0 is unused.
  uint32_t node = 1;
  for (uint32_t i = bits; i-- > 0;) {
    const uint32_t b = (value >> i) & 1;
    bit(probabilities + node, b);
    node = node * 2 + b;
  }
}

void lzma_test_encoder::reverse_tree(uint16_t* probabilities, uint32_t bits, uint32_t value) {
  uint32_t node = 1;
  // Lowest bit first, unlike tree().
  for (uint32_t i = 0; i < bits; ++i) {
    const uint32_t b = (value >> i) & 1;
    bit(probabilities + node, b);
    node = node * 2 + b;
  }
}

void lzma_test_encoder::direct(uint32_t bits, uint32_t value) {
  for (uint32_t i = bits; i-- > 0;) {
    // Each bit halves the range without a probability, so nothing adapts.
    range_ >>= 1;
    if (((value >> i) & 1) != 0) {
      low_ += range_;
    }
    while (range_ < (1u << 24)) {
      range_ <<= 8;
      shift_low();
    }
  }
}

void lzma_test_encoder::length(uint32_t coder, uint32_t n, uint32_t position_state) {
  uint16_t* c = probabilities_ + coder;
  // n must be 2 to 273: 2 to 9 use the low tree, 10 to 17 the middle one and the rest the high
  // one.
  n -= 2;
  if (n < 8) {
    bit(c + length_choice, 0);
    tree(c + length_low + position_state * 8, 3, n);
  } else if (n < 16) {
    bit(c + length_choice, 1);
    bit(c + length_choice2, 0);
    tree(c + length_mid + position_state * 8, 3, n - 8);
  } else {
    bit(c + length_choice, 1);
    bit(c + length_choice2, 1);
    tree(c + length_high, 8, n - 16);
  }
}

// A distance beyond the history is coded all the same (a decoder must refuse it); its bytes
// are then taken as 0.
void lzma_test_encoder::copy(uint32_t distance, uint32_t n) {
  // Byte by byte, since the source may overlap what is being written: "ab" with distance 1 and n 4
  // becomes "ababab".
  for (uint32_t i = 0; i < n; ++i) {
    const size_t size = history_.size();
    history_.push_back(distance < size ? history_[size - distance - 1] : 0);
  }
}

void lzma_test_encoder::literal(uint8_t byte) {
  const uint32_t pos = static_cast<uint32_t>(history_.size());
  const uint32_t position_state = pos & ((1u << pb_) - 1);
  bit(probabilities_ + match_flags + state_ * 16 + position_state, 0);
  const uint32_t previous = pos == 0 ? 0 : history_.back();
  // Combines the top lc_ bits of the previous byte with the low lp_ bits of the position; with lc
  // 3 and lp 0, a previous 0x61 selects coder 3.
  const uint32_t coder = (previous >> (8 - lc_)) + ((pos & ((1u << lp_) - 1)) << lc_);
  uint16_t* c = probabilities_ + literal_coders + coder * 0x300;
  if (state_ < 7) {
    tree(c, 8, byte);
  } else {
    // reps_[0] must be below pos, so no literal may follow a match that reached beyond the
    // history.
    uint32_t match_byte = static_cast<uint32_t>(history_[pos - reps_[0] - 1]) << 1;
    uint32_t offset = 0x100;
    uint32_t node = 1;
    for (uint32_t i = 8; i-- > 0;) {
      const uint32_t b = (byte >> i) & 1;
      const uint32_t match_bit = match_byte & offset;
      match_byte <<= 1;
      bit(c + offset + match_bit + node, b);
      node = node * 2 + b;
      // offset stays 0x100 while the coded bits agree with the match byte; the first difference
      // makes it 0, and the remaining bits use the plain tree.
      offset = b != 0 ? match_bit : (offset & ~match_bit);
    }
  }
  history_.push_back(byte);
  state_ = next_state_literal(state_);
}

void lzma_test_encoder::match(uint32_t distance, uint32_t n) {
  const uint32_t position_state = static_cast<uint32_t>(history_.size()) & ((1u << pb_) - 1);
  bit(probabilities_ + match_flags + state_ * 16 + position_state, 1);
  bit(probabilities_ + rep_flags + state_, 0);
  length(match_length_coder, n, position_state);
  // Lengths 2, 3 and 4 have their own slot trees; 5 and more share the last.
  const uint32_t distance_state = (n < 6 ? n : 5) - 2;
  const uint32_t slot = distance_slot(distance);
  tree(probabilities_ + distance_slots + distance_state * 64, 6, slot);
  if (slot >= 4) {
    const uint32_t footer_bits = (slot >> 1) - 1;
    const uint32_t base = (2 | (slot & 1)) << footer_bits;
    const uint32_t reduced = distance - base;
    if (slot < 14) {
      // Nodes start at 1, hence the extra -1: slot 4 has base 4, so its first node falls on entry
      // 0 of the group.
      reverse_tree(probabilities_ + distance_specials + base - slot - 1, footer_bits, reduced);
    } else {
      direct(footer_bits - 4, reduced >> 4);
      reverse_tree(probabilities_ + distance_align, 4, reduced & 15);
    }
  }
  // Oldest first, so that no distance is overwritten before it has moved on.
  reps_[3] = reps_[2];
  reps_[2] = reps_[1];
  reps_[1] = reps_[0];
  reps_[0] = distance;
  state_ = state_ < 7 ? 7 : 10;
  copy(distance, n);
}

void lzma_test_encoder::rep(uint32_t which, uint32_t n) {
  const uint32_t position_state = static_cast<uint32_t>(history_.size()) & ((1u << pb_) - 1);
  bit(probabilities_ + match_flags + state_ * 16 + position_state, 1);
  bit(probabilities_ + rep_flags + state_, 1);
  if (which == 0) {
    bit(probabilities_ + rep0_flags + state_, 0);
    // The 1 tells this apart from short_rep(), which codes a 0 here.
    bit(probabilities_ + rep0_long_flags + state_ * 16 + position_state, 1);
  } else {
    bit(probabilities_ + rep0_flags + state_, 1);
    if (which == 1) {
      bit(probabilities_ + rep1_flags + state_, 0);
    } else {
      bit(probabilities_ + rep1_flags + state_, 1);
      bit(probabilities_ + rep2_flags + state_, which == 2 ? 0 : 1);
    }
    // The chosen distance moves to the front and the more recent ones shift back: 10, 20, 30, 40
    // with which 2 becomes 30, 10, 20, 40.
    const uint32_t distance = reps_[which];
    for (uint32_t i = which; i > 0; --i) {
      reps_[i] = reps_[i - 1];
    }
    reps_[0] = distance;
  }
  length(rep_length_coder, n, position_state);
  state_ = state_ < 7 ? 8 : 11;
  copy(reps_[0], n);
}

void lzma_test_encoder::short_rep() {
  const uint32_t position_state = static_cast<uint32_t>(history_.size()) & ((1u << pb_) - 1);
  bit(probabilities_ + match_flags + state_ * 16 + position_state, 1);
  bit(probabilities_ + rep_flags + state_, 1);
  bit(probabilities_ + rep0_flags + state_, 0);
  bit(probabilities_ + rep0_long_flags + state_ * 16 + position_state, 0);
  state_ = state_ < 7 ? 9 : 11;
  copy(reps_[0], 1);
}

std::vector<uint8_t> lzma_test_encoder::finish() {
  // Five shifts push out the cached byte, any held ones and all four bytes of low_.
  for (int i = 0; i < 5; ++i) {
    shift_low();
  }
  return out_;
}

void lzma_test_encoder::preset(const std::vector<uint8_t>& bytes) {
  history_ = bytes;
  preset_size_ = static_cast<uint32_t>(bytes.size());
}

std::vector<uint8_t> lzma_test_encoder::chunk(uint8_t control) {
  const std::vector<uint8_t> packed = finish();
  // Both sizes are stored less one, and preset bytes are not counted. At least one symbol must
  // have been coded, or this wraps; the packed data must fit in 65536 bytes.
  const uint32_t unpacked = static_cast<uint32_t>(history_.size()) - preset_size_ - 1;
  const uint32_t packed_size = static_cast<uint32_t>(packed.size()) - 1;
  std::vector<uint8_t> c = {static_cast<uint8_t>(control | (unpacked >> 16)),
                            static_cast<uint8_t>(unpacked >> 8),
                            static_cast<uint8_t>(unpacked),
                            static_cast<uint8_t>(packed_size >> 8),
                            static_cast<uint8_t>(packed_size),
                            static_cast<uint8_t>((pb_ * 5 + lp_) * 9 + lc_)};
  c.insert(c.end(), packed.begin(), packed.end());
  c.push_back(0x00);
  return c;
}

}  // namespace xz_test
