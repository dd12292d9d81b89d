// The fixed arena of the decompression path: 8-byte aligned blocks handed out in address order,
// given back only as a whole when the last live block is released.
#pragma once

#include <stdint.h>

extern "C" {

// Arena bounds and bookkeeping. They live in the zero-initialised data, so a fresh image reads
// them as 0; a cursor of 0 stands for arena_start.
extern uintptr_t arena_start;
extern uintptr_t arena_end;
extern uintptr_t arena_cursor;
extern int32_t arena_live_count;

// A block of `size` bytes, 8-byte aligned, or null (negative size, or no room left).
void* arena_alloc(int32_t size);

// One live block fewer; the arena is fresh again when none is left. The block is not examined.
void arena_release(void* block);
}
