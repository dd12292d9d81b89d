/*
 * Drives the arena allocator through its four shared bookkeeping variables and checks the
 * addresses it returns. Each test first sets a range with use_arena, then mixes arena_alloc and
 * arena_release calls and compares the live count, the cursor or the next block's address. The
 * order of calls matters, since every call builds on the state left by the one before.
 */
#include <cstdint>

#include <gtest/gtest.h>

#include "include/arena.h"

namespace {

// The arena is only bookkeeping: these tests use addresses that are never dereferenced.
class arena_test : public ::testing::Test {
 protected:
  void use_arena(uintptr_t start, uintptr_t size) {
    arena_start = start;
    arena_end = start + size;
    // A cursor of 0 means nothing has been handed out yet; the first request then begins at
    // arena_start, rounded up to eight.
    arena_cursor = 0;
    arena_live_count = 0;
  }
  void TearDown() override { use_arena(0, 0); }
  static uintptr_t addr(void* p) { return reinterpret_cast<uintptr_t>(p); }
};

constexpr uintptr_t base = 0x10000;
constexpr uintptr_t size = 0x10000;

TEST_F(arena_test, zero_and_one_byte_blocks_share_the_start_then_align_to_eight) {
  use_arena(base, size);
  EXPECT_EQ(addr(arena_alloc(0)), base);
  EXPECT_EQ(arena_live_count, 1);
  EXPECT_EQ(addr(arena_alloc(1)), base);
  EXPECT_EQ(addr(arena_alloc(3)), base + 8);
  EXPECT_EQ(arena_live_count, 3);
}

TEST_F(arena_test, an_unaligned_start_moves_the_first_block_up) {
  use_arena(base + 3, size);
  EXPECT_EQ(addr(arena_alloc(16)), base + 8);
}

// Unlike an oversized request, a negative one leaves the arena usable.
TEST_F(arena_test, a_negative_size_fails_and_changes_nothing) {
  use_arena(base, size);
  ASSERT_NE(arena_alloc(24), nullptr);
  const uintptr_t cursor = arena_cursor;
  EXPECT_EQ(arena_alloc(-1), nullptr);
  EXPECT_EQ(arena_cursor, cursor);
  EXPECT_EQ(arena_live_count, 1);
}

TEST_F(arena_test, the_last_byte_is_never_handed_out) {
  use_arena(base, size);
  EXPECT_EQ(arena_alloc(static_cast<int32_t>(size)), nullptr);
  use_arena(base, size);
  EXPECT_EQ(addr(arena_alloc(static_cast<int32_t>(size - 1))), base);
}

TEST_F(arena_test, a_failed_request_exhausts_the_arena_until_it_is_handed_back) {
  use_arena(base, size);
  void* first = arena_alloc(64);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(arena_alloc(static_cast<int32_t>(size)), nullptr);
  EXPECT_EQ(arena_live_count, 1);
  // Even a request for no bytes fails now, though the first block took only 64.
  EXPECT_EQ(arena_alloc(0), nullptr);
  arena_release(first);
  EXPECT_EQ(addr(arena_alloc(0)), base);
}

TEST_F(arena_test, space_comes_back_only_with_the_last_release) {
  use_arena(base, size);
  void* a = arena_alloc(100);
  void* b = arena_alloc(100);
  void* c = arena_alloc(100);
  arena_release(a);
  arena_release(c);
  // Blocks of 100 sit at base, base + 104 and base + 208, so this one lands at base + 312 and
  // reuses neither gap.
  EXPECT_GT(addr(arena_alloc(8)), addr(c));
  arena_release(b);
  EXPECT_NE(arena_cursor, base);  // one block is still live
  // A null release counts like any other, taking the count from 1 to 0 and the cursor back to the
  // start.
  arena_release(nullptr);
  EXPECT_EQ(arena_live_count, 0);
  EXPECT_EQ(arena_cursor, base);
  EXPECT_EQ(addr(arena_alloc(8)), base);
}

TEST_F(arena_test, surplus_releases_go_below_zero_and_reset_only_at_zero) {
  use_arena(base, size);
  void* a = arena_alloc(8);
  arena_release(a);
  arena_release(a);
  EXPECT_EQ(arena_live_count, -1);
  ASSERT_NE(arena_alloc(32), nullptr);  // count back to 0, cursor moved on
  EXPECT_EQ(arena_live_count, 0);
  EXPECT_NE(arena_cursor, base);
  arena_release(a);
  arena_release(nullptr);
  arena_release(nullptr);  // -1 -> -2 -> ... the cursor stays
  EXPECT_NE(arena_cursor, base);
}

// A cursor high in the address space: the request's end would wrap past zero, which an
// end-of-block comparison would take for room.
TEST_F(arena_test, a_request_that_would_wrap_the_address_space_fails) {
  const uintptr_t top = ~static_cast<uintptr_t>(0);
  const uintptr_t start = (top - size + 1) & ~static_cast<uintptr_t>(7);
  // The size is top - start so that arena_end is the highest address and does not itself wrap to
  // 0.
  use_arena(start, top - start);
  ASSERT_NE(arena_alloc(64), nullptr);
  EXPECT_EQ(arena_alloc(INT32_MAX), nullptr);
  EXPECT_EQ(arena_alloc(8), nullptr);  // exhausted, not wrapped back to low addresses
  EXPECT_EQ(arena_live_count, 1);
}

}  // namespace
