/*
 * Checks which RAM start is chosen from a guess and from what accompanies it: a device tree, a tag
 * list or nothing. A table pairs tree fixtures with a guess and the expected answer, and one
 * parameterized test runs each row. The single tests after it pass input that is no usable tree,
 * or shift or damage a loaded tree in memory. Each test loads its own copy, so such a change does
 * not reach the others.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libfdt.h>

#include "startup/ram_start.h"
#include "tests/support/test_data.h"

namespace {

// A tree kept 8-byte aligned, as the device-tree library wants it.
struct tree_buffer {
  // The element type provides the 8-byte alignment, which a vector of bytes would not promise. The
  // size beside it counts the tree's bytes alone, without the spare room behind them.
  std::vector<uint64_t> words;
  std::size_t size = 0;
  void* data() { return words.data(); }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(words.data()); }
};

tree_buffer load_tree(const std::string& name) {
  const std::vector<uint8_t> bytes = test_support::read_test_data(name + ".dtb");
  tree_buffer tree;
  tree.size = bytes.size();
  // Rounds up to whole words and adds a spare one: 100 bytes take 107 / 8 + 1 = 14 words, or 112
  // bytes. The unaligned test needs that room to move the tree up by a byte.
  tree.words.resize((bytes.size() + 7) / 8 + 1);
  std::memcpy(tree.data(), bytes.data(), bytes.size());
  return tree;
}

struct tree_case {
  const char* fixture;
  uint32_t guess;
  uint32_t expected;
  const char* what;
};

// Where expected equals guess, either a bank confirmed the guess or no candidate was left to
// replace it. Rounding stops being possible above 0xffe00000, since the next 2 MiB boundary is
// 2^32, which does not fit in 32 bits.
constexpr tree_case tree_cases[] = {
    {"no_cell_counts", 0x00000000, 0x40000000, "both cell counts default to 1"},
    {"no_cell_counts", 0x60000000, 0x40000000, "a bank's end is exclusive"},
    {"address_cells_3", 0x08000000, 0x08000000, "three address cells are not supported"},
    {"size_cells_0", 0x08000000, 0x08000000, "zero size cells are not supported"},
    {"banks", 0x08000000, 0x30200000, "lowest bank rounded up to 2 MiB, wherever it stands"},
    {"banks", 0x50000000, 0x50000000, "a bank holding the guess confirms it, lower banks or not"},
    {"banks", 0x30100000, 0x30100000, "a confirmed guess is not rounded"},
    {"banks", 0x58000000, 0x30200000, "the guess at a bank's end lies outside it"},
    {"usable_range", 0x40000000, 0x50000000, "the range's start, the guess in the bank below it"},
    {"usable_range", 0x58000000, 0x50000000, "the range's start, the guess inside the range"},
    {"usable_range_apart", 0x08000000, 0x08000000, "a range that meets no bank"},
    {"usable_range_empty", 0x08000000, 0x08000000, "a range of size 0"},
    {"usable_range_short", 0x08000000, 0x40000000, "a range shorter than an entry is absent"},
    {"high_usable_range", 0x08000000, 0x08000000, "a range above 4 GiB"},
    {"two_address_cells", 0x08000000, 0x80000000, "a bank above 4 GiB does not count"},
    {"two_address_cells", 0xf0000000, 0xf0000000, "a 4 GiB bank's end is computed in 64 bits"},
    {"half_entry", 0x08000000, 0x40000000, "a half entry and stray bytes are ignored"},
    {"usable_memory", 0x08000000, 0x20000000,
     "a node's usable memory replaces its reg, even short"},
    {"bank_at_zero", 0x10000000, 0x00000000, "a bank at 0 gives 0"},
    {"top_bank", 0x40000000, 0x40000000, "a candidate that would round past 4 GiB"},
    {"last_boundary_bank", 0x40000000, 0xffe00000, "the highest 2 MiB boundary below 4 GiB"},
    {"last_byte_bank", 0x40000000, 0x40000000, "a candidate of 0xffffffff is no candidate"},
    {"huge_size", 0xf8000000, 0xf8000000, "a bank whose end passes 2^64 runs to the top"},
    {"no_memory", 0x08000000, 0x08000000, "no memory node"},
};

// GoogleTest finds this function through the namespace of tree_case, so the two must stay
// together; without it a row would be printed as raw bytes.
void PrintTo(const tree_case& c, std::ostream* os) {
  *os << c.fixture << ", guess 0x" << std::hex << c.guess;
}

class ram_start_tree : public ::testing::TestWithParam<tree_case> {};

TEST_P(ram_start_tree, gives_the_ram_start) {
  const tree_case& c = GetParam();
  tree_buffer tree = load_tree(c.fixture);
  EXPECT_EQ(ram_start_from_device_tree(c.guess, tree.data()), c.expected)
      << c.fixture << ", guess 0x" << std::hex << c.guess << ": " << c.what;
}

INSTANTIATE_TEST_SUITE_P(fixtures, ram_start_tree, ::testing::ValuesIn(tree_cases),
                         [](const ::testing::TestParamInfo<tree_case>& info) {
                           // Several rows share a fixture, so the index keeps the names unique, as
                           // in banks_4 and banks_5. Fixture names go in unchanged and may hold
                           // only letters, digits and underscores.
                           return std::string(info.param.fixture) + "_" +
                                  std::to_string(info.index);
                         });

constexpr uint32_t guess = 0x48000000;

TEST(ram_start, without_a_tree_keeps_the_guess) {
  EXPECT_EQ(ram_start_from_device_tree(guess, nullptr), guess);
}

TEST(ram_start, a_tag_list_keeps_the_guess) {
  // ATAG_CORE with its three words, then ATAG_NONE.
  const uint32_t tags[] = {5, 0x54410001, 1, 4096, 0, 0, 0};
  EXPECT_EQ(ram_start_from_device_tree(guess, tags), guess);
}

TEST(ram_start, a_bad_header_behind_the_magic_keeps_the_guess) {
  // The buffer is aligned and longer than a tree header, so what remains wrong is the content: all
  // fields after the magic are zero.
  uint64_t words[8] = {};
  const uint8_t magic[] = {0xd0, 0x0d, 0xfe, 0xed};
  std::memcpy(words, magic, sizeof magic);
  EXPECT_EQ(ram_start_from_device_tree(guess, words), guess);
}

TEST(ram_start, an_unaligned_tree_is_read_safely) {
  // The magic is read byte by byte at any address; the library may refuse such a tree, and then
  // the guess stands.
  tree_buffer tree = load_tree("banks");
  // Source and target overlap by all but one byte, so memcpy would not do here.
  std::memmove(tree.bytes() + 1, tree.bytes(), tree.size);
  const uint32_t found = ram_start_from_device_tree(0x08000000, tree.bytes() + 1);
  EXPECT_TRUE(found == 0x08000000 || found == 0x30200000) << std::hex << found;
}

TEST(ram_start, a_broken_node_ends_the_walk_and_earlier_candidates_decide) {
  // Intact, the second memory node holds the guess; broken, the walk never reaches it.
  tree_buffer tree = load_tree("banks");
  // Shows first that the intact tree confirms the guess; otherwise the changed answer below would
  // prove nothing about the damage.
  ASSERT_EQ(ram_start_from_device_tree(0x50000000, tree.data()), 0x50000000u);
  const int node = fdt_path_offset(tree.data(), "/memory@50000000");
  ASSERT_GE(node, 0);
  const uint8_t bad_tag[] = {0xde, 0xad, 0xbe, 0xef};
  // The node offset counts from the structure block, so the block's own offset is added to reach
  // the tag that opens the node.
  std::memcpy(tree.bytes() + fdt_off_dt_struct(tree.data()) + node, bad_tag, sizeof bad_tag);
  EXPECT_EQ(ram_start_from_device_tree(0x50000000, tree.data()), 0x30200000u);
}

}  // namespace
