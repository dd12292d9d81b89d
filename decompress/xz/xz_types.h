// What every layer of the .xz decoder shares: its status, its input and output window and the
// mode it was created in.
#pragma once

#include <stdint.h>

constexpr uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Returned by value from every layer. The underlying type is fixed so that any int, also one no
// layer produces, is a valid value: the entry maps unknown values to its "Bug" message.
enum xz_status : int32_t {
  // Only inside the step loops of the stream and chunk decoders: the step lets the loop go on.
  // No layer returns it.
  XZ_STATUS_GO_ON = -1,
  XZ_STATUS_CONTINUE = 0,
  XZ_STATUS_DONE = 1,
  XZ_STATUS_NO_MEMORY = 3,
  XZ_STATUS_DICT_TOO_LARGE = 4,
  XZ_STATUS_BAD_MAGIC = 5,
  XZ_STATUS_UNSUPPORTED = 6,
  XZ_STATUS_CORRUPT = 7,
  XZ_STATUS_STALLED = 8,
};

// Fixed at creation. Only the single-call mode is used by the boot image: the output buffer is
// then also the dictionary.
enum xz_decode_mode : uint32_t {
  XZ_MODE_SINGLE_CALL = 0,
  XZ_MODE_FIXED_DICTIONARY = 1,
  XZ_MODE_GROWING_DICTIONARY = 2,
};

// Owned by the caller; each layer consumes from in_pos and produces at out_pos, and nothing is
// ever written at or past out_size.
struct xz_io_buffers {
  const uint8_t* in;
  uint32_t in_pos;
  uint32_t in_size;
  uint8_t* out;
  uint32_t out_pos;
  uint32_t out_size;
};

// Byte moves for the decoder. The image links its own memcpy/memmove/memset, so these compile to
// plain calls of those routines (or inline code) in every build.
inline void xz_copy_bytes(uint8_t* to, const uint8_t* from, uint32_t count) {
  __builtin_memcpy(to, from, count);
}

inline void xz_move_bytes(uint8_t* to, const uint8_t* from, uint32_t count) {
  __builtin_memmove(to, from, count);
}

inline void xz_fill_bytes(uint8_t* to, uint8_t value, uint32_t count) {
  __builtin_memset(to, value, count);
}
