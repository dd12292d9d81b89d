#include "decompress/output_hook.h"

// No output device is touched on the decompression path: the texts pass through the hook all the
// same, so a build that wants them sees every byte.
extern "C" void emit_char(uint8_t) {}
