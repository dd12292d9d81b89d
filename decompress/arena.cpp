#include "include/arena.h"

extern "C" {

uintptr_t arena_start;
uintptr_t arena_end;
uintptr_t arena_cursor;
int32_t arena_live_count;

void* arena_alloc(int32_t size) {
  if (size < 0) {
    return nullptr;
  }
  constexpr uintptr_t top = ~static_cast<uintptr_t>(0);
  const uintptr_t p = arena_cursor != 0 ? arena_cursor : arena_start;
  const uintptr_t block = (p + 7) & ~static_cast<uintptr_t>(7);
  const uintptr_t bytes = static_cast<uint32_t>(size);
  // The cursor moves even when the request fails, so every later request fails as well until
  // the arena is handed back. It saturates at the top of the address space instead of wrapping,
  // and the bound test subtracts instead of adding, so a cursor high up cannot wrap past the end.
  if (block < p) {
    arena_cursor = top;
    return nullptr;
  }
  arena_cursor = bytes <= top - block ? block + bytes : top;
  if (arena_end != 0 && (block >= arena_end || bytes >= arena_end - block)) {
    return nullptr;
  }
  arena_live_count += 1;
  return reinterpret_cast<void*>(block);
}

void arena_release(void*) {
  arena_live_count -= 1;
  if (arena_live_count == 0) {
    arena_cursor = arena_start;
  }
}
}
