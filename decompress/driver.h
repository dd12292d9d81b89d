// The decompression driver: the start-up code's one call into the decompression path.
#pragma once

#include <stdint.h>

extern "C" {

// The decompressor's own copies of where the kernel goes and of the machine number; written by
// the driver, read by nothing in the image.
extern uintptr_t output_base;
extern uint32_t machine_id;

// Unpacks the payload to `output` with the arena [arena_first, arena_limit); returns 0, and only
// on success: every failure ends in halt_with_message.
int32_t unpack_kernel_payload(uintptr_t output, uintptr_t arena_first, uintptr_t arena_limit,
                              uint32_t machine_number);
}

// Where the payload lies: the .xz stream followed by the 4-byte decompressed_size_word.
void kernel_payload_bounds(const uint8_t** begin, const uint8_t** end);
