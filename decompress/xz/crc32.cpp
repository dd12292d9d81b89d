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

#if defined(__arm__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// On ARM a word of four bytes costs fewer instructions through four tables, one for each byte's
// distance from the word's end (entry i of table k is the CRC of byte i followed by k zero
// bytes), than as four steps of one table: one exclusive or with the word, then four
// independent lookups that an AND and a scaled load each reach.
constexpr bool crc32_word_tables = true;
uint32_t crc32_slices[3][256];

void crc32_build_slices() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = crc32_table[i];
    for (uint32_t k = 0; k < 3; ++k) {
      c = crc32_table[c & 0xFF] ^ (c >> 8);
      crc32_slices[k][i] = c;
    }
  }
}

// clang-format off
// One word: each byte is masked in place and the load scales it to its entry, so a byte costs
// one AND and one load (the compiler shifts first and masks after, one more instruction).
#define CRC32_ARM_WORD                                      \
  "ldr %[x], [%[data]], #4\n\t"                             \
  "eor %[c], %[c], %[x]\n\t"                                \
  "and %[x], %[c], #0xFF\n\t"                               \
  "and %[y], %[c], #0xFF00\n\t"                             \
  "and %[z], %[c], #0xFF0000\n\t"                           \
  "and %[c], %[c], #0xFF000000\n\t"                         \
  "ldr %[x], [%[t3], %[x], lsl #2]\n\t"                     \
  "ldr %[y], [%[t2], %[y], lsr #6]\n\t"                     \
  "ldr %[z], [%[t1], %[z], lsr #14]\n\t"                    \
  "ldr %[c], [%[t0], %[c], lsr #22]\n\t"                    \
  "eor %[c], %[c], %[x]\n\t"                                \
  "eor %[c], %[c], %[y]\n\t"                                \
  "eor %[c], %[c], %[z]\n\t"
// clang-format on

// Whole aligned words from data to end, four at a time while they last.
uint32_t crc32_update_words(uint32_t c, const uint8_t* data, const uint8_t* end) {
  const uint32_t* const t0 = crc32_table;
  const uint32_t* const t1 = crc32_slices[0];
  const uint32_t* const t2 = crc32_slices[1];
  const uint32_t* const t3 = crc32_slices[2];
  uint32_t x;
  uint32_t y;
  uint32_t z;
  while (end - data >= 16) {
    asm(CRC32_ARM_WORD CRC32_ARM_WORD CRC32_ARM_WORD CRC32_ARM_WORD
        : [c] "+r"(c), [data] "+r"(data), [x] "=&r"(x), [y] "=&r"(y), [z] "=&r"(z)
        : [t0] "r"(t0), [t1] "r"(t1), [t2] "r"(t2), [t3] "r"(t3), "m"(crc32_table),
          "m"(crc32_slices), "m"(*reinterpret_cast<const uint8_t(*)[16]>(data)));
  }
  while (data != end) {
    asm(CRC32_ARM_WORD
        : [c] "+r"(c), [data] "+r"(data), [x] "=&r"(x), [y] "=&r"(y), [z] "=&r"(z)
        : [t0] "r"(t0), [t1] "r"(t1), [t2] "r"(t2), [t3] "r"(t3), "m"(crc32_table),
          "m"(crc32_slices), "m"(*reinterpret_cast<const uint8_t(*)[4]>(data)));
  }
  return c;
}
#undef CRC32_ARM_WORD
#else
constexpr bool crc32_word_tables = false;
void crc32_build_slices() {}
uint32_t crc32_update_words(uint32_t c, const uint8_t*, const uint8_t*) { return c; }
#endif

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
  crc32_build_slices();
}

uint32_t crc32_accumulate(const uint8_t* data, uint32_t size, uint32_t previous) {
  if (size == 0) {
    return previous;
  }
  uint32_t c = ~previous;
  if (crc32_word_tables && size >= 8) {
    const uint32_t head = (0u - reinterpret_cast<uintptr_t>(data)) & 3;
    c = crc32_update(c, data, head);
    data += head;
    size -= head;
    c = crc32_update_words(c, data, data + (size & ~3u));
    data += size & ~3u;
    size &= 3;
  } else if (size >= lanes * lane_span_min) {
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
