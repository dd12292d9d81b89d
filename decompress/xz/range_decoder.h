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

#if defined(__arm__) && !defined(__thumb__)
// Tree steps written out for ARM, where the compare that decides a bit leaves it in the carry
// flag: one add with carry appends it to the node (the compiler spends three instructions), and
// the range, code and probability updates run conditionally on the same flag. Each step is
// rc_bit_selected followed by node = 2 * node + bit. The probabilities and the input bytes that
// the steps may read (one a step) are memory operands, so the compiler keeps its own loads and
// stores in order around the steps: the lookahead, for one, is written just before it is read.

// clang-format off
// The compiler's inline assembly is in divided syntax unless it says otherwise.
#if defined(__ARM_ASM_SYNTAX_UNIFIED__)
#define RC_ARM_LOAD_BYTE_IF_BELOW "ldrbcc"
#else
#define RC_ARM_LOAD_BYTE_IF_BELOW "ldrccb"
#endif
// rc_normalize, with `bound` as the scratch register.
#define RC_ARM_NORMALIZE                                       \
  "cmp %[range], #0x1000000\n\t"                               \
  RC_ARM_LOAD_BYTE_IF_BELOW " %[bound], [%[next]], #1\n\t"     \
  "lslcc %[range], %[range], #8\n\t"                           \
  "orrcc %[code], %[bound], %[code], lsl #8\n\t"
// The bit with the probability at ADDR into the carry and into NODE; range and code updated.
#define RC_ARM_DECIDE(ADDR, NODE)                              \
  "ldrh %[p], [" ADDR "]\n\t"                                 \
  "lsr %[bound], %[range], #11\n\t"                           \
  "mul %[bound], %[p], %[bound]\n\t"                          \
  "cmp %[code], %[bound]\n\t"                                 \
  "adc " NODE ", " NODE ", " NODE "\n\t"                       \
  "subcs %[code], %[code], %[bound]\n\t"                      \
  "subcs %[range], %[range], %[bound]\n\t"                    \
  "movcc %[range], %[bound]\n\t"
// The probability at ADDR moved toward the bit in the carry.
#define RC_ARM_ADAPT(ADDR)                                     \
  "subcs %[p], %[p], %[p], lsr #5\n\t"                         \
  "rsbcc %[bound], %[p], #2048\n\t"                            \
  "addcc %[p], %[p], %[bound], lsr #5\n\t"                     \
  "strh %[p], [" ADDR "]\n\t"
// clang-format on
#define RC_ARM_STATE                                                                     \
  [range] "+r"(rc.range), [code] "+r"(rc.code), [next] "+r"(rc.next), [node] "+r"(node), \
      [p] "=&r"(p), [bound] "=&r"(bound)

// The input bytes that `steps` steps may read, as an operand of the steps' assembly.
template <uint32_t steps>
XZ_ALWAYS_INLINE const uint8_t (&rc_arm_input(const range_decoder& rc))[steps] {
  return *reinterpret_cast<const uint8_t(*)[steps]>(rc.next);
}

XZ_ALWAYS_INLINE void rc_tree_step(range_decoder& rc, uint16_t* probability, uint32_t& node) {
  uint32_t p;
  uint32_t bound;
  asm(RC_ARM_NORMALIZE RC_ARM_DECIDE("%[prob]", "%[node]") RC_ARM_ADAPT("%[prob]")
      : RC_ARM_STATE, "+m"(*probability)
      : [prob] "r"(probability), "m"(rc_arm_input<1>(rc))
      : "cc");
}

// A matched literal's step: on a 0 the offset also takes `flip` out (offset ^= flip).
XZ_ALWAYS_INLINE void rc_matched_step(range_decoder& rc, uint16_t* probability, uint32_t& node,
                                      uint32_t& offset, uint32_t flip) {
  uint32_t p;
  uint32_t bound;
  asm(RC_ARM_NORMALIZE RC_ARM_DECIDE(
          "%[prob]", "%[node]") "eorcc %[offset], %[offset], %[flip]\n\t" RC_ARM_ADAPT("%[prob]")
      : RC_ARM_STATE, [offset] "+r"(offset), "+m"(*probability)
      : [prob] "r"(probability), [flip] "r"(flip), "m"(rc_arm_input<1>(rc))
      : "cc");
}

// A reverse tree's step: on a 1 the value also takes `bit_value`.
XZ_ALWAYS_INLINE void rc_reverse_step(range_decoder& rc, uint16_t* probability, uint32_t& node,
                                      uint32_t& value, uint32_t bit_value) {
  uint32_t p;
  uint32_t bound;
  asm(RC_ARM_NORMALIZE RC_ARM_DECIDE(
          "%[prob]", "%[node]") "orrcs %[value], %[value], %[bit_value]\n\t" RC_ARM_ADAPT("%[prob]")
      : RC_ARM_STATE, [value] "+r"(value), "+m"(*probability)
      : [prob] "r"(probability), [bit_value] "r"(bit_value), "m"(rc_arm_input<1>(rc))
      : "cc");
}

// A literal's 256-entry tree.
typedef uint16_t rc_literal_tree[0x300];

#define RC_ARM_PLAIN_STEP                                                                     \
  "add %[a], %[coder], %[node], lsl #1\n\t" RC_ARM_NORMALIZE RC_ARM_DECIDE("%[a]", "%[node]") \
      RC_ARM_ADAPT("%[a]")

// A tree's bits in one block: the compiler keeps nothing of its own in the registers the steps
// use, so none is spilled between the bits, and the tree's base is formed once. Returns the
// node (2^bits + value).
template <uint32_t bits>
XZ_ALWAYS_INLINE uint32_t rc_tree_block(range_decoder& rc, uint16_t* coder) {
  static_assert(bits == 3 || bits == 6 || bits == 8, "tree sizes of the model");
  typedef uint16_t tree[1u << bits];
  uint32_t node = 1;
  uint32_t p;
  uint32_t bound;
  uint16_t* a;
#define RC_ARM_TREE_BLOCK(STEPS)                                          \
  asm(STEPS                                                               \
      : RC_ARM_STATE, [a] "=&r"(a), "+m"(*reinterpret_cast<tree*>(coder)) \
      : [coder] "r"(coder), "m"(rc_arm_input<bits>(rc))                   \
      : "cc")
#define RC_ARM_THREE_STEPS RC_ARM_PLAIN_STEP RC_ARM_PLAIN_STEP RC_ARM_PLAIN_STEP
  if constexpr (bits == 3) {
    RC_ARM_TREE_BLOCK(RC_ARM_THREE_STEPS);
  } else if constexpr (bits == 6) {
    RC_ARM_TREE_BLOCK(RC_ARM_THREE_STEPS RC_ARM_THREE_STEPS);
  } else {
    RC_ARM_TREE_BLOCK(RC_ARM_THREE_STEPS RC_ARM_THREE_STEPS RC_ARM_PLAIN_STEP RC_ARM_PLAIN_STEP);
  }
#undef RC_ARM_THREE_STEPS
#undef RC_ARM_TREE_BLOCK
  return node;
}

XZ_ALWAYS_INLINE uint32_t rc_plain_literal(range_decoder& rc, uint16_t* coder) {
  return rc_tree_block<8>(rc, coder);
}

// One bit of a matched literal, its offset in O, the next offset into Q, both in bytes (twice
// the entries): the match byte's bit that SHIFT brings to the offset's place picks the context
// (Q = O & match byte, entry O + Q + node, reached as a register offset from the coder), and a
// 0 takes O out again (Q ^= O), which keeps the offset only while the bits agree with the
// match byte's.
// clang-format off
#define RC_ARM_MATCHED_STEP(O, Q, SHIFT)                       \
  "and " Q ", " O ", %[m], lsl #" SHIFT "\n\t"                 \
  "add %[a], " O ", " Q "\n\t"                                 \
  "add %[a], %[a], %[node], lsl #1\n\t"                        \
  RC_ARM_NORMALIZE                                             \
  RC_ARM_DECIDE("%[coder], %[a]", "%[node]")                   \
  "eorcc " Q ", " Q ", " O "\n\t"                              \
  RC_ARM_ADAPT("%[coder], %[a]")
#define RC_ARM_MATCHED_PAIR(FIRST, SECOND)                     \
  RC_ARM_MATCHED_STEP("%[o0]", "%[o1]", FIRST)                 \
  RC_ARM_MATCHED_STEP("%[o1]", "%[o0]", SECOND)
// clang-format on

// A matched literal's eight bits in one block, all in the match byte's context: once a bit
// differs the offset is 0 and stays 0, which is the plain literal's context, so no step tests
// for the difference. Returns the node (256 + byte).
XZ_ALWAYS_INLINE uint32_t rc_matched_literal(range_decoder& rc, uint16_t* coder,
                                             uint32_t match_byte) {
  uint32_t node = 1;
  uint32_t p;
  uint32_t bound;
  uint32_t o0 = 2 * 0x100;
  uint32_t o1;
  uint32_t a;
  // Bit 7 - k of the match byte moves to the offset's bit 9 in step k.
  asm(RC_ARM_MATCHED_PAIR("2", "3") RC_ARM_MATCHED_PAIR("4", "5") RC_ARM_MATCHED_PAIR("6", "7")
          RC_ARM_MATCHED_PAIR("8", "9")
      : RC_ARM_STATE, [a] "=&r"(a), [o0] "+&r"(o0), [o1] "=&r"(o1),
        "+m"(*reinterpret_cast<rc_literal_tree*>(coder))
      : [coder] "r"(coder), [m] "r"(match_byte), "m"(rc_arm_input<8>(rc))
      : "cc");
  return node;
}
#undef RC_ARM_MATCHED_PAIR
#undef RC_ARM_MATCHED_STEP
#undef RC_ARM_PLAIN_STEP
#undef RC_ARM_STATE
#undef RC_ARM_ADAPT
#undef RC_ARM_DECIDE
#undef RC_ARM_NORMALIZE
#undef RC_ARM_LOAD_BYTE_IF_BELOW
#define XZ_RC_ARM_STEPS 1
#else
XZ_ALWAYS_INLINE void rc_tree_step(range_decoder& rc, uint16_t* probability, uint32_t& node) {
  node = (node << 1) + rc_bit_selected(rc, probability);
}
#define XZ_RC_ARM_STEPS 0
#endif

// Value of an n-bit tree over entries 1 to 2^n - 1.
XZ_ALWAYS_INLINE uint32_t rc_bit_tree(range_decoder& rc, uint16_t* probabilities, uint32_t bits) {
  const uint32_t top = 1u << bits;
  uint32_t node = 1;
  do {
    rc_tree_step(rc, probabilities + node, node);
  } while (node < top);
  return node - top;
}

// The same for a tree short enough to write out whole, if `written_out`: no loop test between
// the bits, at the price of the code's size.
template <uint32_t bits, bool written_out>
XZ_ALWAYS_INLINE uint32_t rc_bit_tree_of(range_decoder& rc, uint16_t* probabilities) {
  if constexpr (!written_out) {
    return rc_bit_tree(rc, probabilities, bits);
  }
#if XZ_RC_ARM_STEPS
  return rc_tree_block<bits>(rc, probabilities) - (1u << bits);
#else
  uint32_t node = 1;
#pragma GCC unroll 8
  for (uint32_t i = 0; i < bits; ++i) {
    rc_tree_step(rc, probabilities + node, node);
  }
  return node - (1u << bits);
#endif
}

// The same walk, the i-th bit decoded giving bit i of the value.
XZ_ALWAYS_INLINE uint32_t rc_reverse_bit_tree(range_decoder& rc, uint16_t* probabilities,
                                              uint32_t bits) {
  uint32_t node = 1;
  uint32_t value = 0;
#if defined(__arm__) && !defined(__thumb__)
  for (uint32_t bit_value = 1; bit_value < 1u << bits; bit_value <<= 1) {
    rc_reverse_step(rc, probabilities + node, node, value, bit_value);
  }
#else
  for (uint32_t i = 0; i < bits; ++i) {
    const uint32_t bit = rc_bit_selected(rc, probabilities + node);
    node = (node << 1) + bit;
    value |= bit << i;
  }
#endif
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
