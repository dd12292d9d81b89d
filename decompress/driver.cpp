#include "decompress/driver.h"

#include "decompress/halt.h"
#include "decompress/output_hook.h"
#include "decompress/xz/xz_decompress.h"
#include "include/arena.h"

extern "C" {
uintptr_t output_base;
uint32_t machine_id;
}

namespace {

// The little-endian size word behind the stream, read one byte at a time: its offset follows
// from the stream's length and need not be a multiple of 4.
uint32_t read_size_word(const uint8_t* end) {
  const uint8_t* word = end - 4;
  return static_cast<uint32_t>(word[0]) | static_cast<uint32_t>(word[1]) << 8 |
         static_cast<uint32_t>(word[2]) << 16 | static_cast<uint32_t>(word[3]) << 24;
}

}  // namespace

int32_t unpack_kernel_payload(uintptr_t output, uintptr_t arena_first, uintptr_t arena_limit,
                              uint32_t machine_number) {
  output_base = output;
  arena_start = arena_first;
  arena_end = arena_limit;
  machine_id = machine_number;
  emit_text("Uncompressing Ovrel...");

  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
  kernel_payload_bounds(&begin, &end);
  // The kernel's room is its decompressed size: a stream that would produce more stops inside it.
  const int32_t result = xz_decompress_image(begin, static_cast<uint32_t>(end - begin),
                                             reinterpret_cast<uint8_t*>(output),
                                             read_size_word(end), halt_with_message);
  if (result != 0) {
    halt_with_message("decompressor returned an error");
  }
  emit_text(" done, booting the kernel.\n");
  return 0;
}
