// The device tree the kernel is entered with: taken from "dtb=" files (only while Secure Boot is
// known to be off), else from the firmware's configuration table, else generated empty; copied
// into 2 MiB of its own, stripped of memory reservations, given the command line and the UEFI
// system table under /chosen, with placeholders for the final memory map that
// final_map_callback fills in just before boot services are left.
#pragma once

#include <stdint.h>

#include "uefi/efi/efi_loaded_image.h"
#include "uefi/efi/efi_types.h"
#include "uefi/kernel_records.h"
#include "uefi/memory_map.h"

namespace uefi {

// The new tree's allocation; it stays whole, although the kernel is told only the packed size.
constexpr uint32_t NEW_DEVICE_TREE_BYTES = 0x200000;

// What the new tree was copied from. A tree loaded from files is ours to give back when the boot
// fails; one from the firmware's configuration table is only read.
struct device_tree_source {
  uint32_t address;
  uint32_t size;
  bool from_files;
};

// The firmware's tree and its totalsize; null (size untouched) when there is none or its header
// is damaged.
void* find_firmware_device_tree(uint32_t* size);

// The callback of leave_boot_services: assigns the runtime virtual addresses over the final map
// and overwrites the memory-map placeholders of /chosen in place. Allocates and prints nothing.
// 0, or EFI_LOAD_ERROR when the tree refuses the values.
EFI_STATUS final_map_callback(memory_map_record* map, exit_boot_context* context);

// The big-endian word at p (a tree header's fields).
uint32_t read_be32(const void* p);
// Where a tree header keeps the tree's size in bytes, its totalsize.
constexpr uint32_t TOTALSIZE_OFFSET = 4;

// Builds the kernel's tree into NEW_DEVICE_TREE_BYTES at tree from the source (none when its
// address is 0), and packs it. EFI_LOAD_ERROR when the source is damaged or does not fit, or
// /chosen cannot be written; a damaged source prints its own message.
EFI_STATUS build_device_tree_into(void* tree, const device_tree_source& source,
                                  const char* command_line);

// Builds the kernel's tree into a new allocation: 0 with *tree set. On failure the new allocation
// is given back and *source still names what was loaded, for the caller's fail path.
EFI_STATUS prepare_kernel_device_tree(EFI_LOADED_IMAGE_PROTOCOL* image, const char* command_line,
                                      device_tree_source* source, void** tree);

}  // namespace uefi
