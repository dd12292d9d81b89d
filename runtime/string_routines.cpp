// The image's C memory and string routines.
//
// Built with -fno-builtin and -fno-tree-loop-distribute-patterns, so the compiler cannot turn
// these loops back into calls of the routines themselves. The image runs with unaligned accesses
// off: every word access is aligned. Moves align the destination first; a source at another
// offset within a word is read in aligned words too, each word written joined from two read
// (little-endian), and no byte outside the source range is read. Every byte comparison is made
// on unsigned char, whatever the signedness of char.
#include "runtime/string_routines.h"

#include <stddef.h>
#include <stdint.h>

namespace {

typedef uint32_t __attribute__((may_alias)) word;
constexpr uintptr_t word_mask = sizeof(word) - 1;
constexpr uint32_t word_bits = 8 * sizeof(word);
// Below this many bytes, aligning first costs more than it saves.
constexpr size_t word_threshold = 2 * sizeof(word);
// Joining words costs more set-up: below this many bytes, once aligned, bytes cost less.
constexpr size_t joined_min = 5 * sizeof(word);

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "words are joined in little-endian order");

uint32_t word_offset(const void* p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) & word_mask);
}

bool is_word_aligned(const void* p) { return word_offset(p) == 0; }

#if defined(__arm__) && !defined(__thumb__)
// ARM moves blocks of eight words with one load-multiple and one store-multiple, through r3-r10
// (r11 may be the frame pointer); a joined move keeps its carried bytes in r2 upward and in r12
// downward, each the register on the stored side of the eight. The block loops are calls of
// their own, so that short moves save none of those registers.
constexpr bool move_blocks = true;
constexpr size_t block_words = 8;

// clang-format off
#define MOVE_BLOCK_LOOP_END                                    \
  "subs %[blocks], %[blocks], #1\n\t"                          \
  "bne 1b\n\t"
// Upward: word A becomes its bytes above the join followed by B's below it.
#define MOVE_JOIN_UP(A, B)                                     \
  "mov " A ", " A ", lsr %[down]\n\t"                          \
  "orr " A ", " A ", " B ", lsl %[up]\n\t"
#define MOVE_JOINED_BLOCKS_UP                                  \
  "1:\n\t"                                                     \
  "ldmia %[from]!, {r3-r10}\n\t"                               \
  "orr r2, r2, r3, lsl %[up]\n\t"                              \
  MOVE_JOIN_UP("r3", "r4") MOVE_JOIN_UP("r4", "r5")            \
  MOVE_JOIN_UP("r5", "r6") MOVE_JOIN_UP("r6", "r7")            \
  MOVE_JOIN_UP("r7", "r8") MOVE_JOIN_UP("r8", "r9")            \
  MOVE_JOIN_UP("r9", "r10")                                    \
  "stmia %[to]!, {r2-r9}\n\t"                                  \
  "mov r2, r10, lsr %[down]\n\t"                               \
  MOVE_BLOCK_LOOP_END
// Downward: word A becomes B's bytes above the join followed by its own below it.
#define MOVE_JOIN_DOWN(A, B)                                   \
  "mov " A ", " A ", lsl %[up]\n\t"                            \
  "orr " A ", " A ", " B ", lsr %[down]\n\t"
#define MOVE_JOINED_BLOCKS_DOWN                                \
  "1:\n\t"                                                     \
  "ldmdb %[from]!, {r3-r10}\n\t"                               \
  "orr r12, r12, r10, lsr %[down]\n\t"                         \
  MOVE_JOIN_DOWN("r10", "r9") MOVE_JOIN_DOWN("r9", "r8")       \
  MOVE_JOIN_DOWN("r8", "r7") MOVE_JOIN_DOWN("r7", "r6")        \
  MOVE_JOIN_DOWN("r6", "r5") MOVE_JOIN_DOWN("r5", "r4")        \
  MOVE_JOIN_DOWN("r4", "r3")                                   \
  "stmdb %[to]!, {r4-r10, r12}\n\t"                            \
  "mov r12, r3, lsl %[up]\n\t"                                 \
  MOVE_BLOCK_LOOP_END
#define MOVE_BLOCKS_UP                                         \
  "1:\n\t"                                                     \
  "ldmia %[from]!, {r3-r10}\n\t"                               \
  "stmia %[to]!, {r3-r10}\n\t"                                 \
  MOVE_BLOCK_LOOP_END
#define MOVE_BLOCKS_DOWN                                       \
  "1:\n\t"                                                     \
  "ldmdb %[from]!, {r3-r10}\n\t"                               \
  "stmdb %[to]!, {r3-r10}\n\t"                                 \
  MOVE_BLOCK_LOOP_END
// clang-format on
#define MOVE_BLOCK_OPERANDS [to] "+r"(to), [from] "+r"(from), [blocks] "+r"(blocks)
#define MOVE_SHIFTS         [up] "i"(up), [down] "i"(word_bits - up)
#define MOVE_BLOCK_CLOBBERS "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "cc", "memory"

// `blocks` (at least 1) blocks upward from the starts, both sides aligned.
__attribute__((noinline)) void move_blocks_up(word* to, const word* from, size_t blocks) {
  asm volatile(MOVE_BLOCKS_UP:MOVE_BLOCK_OPERANDS : : MOVE_BLOCK_CLOBBERS);
}

// The same downward from the ends.
__attribute__((noinline)) void move_blocks_down(word* to, const word* from, size_t blocks) {
  asm volatile(MOVE_BLOCKS_DOWN:MOVE_BLOCK_OPERANDS : : MOVE_BLOCK_CLOBBERS);
}

// `blocks` joined blocks upward: `carry` and `up` as in copy_joined_up; returns the carry.
template <uint32_t up>
__attribute__((noinline)) word move_joined_blocks_up(word* to, const word* from, size_t blocks,
                                                     word carry) {
  register word carried asm("r2") = carry;
  asm volatile(MOVE_JOINED_BLOCKS_UP
               : MOVE_BLOCK_OPERANDS, "+r"(carried)
               : MOVE_SHIFTS
               : MOVE_BLOCK_CLOBBERS);
  return carried;
}

// The same downward from the ends, `carry` and `up` as in copy_joined_down.
template <uint32_t up>
__attribute__((noinline)) word move_joined_blocks_down(word* to, const word* from, size_t blocks,
                                                       word carry) {
  register word carried asm("r12") = carry;
  asm volatile(MOVE_JOINED_BLOCKS_DOWN
               : MOVE_BLOCK_OPERANDS, "+r"(carried)
               : MOVE_SHIFTS
               : MOVE_BLOCK_CLOBBERS);
  return carried;
}
#undef MOVE_BLOCK_CLOBBERS
#undef MOVE_SHIFTS
#undef MOVE_BLOCK_OPERANDS
#undef MOVE_BLOCKS_DOWN
#undef MOVE_BLOCKS_UP
#undef MOVE_JOINED_BLOCKS_DOWN
#undef MOVE_JOIN_DOWN
#undef MOVE_JOINED_BLOCKS_UP
#undef MOVE_JOIN_UP
#undef MOVE_BLOCK_LOOP_END

word move_joined_blocks_up(word* to, const word* from, size_t blocks, word carry, uint32_t up) {
  if (up == 8) {
    return move_joined_blocks_up<8>(to, from, blocks, carry);
  }
  if (up == 16) {
    return move_joined_blocks_up<16>(to, from, blocks, carry);
  }
  return move_joined_blocks_up<24>(to, from, blocks, carry);
}

word move_joined_blocks_down(word* to, const word* from, size_t blocks, word carry, uint32_t up) {
  if (up == 8) {
    return move_joined_blocks_down<8>(to, from, blocks, carry);
  }
  if (up == 16) {
    return move_joined_blocks_down<16>(to, from, blocks, carry);
  }
  return move_joined_blocks_down<24>(to, from, blocks, carry);
}
#else
constexpr bool move_blocks = false;
constexpr size_t block_words = 8;
void move_blocks_up(word*, const word*, size_t) {}
void move_blocks_down(word*, const word*, size_t) {}
word move_joined_blocks_up(word*, const word*, size_t, word carry, uint32_t) { return carry; }
word move_joined_blocks_down(word*, const word*, size_t, word carry, uint32_t) { return carry; }
#endif
constexpr size_t block_bytes = block_words * sizeof(word);

void copy_bytes_forward(uint8_t* to, const uint8_t* from, size_t count) {
  for (; count != 0; --count) {
    *to++ = *from++;
  }
}

void copy_bytes_backward(uint8_t* to, const uint8_t* from, size_t count) {
  for (; count != 0; --count) {
    *--to = *--from;
  }
}

// Whole words upward, both sides aligned; returns the bytes left over (fewer than a word).
size_t copy_words_up(word*& to, const word*& from, size_t count) {
  // Four words a step where no blocks move.
  for (; !move_blocks && count >= 4 * sizeof(word); count -= 4 * sizeof(word), to += 4, from += 4) {
    const word a = from[0], b = from[1], c = from[2], d = from[3];
    to[0] = a;
    to[1] = b;
    to[2] = c;
    to[3] = d;
  }
  for (; count >= sizeof(word); count -= sizeof(word)) {
    *to++ = *from++;
  }
  return count;
}

// The same downward, to and from at the ends.
size_t copy_words_down(word*& to, const word*& from, size_t count) {
  for (; count >= sizeof(word); count -= sizeof(word)) {
    *--to = *--from;
  }
  return count;
}

// The ways below finish a move of `count` bytes at `to` and `from` and return `start`, so that
// the routines above them end in a jump. Each that moves blocks is out of line, so that shorter
// moves save none of the registers it needs.

// Both sides word-aligned, count at least a block.
__attribute__((noinline)) void* copy_blocks_up(uint8_t* to, const uint8_t* from, size_t count,
                                               void* start) {
  word* wto = reinterpret_cast<word*>(to);
  const word* wfrom = reinterpret_cast<const word*>(from);
  const size_t blocks = count / block_bytes;
  move_blocks_up(wto, wfrom, blocks);
  wto += blocks * block_words;
  wfrom += blocks * block_words;
  count = copy_words_up(wto, wfrom, count % block_bytes);
  copy_bytes_forward(reinterpret_cast<uint8_t*>(wto), reinterpret_cast<const uint8_t*>(wfrom),
                     count);
  return start;
}

// The same downward, to and from at the ends.
__attribute__((noinline)) void* copy_blocks_down(uint8_t* to, const uint8_t* from, size_t count,
                                                 void* start) {
  word* wto = reinterpret_cast<word*>(to);
  const word* wfrom = reinterpret_cast<const word*>(from);
  const size_t blocks = count / block_bytes;
  move_blocks_down(wto, wfrom, blocks);
  wto -= blocks * block_words;
  wfrom -= blocks * block_words;
  count = copy_words_down(wto, wfrom, count % block_bytes);
  copy_bytes_backward(reinterpret_cast<uint8_t*>(wto), reinterpret_cast<const uint8_t*>(wfrom),
                      count);
  return start;
}

// `to` word-aligned, `from` not, count at least joined_min. The carry holds the source bytes
// read but not yet written, k of them (1 to 3, from's distance to its next word boundary), in
// its low end: each word written is the carry with the next word read shifted up by k bytes,
// whose top k bytes are carried on. The carried bytes are moved again as bytes at the end, so
// no word is read past the source's end.
__attribute__((noinline)) void* copy_joined_up(uint8_t* to, const uint8_t* from, size_t count,
                                               void* start) {
  const uint32_t k = sizeof(word) - word_offset(from);
  const uint32_t up = 8 * k;
  const uint32_t down = word_bits - up;
  word carry = from[0];
  if (k > 1) {
    carry |= word{from[1]} << 8;
  }
  if (k > 2) {
    carry |= word{from[2]} << 16;
  }
  word* wto = reinterpret_cast<word*>(to);
  const word* wfrom = reinterpret_cast<const word*>(from + k);
  size_t left = count - k;
  if (move_blocks && left >= block_bytes) {
    const size_t blocks = left / block_bytes;
    carry = move_joined_blocks_up(wto, wfrom, blocks, carry, up);
    wto += blocks * block_words;
    wfrom += blocks * block_words;
    left %= block_bytes;
  }
  for (; left >= sizeof(word); left -= sizeof(word)) {
    const word next = *wfrom++;
    *wto++ = carry | (next << up);
    carry = next >> down;
  }
  copy_bytes_forward(reinterpret_cast<uint8_t*>(wto), reinterpret_cast<const uint8_t*>(wfrom) - k,
                     left + k);
  return start;
}

// The same downward, to and from at the ends. The carry holds the m bytes (from's offset in its
// word) below from in its top end; each word written is the carry with the next word read
// shifted down by m bytes, whose low m bytes are carried on.
__attribute__((noinline)) void* copy_joined_down(uint8_t* to, const uint8_t* from, size_t count,
                                                 void* start) {
  const uint32_t m = word_offset(from);
  const uint32_t down = 8 * m;
  const uint32_t up = word_bits - down;
  word carry = word{from[-1]} << 24;
  if (m > 1) {
    carry |= word{from[-2]} << 16;
  }
  if (m > 2) {
    carry |= word{from[-3]} << 8;
  }
  word* wto = reinterpret_cast<word*>(to);
  const word* wfrom = reinterpret_cast<const word*>(from - m);
  size_t left = count - m;
  if (move_blocks && left >= block_bytes) {
    const size_t blocks = left / block_bytes;
    carry = move_joined_blocks_down(wto, wfrom, blocks, carry, up);
    wto -= blocks * block_words;
    wfrom -= blocks * block_words;
    left %= block_bytes;
  }
  for (; left >= sizeof(word); left -= sizeof(word)) {
    const word next = *--wfrom;
    *--wto = carry | (next >> down);
    carry = next << up;
  }
  copy_bytes_backward(reinterpret_cast<uint8_t*>(wto), reinterpret_cast<const uint8_t*>(wfrom) + m,
                      left + m);
  return start;
}

// At least word_threshold bytes, to below from where they overlap: every byte is read before a
// byte at or above its address is written, and the carried bytes that move again as bytes lie
// above every word written. Out of line, so that short moves save no registers for it.
__attribute__((noinline)) void* copy_long_forward(uint8_t* to, const uint8_t* from, size_t count) {
  void* const start = to;
  for (; !is_word_aligned(to); --count) {
    *to++ = *from++;
  }
  if (is_word_aligned(from)) {
    if (move_blocks && count >= block_bytes) {
      return copy_blocks_up(to, from, count, start);
    }
    word* wto = reinterpret_cast<word*>(to);
    const word* wfrom = reinterpret_cast<const word*>(from);
    count = copy_words_up(wto, wfrom, count);
    to = reinterpret_cast<uint8_t*>(wto);
    from = reinterpret_cast<const uint8_t*>(wfrom);
  } else if (count >= joined_min) {
    return copy_joined_up(to, from, count, start);
  }
  copy_bytes_forward(to, from, count);
  return start;
}

// The same from the ends downward, to above from where they overlap.
__attribute__((noinline)) void* copy_long_backward(uint8_t* to, const uint8_t* from, size_t count) {
  void* const start = to;
  to += count;
  from += count;
  for (; !is_word_aligned(to); --count) {
    *--to = *--from;
  }
  if (is_word_aligned(from)) {
    if (move_blocks && count >= block_bytes) {
      return copy_blocks_down(to, from, count, start);
    }
    word* wto = reinterpret_cast<word*>(to);
    const word* wfrom = reinterpret_cast<const word*>(from);
    count = copy_words_down(wto, wfrom, count);
    to = reinterpret_cast<uint8_t*>(wto);
    from = reinterpret_cast<const uint8_t*>(wfrom);
  } else if (count >= joined_min) {
    return copy_joined_down(to, from, count, start);
  }
  copy_bytes_backward(to, from, count);
  return start;
}

// Fewer than word_threshold bytes, each way; both return to. Out of line, where nothing else
// competes for the registers.
__attribute__((noinline)) void* copy_short_forward(uint8_t* to, const uint8_t* from, size_t count) {
  copy_bytes_forward(to, from, count);
  return to;
}

__attribute__((noinline)) void* copy_short_backward(uint8_t* to, const uint8_t* from,
                                                    size_t count) {
  copy_bytes_backward(to + count, from + count, count);
  return to;
}

void* copy_forward(uint8_t* to, const uint8_t* from, size_t count) {
  return count >= word_threshold ? copy_long_forward(to, from, count)
                                 : copy_short_forward(to, from, count);
}

void* copy_backward(uint8_t* to, const uint8_t* from, size_t count) {
  return count >= word_threshold ? copy_long_backward(to, from, count)
                                 : copy_short_backward(to, from, count);
}

void fill_forward(uint8_t* to, uint8_t value, size_t count) {
  if (count >= word_threshold) {
    for (; !is_word_aligned(to); --count) {
      *to++ = value;
    }
    const word pattern = value * word{0x01010101};
    word* wto = reinterpret_cast<word*>(to);
    for (; count >= 4 * sizeof(word); count -= 4 * sizeof(word), wto += 4) {
      wto[0] = pattern;
      wto[1] = pattern;
      wto[2] = pattern;
      wto[3] = pattern;
    }
    for (; count >= sizeof(word); count -= sizeof(word)) {
      *wto++ = pattern;
    }
    to = reinterpret_cast<uint8_t*>(wto);
  }
  for (; count != 0; --count) {
    *to++ = value;
  }
}

const unsigned char* bytes_of(const char* text) {
  return reinterpret_cast<const unsigned char*>(text);
}

// True when needle (NUL-terminated, not empty) stands at text.
bool starts_with(const unsigned char* text, const unsigned char* needle) {
  for (; *needle != 0; ++text, ++needle) {
    if (*text != *needle) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" {

void* ovrel_memcpy(void* to, const void* from, size_t count) {
  return copy_forward(static_cast<uint8_t*>(to), static_cast<const uint8_t*>(from), count);
}

void* ovrel_memmove(void* to, const void* from, size_t count) {
  if (to == from) {
    return to;
  }
  // Unsigned distance: to below from, or to at or past from's end, both copy forward safely.
  const uintptr_t distance = reinterpret_cast<uintptr_t>(to) - reinterpret_cast<uintptr_t>(from);
  if (distance >= count) {
    return copy_forward(static_cast<uint8_t*>(to), static_cast<const uint8_t*>(from), count);
  }
  return copy_backward(static_cast<uint8_t*>(to), static_cast<const uint8_t*>(from), count);
}

void* ovrel_memset(void* to, int value, size_t count) {
  fill_forward(static_cast<uint8_t*>(to), static_cast<uint8_t>(value), count);
  return to;
}

int ovrel_memcmp(const void* left, const void* right, size_t count) {
  const uint8_t* l = static_cast<const uint8_t*>(left);
  const uint8_t* r = static_cast<const uint8_t*>(right);
  for (; count != 0; --count, ++l, ++r) {
    if (*l != *r) {
      return *l < *r ? -1 : 1;
    }
  }
  return 0;
}

void* ovrel_memchr(const void* bytes, int value, size_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  const uint8_t wanted = static_cast<uint8_t>(value);
  for (; count != 0; --count, ++p) {
    if (*p == wanted) {
      return const_cast<uint8_t*>(p);
    }
  }
  return nullptr;
}

size_t ovrel_strlen(const char* text) {
  const char* end = text;
  while (*end != 0) {
    ++end;
  }
  return static_cast<size_t>(end - text);
}

size_t ovrel_strnlen(const char* text, size_t limit) {
  size_t length = 0;
  while (length < limit && text[length] != 0) {
    ++length;
  }
  return length;
}

int ovrel_strcmp(const char* left, const char* right) {
  const unsigned char* l = bytes_of(left);
  const unsigned char* r = bytes_of(right);
  for (; *l != 0 && *l == *r; ++l, ++r) {
  }
  return static_cast<int>(*l) - static_cast<int>(*r);
}

int ovrel_strncmp(const char* left, const char* right, size_t limit) {
  const unsigned char* l = bytes_of(left);
  const unsigned char* r = bytes_of(right);
  for (; limit != 0; --limit, ++l, ++r) {
    if (*l != *r || *l == 0) {
      return static_cast<int>(*l) - static_cast<int>(*r);
    }
  }
  return 0;
}

// The terminating NUL counts as part of the string: a search for 0 finds it.
char* ovrel_strchr(const char* text, int value) {
  const unsigned char wanted = static_cast<unsigned char>(value);
  for (const unsigned char* p = bytes_of(text);; ++p) {
    if (*p == wanted) {
      return const_cast<char*>(reinterpret_cast<const char*>(p));
    }
    if (*p == 0) {
      return nullptr;
    }
  }
}

char* ovrel_strrchr(const char* text, int value) {
  const unsigned char wanted = static_cast<unsigned char>(value);
  const unsigned char* found = nullptr;
  for (const unsigned char* p = bytes_of(text);; ++p) {
    if (*p == wanted) {
      found = p;
    }
    if (*p == 0) {
      return const_cast<char*>(reinterpret_cast<const char*>(found));
    }
  }
}

char* ovrel_strstr(const char* haystack, const char* needle) {
  const unsigned char* n = bytes_of(needle);
  if (*n == 0) {
    return const_cast<char*>(haystack);
  }
  for (const unsigned char* h = bytes_of(haystack); *h != 0; ++h) {
    if (starts_with(h, n)) {
      return const_cast<char*>(reinterpret_cast<const char*>(h));
    }
  }
  return nullptr;
}

}  // extern "C"

#if defined(OVREL_IMAGE)
// The standard names, for everything else linked into the image.
#define OVREL_STANDARD_NAME(name) \
  extern "C" __attribute__((alias("ovrel_" #name))) decltype(ovrel_##name) name;
OVREL_STANDARD_NAME(memcpy)
OVREL_STANDARD_NAME(memmove)
OVREL_STANDARD_NAME(memset)
OVREL_STANDARD_NAME(memcmp)
OVREL_STANDARD_NAME(memchr)
OVREL_STANDARD_NAME(strlen)
OVREL_STANDARD_NAME(strnlen)
OVREL_STANDARD_NAME(strcmp)
OVREL_STANDARD_NAME(strncmp)
OVREL_STANDARD_NAME(strchr)
OVREL_STANDARD_NAME(strrchr)
OVREL_STANDARD_NAME(strstr)
#undef OVREL_STANDARD_NAME
#endif
