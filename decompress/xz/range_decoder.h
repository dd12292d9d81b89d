// The range decoder, held in locals by the symbol loop so that range, code and the read position
// stay in registers. Reads are not bounds-tested: the LZMA2 layer guarantees the bytes.
#pragma once

#include <stdint.h>

#define XZ_ALWAYS_INLINE inline __attribute__((always_inline))

constexpr uint32_t range_top = 1u << 24;
constexpr uint32_t probability_bits = 11;
constexpr uint32_t probability_one = 1u << probability_bits;
constexpr uint32_t probability_shift = 5;
constexpr uint16_t probability_half = probability_one / 2;

struct range_decoder {
  uint32_t range;
  uint32_t code;
  const uint8_t* next;
};

// The pointer is advanced apart from the read: a post-increment inside the condition costs ARM
// code two extra moves per bit.
XZ_ALWAYS_INLINE void rc_normalize(range_decoder& rc) {
  if (rc.range < range_top) {
    rc.range <<= 8;
    rc.code = (rc.code << 8) | *rc.next;
    rc.next += 1;
  }
}

// ARM state executes instructions conditionally: there a short two-way branch on a bit compiles
// to no branch at all and costs fewer instructions than computing both ways and masking, which
// other processors need so that bits no predictor can learn cost no mispredicted branch.
#if defined(__arm__) && !defined(__thumb__)
constexpr bool rc_conditional_execution = true;
#else
constexpr bool rc_conditional_execution = false;
#endif

// One adaptive bit as two ways, for conditional execution: the callers' updates for a 0 and for
// a 1 run inside the ways. The probability is stored once, moved a 32nd of the way to a target:
// 2048 after a 0, and after a 1 a target of 31, for which the arithmetic shift of (31 - p) is
// exactly -(p >> 5). Storing one value spares the zero-extension of a choice of two 16-bit ones.
template <typename on_zero_fn, typename on_one_fn>
XZ_ALWAYS_INLINE void rc_bit_two_way(range_decoder& rc, uint16_t* probability, on_zero_fn on_zero,
                                     on_one_fn on_one) {
  rc_normalize(rc);
  const uint32_t p = *probability;
  const uint32_t bound = (rc.range >> probability_bits) * p;
  const int32_t signed_p = static_cast<int32_t>(p);
  int32_t distance_to_target;
  if (rc.code < bound) {
    rc.range = bound;
    distance_to_target = probability_one - signed_p;
    on_zero();
  } else {
    rc.range -= bound;
    rc.code -= bound;
    distance_to_target = (1 << probability_shift) - 1 - signed_p;
    on_one();
  }
  *probability = static_cast<uint16_t>(p + (distance_to_target >> probability_shift));
}

// A flag that the symbol loop branches on. With conditional execution the bit is decoded
// without a branch first: that costs fewer instructions than two ways that each store.
XZ_ALWAYS_INLINE uint32_t rc_bit(range_decoder& rc, uint16_t* probability) {
  if constexpr (rc_conditional_execution) {
    uint32_t bit;
    rc_bit_two_way(
        rc, probability, [&] { bit = 0; }, [&] { bit = 1; });
    return bit;
  }
  rc_normalize(rc);
  const uint32_t p = *probability;
  const uint32_t bound = (rc.range >> probability_bits) * p;
  if (rc.code < bound) {
    rc.range = bound;
    *probability = static_cast<uint16_t>(p + ((probability_one - p) >> probability_shift));
    return 0;
  }
  rc.range -= bound;
  rc.code -= bound;
  *probability = static_cast<uint16_t>(p - (p >> probability_shift));
  return 1;
}

// The bit for literals and trees, decoded without a branch on its value.
XZ_ALWAYS_INLINE uint32_t rc_bit_selected(range_decoder& rc, uint16_t* probability) {
  if constexpr (rc_conditional_execution) {
    return rc_bit(rc, probability);
  }
  rc_normalize(rc);
  const uint32_t p = *probability;
  const uint32_t bound = (rc.range >> probability_bits) * p;
  const uint32_t bit = rc.code >= bound ? 1 : 0;
  const uint32_t mask = 0u - bit;
  rc.range = (bound & ~mask) | ((rc.range - bound) & mask);
  rc.code -= bound & mask;
  const uint32_t down = p - (p >> probability_shift);
  const uint32_t up = p + ((probability_one - p) >> probability_shift);
  *probability = static_cast<uint16_t>((up & ~mask) | (down & mask));
  return bit;
}

// Value of an n-bit tree over entries 1 to 2^n - 1.
XZ_ALWAYS_INLINE uint32_t rc_bit_tree(range_decoder& rc, uint16_t* probabilities, uint32_t bits) {
  const uint32_t top = 1u << bits;
  uint32_t node = 1;
  do {
    node = (node << 1) + rc_bit_selected(rc, probabilities + node);
  } while (node < top);
  return node - top;
}

// The same walk, the i-th bit decoded giving bit i of the value.
XZ_ALWAYS_INLINE uint32_t rc_reverse_bit_tree(range_decoder& rc, uint16_t* probabilities,
                                              uint32_t bits) {
  uint32_t node = 1;
  uint32_t value = 0;
  if constexpr (rc_conditional_execution) {
    for (uint32_t bit_value = 1; bit_value < 1u << bits; bit_value <<= 1) {
      rc_bit_two_way(
          rc, probabilities + node, [&] { node <<= 1; },
          [&] {
            node = (node << 1) + 1;
            value |= bit_value;
          });
    }
    return value;
  }
  for (uint32_t i = 0; i < bits; ++i) {
    const uint32_t bit = rc_bit_selected(rc, probabilities + node);
    node = (node << 1) + bit;
    value |= bit << i;
  }
  return value;
}

// `count` bits of probability one half, most significant first, appended to `value`. A borrow
// out of code - range sets the top bit of code and means the bit was 0.
XZ_ALWAYS_INLINE uint32_t rc_direct_bits(range_decoder& rc, uint32_t value, uint32_t count) {
  do {
    rc_normalize(rc);
    rc.range >>= 1;
    rc.code -= rc.range;
    if constexpr (rc_conditional_execution) {
      value <<= 1;
      if (static_cast<int32_t>(rc.code) < 0) {
        rc.code += rc.range;
      } else {
        value += 1;
      }
    } else {
      const uint32_t borrow = 0u - (rc.code >> 31);
      rc.code += rc.range & borrow;
      value = (value << 1) + (borrow + 1);
    }
  } while (--count != 0);
  return value;
}
