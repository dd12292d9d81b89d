// RAM start from the boot device tree.
//
// Nothing here touches global data: the string literals are reached relative to the program
// counter, and every record lives on the stack. Cells are read with fdt32_ld, byte by byte,
// because a bad tree may hold them at any alignment.
#include "startup/ram_start.h"

#include <stdint.h>
#include <string.h>

#include <libfdt.h>

namespace {

constexpr uint32_t no_candidate = 0xffffffff;
constexpr uint32_t ram_start_alignment_mask = 0x1fffff;
// Rounding a candidate above this up to 2 MiB would pass 4 GiB and wrap to 0.
constexpr uint32_t highest_rounded_candidate = 0xffe00000;
constexpr uint64_t highest_end = ~uint64_t{0};

struct cell_layout {
  uint32_t address_cells;
  uint32_t size_cells;
};

// One entry of a bank list or of the usable range, below 4 GiB and not empty.
struct memory_span {
  uint32_t base;
  uint64_t end;
};

struct usable_range {
  bool present;
  memory_span span;
};

enum class range_status { absent, present, unusable };

struct candidate_search {
  uint32_t guess;
  usable_range range;
  uint32_t lowest;
  bool guess_in_bank;
};

uint32_t entry_cells(const cell_layout& cells) { return cells.address_cells + cells.size_cells; }

bool cell_count_supported(uint32_t count) { return count == 1 || count == 2; }

bool read_cell_layout(const void* tree, cell_layout* cells) {
  cells->address_cells = root_cell_count(tree, "#address-cells");
  cells->size_cells = root_cell_count(tree, "#size-cells");
  return cell_count_supported(cells->address_cells) && cell_count_supported(cells->size_cells);
}

// The number of whole entries in a property of length bytes (negative when it is missing).
uint32_t whole_entries(int length, const cell_layout& cells) {
  if (length < 0) {
    return 0;
  }
  return static_cast<uint32_t>(length) / 4 / entry_cells(cells);
}

// A size that would carry the end past 2^64 means "everything above base"; it must not wrap.
uint64_t end_of(uint32_t base, uint64_t size) {
  return size > highest_end - base ? highest_end : base + size;
}

// False for an entry that gives no memory: size 0, or a base above 4 GiB.
bool read_span(const fdt32_t* entry, const cell_layout& cells, memory_span* span) {
  const uint64_t size = read_cells_u64(entry + cells.address_cells, cells.size_cells);
  if (size == 0) {
    return false;
  }
  if (cells.address_cells == 2 && fdt32_ld(entry) != 0) {
    return false;
  }
  span->base = fdt32_ld(entry + cells.address_cells - 1);
  span->end = end_of(span->base, size);
  return true;
}

range_status read_usable_range(const void* tree, const cell_layout& cells, usable_range* range) {
  range->present = false;
  const int chosen = fdt_path_offset(tree, "/chosen");
  if (chosen < 0) {
    return range_status::absent;
  }
  int length = 0;
  const void* value = fdt_getprop(tree, chosen, "ovrel,usable-memory-range", &length);
  if (value == nullptr || whole_entries(length, cells) == 0) {
    return range_status::absent;
  }
  if (!read_span(static_cast<const fdt32_t*>(value), cells, &range->span)) {
    return range_status::unusable;
  }
  range->present = true;
  return range_status::present;
}

bool is_memory_node(const void* tree, int node) {
  const void* type = fdt_getprop(tree, node, "device_type", nullptr);
  return type != nullptr && strcmp(static_cast<const char*>(type), "memory") == 0;
}

// A present "ovrel,usable-memory" wins over "reg" even when it holds no whole entry.
const fdt32_t* bank_list(const void* tree, int node, int* length) {
  const void* value = fdt_getprop(tree, node, "ovrel,usable-memory", length);
  if (value == nullptr) {
    value = fdt_getprop(tree, node, "reg", length);
  }
  return static_cast<const fdt32_t*>(value);
}

void take_candidate(candidate_search* search, uint32_t candidate) {
  if (candidate < search->lowest) {
    search->lowest = candidate;
  }
}

void consider_bank(candidate_search* search, const memory_span& bank) {
  if (!search->range.present) {
    if (bank.base <= search->guess && search->guess < bank.end) {
      search->guess_in_bank = true;
    } else {
      take_candidate(search, bank.base);
    }
    return;
  }
  const memory_span& range = search->range.span;
  const uint32_t start = bank.base > range.base ? bank.base : range.base;
  const uint64_t end = bank.end < range.end ? bank.end : range.end;
  if (start < end) {
    take_candidate(search, start);
  }
}

void consider_node(candidate_search* search, const void* tree, int node, const cell_layout& cells) {
  if (!is_memory_node(tree, node)) {
    return;
  }
  int length = -1;
  const fdt32_t* entry = bank_list(tree, node, &length);
  const uint32_t count = entry == nullptr ? 0 : whole_entries(length, cells);
  for (uint32_t i = 0; i < count && !search->guess_in_bank; ++i, entry += entry_cells(cells)) {
    memory_span bank;
    if (read_span(entry, cells, &bank)) {
      consider_bank(search, bank);
    }
  }
}

}  // namespace

uint32_t root_cell_count(const void* tree, const char* name) {
  const int root = fdt_path_offset(tree, "/");
  if (root < 0) {
    return 1;
  }
  int length = 0;
  const void* value = fdt_getprop(tree, root, name, &length);
  if (value == nullptr || length < 4) {
    return 1;
  }
  return fdt32_ld(static_cast<const fdt32_t*>(value));
}

uint64_t read_cells_u64(const uint32_t* cells, uint32_t count) {
  const uint64_t first = fdt32_ld(cells);
  if (count != 2) {
    return first;
  }
  return (first << 32) | fdt32_ld(cells + 1);
}

extern "C" uint32_t ram_start_from_device_tree(uint32_t guess, const void* tree) {
  if (tree == nullptr || fdt32_ld(static_cast<const fdt32_t*>(tree)) != FDT_MAGIC) {
    return guess;
  }
  cell_layout cells;
  if (!read_cell_layout(tree, &cells)) {
    return guess;
  }
  candidate_search search = {guess, {}, no_candidate, false};
  if (read_usable_range(tree, cells, &search.range) == range_status::unusable) {
    return guess;
  }
  // A library error mid-walk ends it; the candidates found so far decide.
  for (int node = fdt_next_node(tree, -1, nullptr); node >= 0 && !search.guess_in_bank;
       node = fdt_next_node(tree, node, nullptr)) {
    consider_node(&search, tree, node, cells);
  }
  if (search.guess_in_bank) {
    return guess;
  }
  // 0xffffffff is also the mark of "no candidate"; a bank at 0 rounds to 0 on purpose.
  if (search.lowest == no_candidate || search.lowest > highest_rounded_candidate) {
    return guess;
  }
  return ((search.lowest - 1) | ram_start_alignment_mask) + 1;
}
