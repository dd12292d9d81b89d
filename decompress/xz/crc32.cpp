#include "decompress/xz/crc32.h"

uint32_t crc32_table[256];

void crc32_build_table() {
  constexpr uint32_t polynomial = 0xEDB88320;
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) {
      c = (c >> 1) ^ ((c & 1) != 0 ? polynomial : 0);
    }
    crc32_table[i] = c;
  }
}

uint32_t crc32_accumulate(const uint8_t* data, uint32_t size, uint32_t previous) {
  if (size == 0) {
    return previous;
  }
  uint32_t c = ~previous;
  const uint8_t* const end = data + size;
  for (; data != end; ++data) {
    c = crc32_table[(c ^ *data) & 0xFF] ^ (c >> 8);
  }
  return ~c;
}
