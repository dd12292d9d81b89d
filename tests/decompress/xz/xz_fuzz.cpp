// libFuzzer target over the single-call entry. The output rooms are heap blocks of their exact
// size, so the sanitizer sees any write past a room; the arena must be empty after every call.
#include <stdint.h>
#include <stdlib.h>

#include "decompress/xz/xz_decompress.h"
#include "include/arena.h"

namespace {

alignas(8) uint8_t arena_memory[64 * 1024];

void ignore_message(const char*) {}

void decode_into(const uint8_t* data, uint32_t size, uint32_t room) {
  uint8_t* out = static_cast<uint8_t*>(malloc(room > 0 ? room : 1));
  xz_decompress_image(data, size, out, room, ignore_message);
  free(out);
  if (arena_live_count != 0) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  arena_start = reinterpret_cast<uintptr_t>(arena_memory);
  arena_end = arena_start + sizeof(arena_memory);
  // An exact-size copy of the input, so that a read past its end is seen as well.
  uint8_t* in = static_cast<uint8_t*>(malloc(size > 0 ? size : 1));
  __builtin_memcpy(in, data, size);
  decode_into(in, static_cast<uint32_t>(size), 256 * 1024);
  decode_into(in, static_cast<uint32_t>(size), static_cast<uint32_t>(size % 4096));
  free(in);
  return 0;
}
