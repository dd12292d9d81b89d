// RAM start from the boot device tree: confirms or replaces the start-up code's guess.
//
// Runs on the image's stack before the global offset table is fixed up and before the
// zero-initialised data is cleared, so nothing here may touch global data.
#pragma once

#include <stdint.h>

// The RAM start to use: the guess when the tree does not tell otherwise. tree may be 0, a tag
// list or garbage; only a word 0xd00dfeed at its start lets the device-tree library see it.
extern "C" uint32_t ram_start_from_device_tree(uint32_t guess, const void* tree);

// The first cell of the root node's property name, or 1 when the root or a whole cell is missing.
uint32_t root_cell_count(const void* tree, const char* name);

// A two-cell count reads as one 64-bit value, high cell first; any other count as its first cell.
// The cells are big-endian, as the tree stores them.
uint64_t read_cells_u64(const uint32_t* cells, uint32_t count);
