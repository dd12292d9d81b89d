// The byte sink behind every text of the decompression path.
#pragma once

#include <stdint.h>

extern "C" void emit_char(uint8_t byte);

// Walks a NUL-terminated text through emit_char, one byte at a time.
void emit_text(const char* text);
