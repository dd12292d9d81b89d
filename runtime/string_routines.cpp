// The image's C memory and string routines.
//
// Built with -fno-builtin and -fno-tree-loop-distribute-patterns, so the compiler cannot turn
// these loops back into calls of the routines themselves. The image runs with unaligned accesses
// off: words are used only where both pointers reach word alignment together, bytes elsewhere.
// Every byte comparison is made on unsigned char, whatever the signedness of char.
#include "runtime/string_routines.h"

#include <stddef.h>
#include <stdint.h>

namespace {

typedef uint32_t __attribute__((may_alias)) word;
constexpr uintptr_t word_mask = sizeof(word) - 1;
// Below this many bytes, aligning first costs more than it saves.
constexpr size_t word_threshold = 2 * sizeof(word);

bool is_word_aligned(const void* p) { return (reinterpret_cast<uintptr_t>(p) & word_mask) == 0; }

bool share_word_offset(const void* a, const void* b) {
  return ((reinterpret_cast<uintptr_t>(a) ^ reinterpret_cast<uintptr_t>(b)) & word_mask) == 0;
}

void copy_bytes_forward(uint8_t* to, const uint8_t* from, size_t count) {
  for (; count != 0; --count) {
    *to++ = *from++;
  }
}

// Both pointers word-aligned; returns the bytes left over (fewer than a word).
size_t copy_words_forward(uint8_t*& to, const uint8_t*& from, size_t count) {
  word* wto = reinterpret_cast<word*>(to);
  const word* wfrom = reinterpret_cast<const word*>(from);
  for (; count >= 4 * sizeof(word); count -= 4 * sizeof(word), wto += 4, wfrom += 4) {
    const word a = wfrom[0], b = wfrom[1], c = wfrom[2], d = wfrom[3];
    wto[0] = a;
    wto[1] = b;
    wto[2] = c;
    wto[3] = d;
  }
  for (; count >= sizeof(word); count -= sizeof(word)) {
    *wto++ = *wfrom++;
  }
  to = reinterpret_cast<uint8_t*>(wto);
  from = reinterpret_cast<const uint8_t*>(wfrom);
  return count;
}

// Safe for overlapping ranges when to lies below from: each word is read before it is written.
void copy_forward(uint8_t* to, const uint8_t* from, size_t count) {
  if (count >= word_threshold && share_word_offset(to, from)) {
    for (; !is_word_aligned(to); --count) {
      *to++ = *from++;
    }
    count = copy_words_forward(to, from, count);
  }
  copy_bytes_forward(to, from, count);
}

// From the ends downwards: safe for overlapping ranges when to lies above from.
void copy_backward(uint8_t* to, const uint8_t* from, size_t count) {
  to += count;
  from += count;
  if (count >= word_threshold && share_word_offset(to, from)) {
    for (; !is_word_aligned(to); --count) {
      *--to = *--from;
    }
    word* wto = reinterpret_cast<word*>(to);
    const word* wfrom = reinterpret_cast<const word*>(from);
    for (; count >= sizeof(word); count -= sizeof(word)) {
      *--wto = *--wfrom;
    }
    to = reinterpret_cast<uint8_t*>(wto);
    from = reinterpret_cast<const uint8_t*>(wfrom);
  }
  for (; count != 0; --count) {
    *--to = *--from;
  }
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
  copy_forward(static_cast<uint8_t*>(to), static_cast<const uint8_t*>(from), count);
  return to;
}

void* ovrel_memmove(void* to, const void* from, size_t count) {
  // Unsigned distance: to below from, or to at or past from's end, both copy forward safely.
  const uintptr_t distance = reinterpret_cast<uintptr_t>(to) - reinterpret_cast<uintptr_t>(from);
  if (distance >= count) {
    copy_forward(static_cast<uint8_t*>(to), static_cast<const uint8_t*>(from), count);
  } else {
    copy_backward(static_cast<uint8_t*>(to), static_cast<const uint8_t*>(from), count);
  }
  return to;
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
