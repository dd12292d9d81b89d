#include "decompress/xz/bcj_arm.h"

#include "include/arena.h"

namespace {

constexpr uint8_t branch_with_link_always = 0xEB;
// The stored target is relative to the instruction's address plus the pipeline's 8 bytes.
constexpr uint32_t pipeline_offset = 8;

// Multi-call: puts the held bytes back at the output, runs LZMA2 behind them, converts what is
// complete and holds the unconverted 0-3-byte tail again.
xz_status decode_into_output(bcj_filter_state* s, lzma2_decoder_state* lzma2, xz_io_buffers* b) {
  xz_copy_bytes(b->out + b->out_pos, s->hold, s->hold_size);
  const uint32_t span_start = b->out_pos;
  b->out_pos += s->hold_size;
  s->hold_size = 0;
  s->last_status = lzma2_decode_chunks(lzma2, b);
  if (s->last_status != XZ_STATUS_DONE && s->last_status != XZ_STATUS_CONTINUE) {
    return s->last_status;
  }
  const uint32_t span = b->out_pos - span_start;
  const uint32_t converted = bcj_decode_arm_branches(s, b->out + span_start, span);
  s->position += converted;
  if (s->last_status == XZ_STATUS_DONE) {
    return XZ_STATUS_DONE;
  }
  s->hold_size = span - converted;
  b->out_pos -= s->hold_size;
  xz_copy_bytes(s->hold, b->out + b->out_pos, s->hold_size);
  return XZ_STATUS_CONTINUE;
}

// Multi-call, output nearly full: LZMA2 writes into hold itself.
xz_status decode_into_hold(bcj_filter_state* s, lzma2_decoder_state* lzma2, xz_io_buffers* b) {
  s->saved_output = b->out;
  s->saved_output_pos = b->out_pos;
  s->saved_output_size = b->out_size;
  b->out = s->hold;
  b->out_pos = s->hold_size;
  b->out_size = sizeof(s->hold);
  s->last_status = lzma2_decode_chunks(lzma2, b);
  s->hold_size = b->out_pos;
  b->out = s->saved_output;
  b->out_pos = s->saved_output_pos;
  b->out_size = s->saved_output_size;
  if (s->last_status != XZ_STATUS_DONE && s->last_status != XZ_STATUS_CONTINUE) {
    return s->last_status;
  }
  s->hold_converted = bcj_decode_arm_branches(s, s->hold, s->hold_size);
  s->position += s->hold_converted;
  if (s->last_status == XZ_STATUS_DONE) {
    // The block's last 1-3 bytes are not examined: they go out as LZMA2 produced them.
    s->hold_converted = s->hold_size;
  }
  bcj_drain_filtered(s, b);
  return s->last_status == XZ_STATUS_DONE && s->hold_size == 0 ? XZ_STATUS_DONE
                                                               : XZ_STATUS_CONTINUE;
}

xz_status decode_multi_call(bcj_filter_state* s, lzma2_decoder_state* lzma2, xz_io_buffers* b) {
  if (s->hold_converted > 0) {
    bcj_drain_filtered(s, b);
    if (s->hold_converted > 0) {
      return XZ_STATUS_CONTINUE;
    }
    if (s->last_status == XZ_STATUS_DONE) {
      return XZ_STATUS_DONE;
    }
  }
  if (s->hold_size == 0 || s->hold_size < b->out_size - b->out_pos) {
    return decode_into_output(s, lzma2, b);
  }
  return decode_into_hold(s, lzma2, b);
}

}  // namespace

bcj_filter_state* bcj_filter_new(bool single_call) {
  auto* s = static_cast<bcj_filter_state*>(arena_alloc(sizeof(bcj_filter_state)));
  if (s != nullptr) {
    s->single_call = single_call;
  }
  return s;
}

xz_status bcj_filter_select(bcj_filter_state* s, uint8_t id) {
  if (id != bcj_filter_id_arm) {
    return XZ_STATUS_UNSUPPORTED;
  }
  s->filter_id = id;
  s->last_status = XZ_STATUS_CONTINUE;
  s->position = 0;
  s->hold_converted = 0;
  s->hold_size = 0;
  return XZ_STATUS_CONTINUE;
}

namespace {

void convert_branch(uint8_t* unit, uint32_t position) {
  const uint32_t stored = static_cast<uint32_t>(unit[0]) | static_cast<uint32_t>(unit[1]) << 8 |
                          static_cast<uint32_t>(unit[2]) << 16;
  const uint32_t target = (stored << 2) - (position + pipeline_offset);
  unit[0] = static_cast<uint8_t>(target >> 2);
  unit[1] = static_cast<uint8_t>(target >> 10);
  unit[2] = static_cast<uint8_t>(target >> 18);
}

// Groups of four units are passed over while none of their top bytes marks a branch: most of
// the span.
constexpr uint32_t group_size = 16;

// The first group from `unit` that holds a branch, or groups_end.
#if defined(__arm__) && !defined(__thumb__)
// On ARM the four tests chain through conditional compares: twelve instructions a group, where
// the compiler spends nineteen.
uint8_t* next_group_with_branch(uint8_t* unit, const uint8_t* groups_end) {
  uint32_t a;
  uint32_t b;
  uint32_t c;
  uint32_t d;
  asm("1:\n\t"
      "cmp %[unit], %[groups_end]\n\t"
      "beq 2f\n\t"
      "ldrb %[a], [%[unit], #3]\n\t"
      "ldrb %[b], [%[unit], #7]\n\t"
      "ldrb %[c], [%[unit], #11]\n\t"
      "ldrb %[d], [%[unit], #15]\n\t"
      "cmp %[a], #0xEB\n\t"
      "cmpne %[b], #0xEB\n\t"
      "cmpne %[c], #0xEB\n\t"
      "cmpne %[d], #0xEB\n\t"
      "addne %[unit], %[unit], #16\n\t"
      "bne 1b\n\t"
      "2:\n\t"
      : [unit] "+r"(unit), [a] "=&r"(a), [b] "=&r"(b), [c] "=&r"(c), [d] "=&r"(d)
      : [groups_end] "r"(groups_end), "m"(*unit)
      : "cc", "memory");
  return unit;
}
#else
uint8_t* next_group_with_branch(uint8_t* unit, const uint8_t* groups_end) {
  while (unit != groups_end && unit[3] != branch_with_link_always &&
         unit[7] != branch_with_link_always && unit[11] != branch_with_link_always &&
         unit[15] != branch_with_link_always) {
    unit += group_size;
  }
  return unit;
}
#endif
static_assert(branch_with_link_always == 0xEB, "the group test compares with 0xEB");

}  // namespace

uint32_t bcj_decode_arm_branches(bcj_filter_state* s, uint8_t* span, uint32_t length) {
  const uint32_t n = length & ~3u;
  uint8_t* const groups_end = span + (n & ~(group_size - 1));
  uint8_t* const end = span + n;
  // A group with a branch, and the last units after the groups, go one unit at a time.
  uint8_t* unit = span;
  uint8_t* stop;
  do {
    unit = next_group_with_branch(unit, groups_end);
    stop = unit != groups_end ? unit + group_size : end;
    for (; unit != stop; unit += 4) {
      if (unit[3] == branch_with_link_always) {
        convert_branch(unit, s->position + static_cast<uint32_t>(unit - span));
      }
    }
  } while (stop != end);
  return n;
}

void bcj_drain_filtered(bcj_filter_state* s, xz_io_buffers* b) {
  const uint32_t n = min_u32(s->hold_converted, b->out_size - b->out_pos);
  xz_copy_bytes(b->out + b->out_pos, s->hold, n);
  b->out_pos += n;
  s->hold_size -= n;
  s->hold_converted -= n;
  xz_move_bytes(s->hold, s->hold + n, s->hold_size);
}

xz_status bcj_filter_decode(bcj_filter_state* s, lzma2_decoder_state* lzma2, xz_io_buffers* b) {
  if (!s->single_call) {
    return decode_multi_call(s, lzma2, b);
  }
  // The output is LZMA2's dictionary: the block is converted only once it is complete, since
  // later matches still copy the unconverted bytes.
  const uint32_t span_start = b->out_pos;
  s->last_status = lzma2_decode_chunks(lzma2, b);
  if (s->last_status != XZ_STATUS_DONE) {
    return s->last_status;
  }
  s->position += bcj_decode_arm_branches(s, b->out + span_start, b->out_pos - span_start);
  return XZ_STATUS_DONE;
}
