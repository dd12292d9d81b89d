// Layout of the LZMA adaptive model: one array of 11-bit probabilities, its groups at fixed
// offsets, so a reset is one pass and every lookup is an offset from one base.
#pragma once

#include <stdint.h>

constexpr uint32_t lzma_state_count = 12;
constexpr uint32_t lzma_position_states_max = 16;
constexpr uint32_t lzma_literal_coders_max = 16;
constexpr uint32_t lzma_literal_coder_size = 0x300;
constexpr uint32_t lzma_distance_states = 4;
constexpr uint32_t lzma_match_length_min = 2;

// Within a length coder.
constexpr uint32_t length_choice = 0;
constexpr uint32_t length_choice2 = 1;
constexpr uint32_t length_low = 2;
constexpr uint32_t length_mid = length_low + lzma_position_states_max * 8;
constexpr uint32_t length_high = length_mid + lzma_position_states_max * 8;
constexpr uint32_t length_coder_size = length_high + 256;

// Groups of the model, in order.
constexpr uint32_t match_flags = 0;
constexpr uint32_t rep_flags = match_flags + lzma_state_count * lzma_position_states_max;
constexpr uint32_t rep0_flags = rep_flags + lzma_state_count;
constexpr uint32_t rep1_flags = rep0_flags + lzma_state_count;
constexpr uint32_t rep2_flags = rep1_flags + lzma_state_count;
constexpr uint32_t rep0_long_flags = rep2_flags + lzma_state_count;
constexpr uint32_t distance_slots = rep0_long_flags + lzma_state_count * lzma_position_states_max;
constexpr uint32_t distance_specials = distance_slots + lzma_distance_states * 64;
constexpr uint32_t distance_align = distance_specials + 114;
constexpr uint32_t match_length_coder = distance_align + 16;
constexpr uint32_t rep_length_coder = match_length_coder + length_coder_size;
constexpr uint32_t literal_coders = rep_length_coder + length_coder_size;
constexpr uint32_t lzma_probability_count =
    literal_coders + lzma_literal_coders_max * lzma_literal_coder_size;

static_assert(length_coder_size == 514, "length coder layout");
static_assert(rep_flags == 192 && rep0_long_flags == 240 && distance_slots == 432, "model layout");
static_assert(distance_specials == 688 && distance_align == 802, "model layout");
static_assert(match_length_coder == 818 && rep_length_coder == 1332, "model layout");
static_assert(literal_coders == 1846 && lzma_probability_count == 14134, "model layout");
