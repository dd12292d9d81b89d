#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "runtime/string_routines.h"

namespace {

int sign(int value) { return (value > 0) - (value < 0); }

// Every start offset within two words on both sides and every length up to three blocks of eight
// words and a few more bytes, so each alignment path and each head and tail length is taken;
// then a few long lengths. The bytes around the target (before its first offset and past the
// longest length) are compared too, so a write outside the range is caught.
constexpr std::size_t max_offset = 8;
constexpr std::size_t max_short = 3 * 32 + 12;
constexpr std::size_t long_lengths[] = {255, 1021, 4096 + 35};
constexpr std::size_t max_length = 4096 + 35;
constexpr std::size_t guard = 64;
constexpr std::size_t buffer_size = guard + max_offset + max_length + guard;

std::vector<std::size_t> lengths() {
  std::vector<std::size_t> all;
  for (std::size_t length = 0; length <= max_short; ++length) {
    all.push_back(length);
  }
  all.insert(all.end(), std::begin(long_lengths), std::end(long_lengths));
  return all;
}

uint8_t pattern_byte(std::size_t i) { return static_cast<uint8_t>(i * 37 + 11 + i / 251); }

std::vector<uint8_t> pattern(std::size_t size, std::size_t seed) {
  std::vector<uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = pattern_byte(i + seed);
  }
  return bytes;
}

TEST(memcpy, copies_exactly_the_range_at_every_alignment) {
  const std::vector<uint8_t> source = pattern(buffer_size, 0);
  const std::vector<uint8_t> before = pattern(buffer_size, 100);
  for (const std::size_t length : lengths()) {
    for (std::size_t from = guard; from < guard + max_offset; ++from) {
      for (std::size_t to = guard; to < guard + max_offset; ++to) {
        std::vector<uint8_t> target = before;
        std::vector<uint8_t> expected = before;
        std::memcpy(expected.data() + to, source.data() + from, length);
        ASSERT_EQ(ovrel_memcpy(target.data() + to, source.data() + from, length),
                  target.data() + to);
        ASSERT_EQ(target, expected)
            << "from +" << from - guard << " to +" << to - guard << ", " << length << " bytes";
      }
    }
  }
}

TEST(memmove, overlapping_ranges_move_intact_both_ways) {
  // Source and target in one buffer: target below, equal to and above the source, overlapping
  // by every amount and apart, up to more than a block; long moves from each source offset.
  constexpr std::size_t span = 32 + max_offset;
  for (const std::size_t length : lengths()) {
    const std::vector<uint8_t> before = pattern(guard + span + length + guard, 0);
    const std::size_t from_end = length > max_short ? guard + 4 : guard + span;
    for (std::size_t from = guard; from < from_end; ++from) {
      for (std::size_t to = guard; to < guard + span; ++to) {
        std::vector<uint8_t> buffer = before;
        std::vector<uint8_t> expected = before;
        std::copy(before.begin() + from, before.begin() + from + length, expected.begin() + to);
        ASSERT_EQ(ovrel_memmove(buffer.data() + to, buffer.data() + from, length),
                  buffer.data() + to);
        ASSERT_EQ(buffer, expected)
            << "from +" << from - guard << " to +" << to - guard << ", " << length << " bytes";
      }
    }
  }
}

// Pages with no access on either side of two that may: a read or write of a word beyond a range
// faults where the range meets an edge (under qemu-arm too, where no sanitizer watches).
class guarded_pages {
 public:
  guarded_pages() {
    map_ = static_cast<uint8_t*>(mmap(nullptr, (data_pages + 2) * page_, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(map_, MAP_FAILED);
    EXPECT_EQ(mprotect(map_, page_, PROT_NONE), 0);
    EXPECT_EQ(mprotect(end(), page_, PROT_NONE), 0);
  }
  ~guarded_pages() { munmap(map_, (data_pages + 2) * page_); }
  guarded_pages(const guarded_pages&) = delete;
  guarded_pages& operator=(const guarded_pages&) = delete;

  uint8_t* begin() { return map_ + page_; }
  uint8_t* end() { return begin() + size(); }
  std::size_t size() const { return data_pages * page_; }

 private:
  static constexpr std::size_t data_pages = 2;
  std::size_t page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  uint8_t* map_;
};

TEST(memcpy_and_memmove, touch_nothing_past_either_end_of_a_range_at_a_page_edge) {
  guarded_pages source;
  guarded_pages target;
  ASSERT_GE(source.size(), max_length + 4);
  const std::vector<uint8_t> bytes = pattern(source.size(), 3);
  std::copy(bytes.begin(), bytes.end(), source.begin());
  for (const std::size_t length : lengths()) {
    for (std::size_t to = 0; to < 4; ++to) {
      // The source ends at the edge (every offset, as the length varies), the target starts
      // at or near the other.
      const uint8_t* const from = source.end() - length;
      ovrel_memcpy(target.begin() + to, from, length);
      ASSERT_TRUE(std::equal(from, from + length, target.begin() + to)) << length << " bytes";
      // The source starts at the edge, the target ends at the other.
      ovrel_memmove(target.end() - length, source.begin() + to, length);
      ASSERT_TRUE(std::equal(target.end() - length, target.end(), source.begin() + to))
          << length << " bytes";
      // Overlapping, both ways, within a range that spans the page from edge to edge.
      std::copy(bytes.begin(), bytes.end(), target.begin());
      const std::size_t apart = 1 + to;
      if (length + apart <= target.size()) {
        ovrel_memmove(target.end() - length, target.end() - length - apart, length);
        ASSERT_TRUE(std::equal(target.end() - length, target.end(), bytes.end() - length - apart))
            << length << " bytes up by " << apart;
        std::copy(bytes.begin(), bytes.end(), target.begin());
        ovrel_memmove(target.begin(), target.begin() + apart, length);
        ASSERT_TRUE(std::equal(target.begin(), target.begin() + length, bytes.begin() + apart))
            << length << " bytes down by " << apart;
      }
      // An allocation that ends where the range ends, at every offset: on the host the address
      // sanitizer sees a read past it even within the last word.
      const std::vector<uint8_t> exact(bytes.begin(), bytes.begin() + to + length);
      ovrel_memcpy(target.begin(), exact.data() + to, length);
      ASSERT_TRUE(std::equal(exact.begin() + to, exact.end(), target.begin()))
          << length << " bytes";
      std::vector<uint8_t> moved = exact;
      ovrel_memmove(moved.data() + to, moved.data(), length);
      ASSERT_TRUE(std::equal(exact.begin(), exact.begin() + length, moved.begin() + to))
          << length << " bytes up by " << to;
    }
  }
}

// Fills go a word at a time once aligned: two words of offsets and a few words of lengths.
constexpr std::size_t max_fill_length = 70;
constexpr std::size_t fill_buffer_size = max_offset + max_fill_length + 16;

TEST(memset, fills_exactly_the_range_with_the_low_byte_of_the_value) {
  struct fill {
    int value;
    uint8_t byte;
  };
  const fill fills[] = {{0, 0x00}, {0xa5, 0xa5}, {-1, 0xff}, {0x1ff, 0xff}, {0x180, 0x80}};
  for (const fill& f : fills) {
    for (std::size_t to = 0; to < max_offset; ++to) {
      for (std::size_t length = 0; length <= max_fill_length; ++length) {
        std::vector<uint8_t> target = pattern(fill_buffer_size, 0);
        std::vector<uint8_t> expected = target;
        std::fill(expected.begin() + to, expected.begin() + to + length, f.byte);
        ASSERT_EQ(ovrel_memset(target.data() + to, f.value, length), target.data() + to);
        ASSERT_EQ(target, expected)
            << "value " << f.value << " at +" << to << ", " << length << " bytes";
      }
    }
  }
}

struct compare_case {
  const char* left;
  const char* right;
  std::size_t count;
  int expected_sign;
};

TEST(memcmp, compares_bytes_as_unsigned_up_to_the_count) {
  const compare_case cases[] = {
      {"abc", "abc", 3, 0},    {"abc", "abd", 3, -1},   {"abd", "abc", 3, 1},
      {"abc", "xyz", 0, 0},    {"abX", "abY", 2, 0},    {"\x80", "\x7f", 1, 1},
      {"\x7f", "\xff", 1, -1}, {"a\0b", "a\0c", 3, -1},
  };
  for (const compare_case& c : cases) {
    EXPECT_EQ(sign(ovrel_memcmp(c.left, c.right, c.count)), c.expected_sign)
        << "\"" << c.left << "\" vs \"" << c.right << "\", " << c.count;
  }
}

TEST(memchr, finds_the_first_byte_equal_to_the_value_as_unsigned_char) {
  const uint8_t bytes[] = {'a', 0x80, 'b', 0, 0x80, 'c'};
  EXPECT_EQ(ovrel_memchr(bytes, 0x80, sizeof bytes), bytes + 1);
  EXPECT_EQ(ovrel_memchr(bytes, -128, sizeof bytes), bytes + 1);
  EXPECT_EQ(ovrel_memchr(bytes, 0x162, sizeof bytes), bytes + 2);
  EXPECT_EQ(ovrel_memchr(bytes, 'c', sizeof bytes), bytes + 5);
  EXPECT_EQ(ovrel_memchr(bytes, 0, sizeof bytes), bytes + 3) << "a NUL is an ordinary byte";
  EXPECT_EQ(ovrel_memchr(bytes, 'c', sizeof bytes - 1), nullptr) << "the count is a hard limit";
  EXPECT_EQ(ovrel_memchr(bytes, 'a', 0), nullptr);
}

TEST(strlen, counts_up_to_the_first_nul) {
  EXPECT_EQ(ovrel_strlen(""), 0u);
  EXPECT_EQ(ovrel_strlen("a"), 1u);
  EXPECT_EQ(ovrel_strlen("\x80\xff"), 2u);
  EXPECT_EQ(ovrel_strlen("ab\0cd"), 2u);
}

TEST(strnlen, stops_at_the_limit_without_reading_past_it) {
  EXPECT_EQ(ovrel_strnlen("abc", 0), 0u);
  EXPECT_EQ(ovrel_strnlen("abc", 2), 2u);
  EXPECT_EQ(ovrel_strnlen("abc", 3), 3u);
  EXPECT_EQ(ovrel_strnlen("abc", 10), 3u);
  // Exactly limit bytes and no NUL: a read past them is caught by the address sanitizer.
  const std::vector<char> unterminated(5, 'x');
  EXPECT_EQ(ovrel_strnlen(unterminated.data(), unterminated.size()), 5u);
}

TEST(strcmp, compares_as_unsigned_up_to_the_first_nul) {
  const compare_case cases[] = {
      {"", "", 0, 0},         {"a", "", 0, 1},          {"", "a", 0, -1},
      {"abc", "abc", 0, 0},   {"abc", "abd", 0, -1},    {"ab", "abc", 0, -1},
      {"\x80", "\x7f", 0, 1}, {"a\xff", "a\x01", 0, 1}, {"ab\0x", "ab\0y", 0, 0},
  };
  for (const compare_case& c : cases) {
    EXPECT_EQ(sign(ovrel_strcmp(c.left, c.right)), c.expected_sign)
        << "\"" << c.left << "\" vs \"" << c.right << "\"";
  }
}

TEST(strncmp, compares_as_unsigned_up_to_the_limit_or_the_first_nul) {
  const compare_case cases[] = {
      {"abc", "xyz", 0, 0},   {"abX", "abY", 2, 0}, {"abX", "abY", 3, -1},
      {"ab", "abc", 5, -1},   {"abc", "ab", 3, 1},  {"ab\0x", "ab\0y", 4, 0},
      {"\x80", "\x7f", 1, 1}, {"\xff", "a", 9, 1},  {"same", "same", 100, 0},
  };
  for (const compare_case& c : cases) {
    EXPECT_EQ(sign(ovrel_strncmp(c.left, c.right, c.count)), c.expected_sign)
        << "\"" << c.left << "\" vs \"" << c.right << "\", " << c.count;
  }
}

TEST(strchr_and_strrchr, find_the_first_and_last_match_including_the_nul) {
  const char text[] =
      "a\x80"
      "ba\x80";
  struct search {
    int value;
    std::ptrdiff_t first;
    std::ptrdiff_t last;  // -1: not found
  };
  const search searches[] = {
      {'a', 0, 3}, {0x80, 1, 4}, {'\x80', 1, 4}, {'a' + 0x100, 0, 3},
      {'b', 2, 2}, {0, 5, 5},    {'z', -1, -1},
  };
  for (const search& s : searches) {
    const char* first = ovrel_strchr(text, s.value);
    const char* last = ovrel_strrchr(text, s.value);
    EXPECT_EQ(first ? first - text : -1, s.first) << "strchr " << s.value;
    EXPECT_EQ(last ? last - text : -1, s.last) << "strrchr " << s.value;
  }
  EXPECT_EQ(ovrel_strchr("", 0), ovrel_strrchr("", 0));
  EXPECT_EQ(ovrel_strrchr("", 'a'), nullptr);
}

TEST(strstr, finds_the_first_occurrence) {
  struct search {
    const char* haystack;
    const char* needle;
    std::ptrdiff_t at;  // -1: not found
  };
  const search searches[] = {
      {"abc", "", 0},         {"", "", 0},       {"", "a", -1},
      {"abc", "abc", 0},      {"abc", "bc", 1},  {"aaab", "aab", 1},
      {"abcabc", "ca", 2},    {"ab", "abc", -1}, {"abc", "abd", -1},
      {"x\x80y", "\x80y", 1}, {"abab", "b", 1},
  };
  for (const search& s : searches) {
    const char* found = ovrel_strstr(s.haystack, s.needle);
    EXPECT_EQ(found ? found - s.haystack : -1, s.at)
        << "\"" << s.needle << "\" in \"" << s.haystack << "\"";
  }
}

}  // namespace
