// The LZMA decoder: literals, matches and repeated matches decoded from the range-coded data of
// one LZMA2 chunk straight into the dictionary. It works on the fields of lzma2_decoder_state.
#pragma once

#include <stdint.h>

#include "decompress/xz/lzma_state.h"

// Decodes symbols while pos is below limit and source_pos is at most source_limit, then
// normalises the range decoder. False, at once, when a match distance reaches outside the
// dictionary. A match cut by limit leaves its rest in pending_length for the next call.
bool lzma_decode_symbols(lzma2_decoder_state* s);
