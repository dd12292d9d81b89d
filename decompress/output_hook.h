// The byte sink behind every text of the decompression path.
#pragma once

#include <stdint.h>

extern "C" void emit_char(uint8_t byte);
