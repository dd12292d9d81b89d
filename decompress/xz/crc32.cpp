#include "decompress/xz/crc32.h"

uint32_t crc32_table[256];

namespace {

constexpr uint32_t polynomial = 0xEDB88320;

// Long spans run as four interleaved lanes: each lane is still one table lookup a byte, but the
// lanes' lookups do not wait on each other. The lanes' values are then joined by polynomial
// arithmetic, which gives exactly the CRC of the bytes in order.
constexpr uint32_t lanes = 4;
constexpr uint32_t lane_span_min = 256;

// Bit-reflected polynomials modulo the CRC polynomial: x^0 is the top bit.
constexpr uint32_t reflected_one = 0x80000000;
constexpr uint32_t reflected_x8 = reflected_one >> 8;

uint32_t multiply_mod(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t bit = reflected_one; bit != 0; bit >>= 1) {
    if ((a & bit) != 0) {
      product ^= b;
    }
    b = (b >> 1) ^ ((b & 1) != 0 ? polynomial : 0);
  }
  return product;
}

// x^(8 * bytes): what a register value becomes after `bytes` further bytes of zeros.
uint32_t zeros_operator(uint32_t bytes) {
  uint32_t result = reflected_one;
  uint32_t power = reflected_x8;
  for (; bytes != 0; bytes >>= 1) {
    if ((bytes & 1) != 0) {
      result = multiply_mod(result, power);
    }
    power = multiply_mod(power, power);
  }
  return result;
}

uint32_t crc32_update(uint32_t c, const uint8_t* data, uint32_t size) {
  const uint8_t* const end = data + size;
  for (; data != end; ++data) {
    c = crc32_table[(c ^ *data) & 0xFF] ^ (c >> 8);
  }
  return c;
}

// A lane's next bytes. On little-endian ARM four of them come from one aligned word: the image
// has no unaligned loads, and one load in place of four saves three instructions every four
// bytes. Elsewhere a byte load costs no more than the shift that takes a byte out of a word.
#if defined(__arm__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr uint32_t lane_step = 4;

inline uint32_t crc32_lane_step(uint32_t c, const uint8_t* data) {
  typedef uint32_t __attribute__((may_alias)) word;
  const uint32_t w = *reinterpret_cast<const word*>(data);
  c = crc32_table[(c ^ w) & 0xFF] ^ (c >> 8);
  c = crc32_table[(c ^ (w >> 8)) & 0xFF] ^ (c >> 8);
  c = crc32_table[(c ^ (w >> 16)) & 0xFF] ^ (c >> 8);
  return crc32_table[(c ^ (w >> 24)) & 0xFF] ^ (c >> 8);
}
#else
constexpr uint32_t lane_step = 1;

inline uint32_t crc32_lane_step(uint32_t c, const uint8_t* data) {
  return crc32_table[(c ^ *data) & 0xFF] ^ (c >> 8);
}
#endif

// Four lanes of lane_size bytes each; lane_size is a multiple of 4 and data word-aligned.
uint32_t crc32_update_lanes(uint32_t c, const uint8_t* data, uint32_t lane_size) {
  const uint8_t* a = data;
  const uint8_t* b = a + lane_size;
  const uint8_t* d = b + lane_size;
  const uint8_t* e = d + lane_size;
  uint32_t c1 = 0;
  uint32_t c2 = 0;
  uint32_t c3 = 0;
  for (uint32_t i = 0; i < lane_size; i += lane_step) {
    c = crc32_lane_step(c, a + i);
    c1 = crc32_lane_step(c1, b + i);
    c2 = crc32_lane_step(c2, d + i);
    c3 = crc32_lane_step(c3, e + i);
  }
  const uint32_t shift = zeros_operator(lane_size);
  c = multiply_mod(c, shift) ^ c1;
  c = multiply_mod(c, shift) ^ c2;
  return multiply_mod(c, shift) ^ c3;
}

}  // namespace

void crc32_build_table() {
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
  if (size >= lanes * lane_span_min) {
    // The lanes start at a word boundary and span whole words.
    const uint32_t head = (0u - reinterpret_cast<uintptr_t>(data)) & 3;
    c = crc32_update(c, data, head);
    data += head;
    size -= head;
    const uint32_t lane_size = size / lanes & ~3u;
    c = crc32_update_lanes(c, data, lane_size);
    data += lanes * lane_size;
    size -= lanes * lane_size;
  }
  return ~crc32_update(c, data, size);
}
