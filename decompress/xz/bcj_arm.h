// The ARM branch-conversion filter: turns the absolute targets that the encoder stored in
// branch-with-link instructions back into relative ones, after LZMA2 has produced a block.
#pragma once

#include <stdint.h>

#include "decompress/xz/lzma2.h"
#include "decompress/xz/xz_types.h"

constexpr uint8_t bcj_filter_id_arm = 0x07;

struct bcj_filter_state {
  uint32_t filter_id;
  xz_status last_status;
  uint8_t single_call;
  uint32_t position;
  uint8_t* saved_output;
  uint32_t saved_output_pos;
  uint32_t saved_output_size;
  uint32_t hold_converted;
  uint32_t hold_size;
  uint8_t hold[16];
};

// A new state from the arena, or null.
bcj_filter_state* bcj_filter_new(bool single_call);

// Prepares a block for filter `id`; XZ_STATUS_UNSUPPORTED for anything but the ARM filter.
xz_status bcj_filter_select(bcj_filter_state* s, uint8_t id);

// Runs LZMA2 and converts its output: XZ_STATUS_DONE when the block's data is complete and
// converted, XZ_STATUS_CONTINUE for more input or room, or LZMA2's error.
xz_status bcj_filter_decode(bcj_filter_state* s, lzma2_decoder_state* lzma2, xz_io_buffers* b);

// Converts the 4-byte units of a span in place; returns the bytes examined (length & ~3).
// Does not move position.
uint32_t bcj_decode_arm_branches(bcj_filter_state* s, uint8_t* span, uint32_t length);

// Moves converted held bytes to the output (multi-call use).
void bcj_drain_filtered(bcj_filter_state* s, xz_io_buffers* b);
