// The LZMA2 chunk decoder: chunk headers, dictionary and model resets, stored chunks, and the
// input lookahead that lets the LZMA decoder read without bounds tests.
#pragma once

#include <stdint.h>

#include "decompress/xz/lzma_state.h"
#include "decompress/xz/xz_types.h"

// A new state from the arena, or null. Fixed-dictionary mode also takes its dictionary there.
lzma2_decoder_state* lzma2_decoder_new(xz_decode_mode mode, uint32_t dictionary_max);

// Prepares a new block from the LZMA2 filter's property byte.
xz_status lzma2_set_dictionary_size(lzma2_decoder_state* s, uint8_t property);

// Decodes chunks through the window until the end marker (XZ_STATUS_DONE), a shortage of input
// or output room (XZ_STATUS_CONTINUE) or a fault (XZ_STATUS_CORRUPT).
xz_status lzma2_decode_chunks(lzma2_decoder_state* s, xz_io_buffers* b);

void lzma2_decoder_release(lzma2_decoder_state* s);
