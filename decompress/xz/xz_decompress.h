// The single-call entry of the .xz decoder: one whole stream in memory, decoded into one output
// room, failures reported through a callback.
#pragma once

#include <stdint.h>

#include "decompress/xz/xz_types.h"

using xz_error_callback = void (*)(const char* message);

// Decodes the stream at `in` into `out`, writing nothing at or past `out_size`. Returns 0 when the
// whole stream decoded and verified; otherwise calls `error` once with the failure's message and
// returns -1. Bytes after the stream are never read.
int32_t xz_decompress_image(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_size,
                            xz_error_callback error);

// The entry's message for a decoder status (null for XZ_STATUS_DONE).
const char* xz_status_message(xz_status status);

// Text of the failure to create a decoder.
extern const char xz_message_no_memory[];
