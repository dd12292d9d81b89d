// The CRC-32 of the .xz format (reflected polynomial 0xEDB88320, value inverted on entry and
// exit), one table lookup a byte.
#pragma once

#include <stdint.h>

// Zero-initialised; usable only after crc32_build_table, which the entry runs on every call.
extern uint32_t crc32_table[256];

void crc32_build_table();

// The CRC-32 of `size` bytes at `data` continued from `previous` (0 starts a new CRC).
uint32_t crc32_accumulate(const uint8_t* data, uint32_t size, uint32_t previous);
