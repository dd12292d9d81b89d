// Page and pool helpers, the memory map, configuration-table lookup and the kernel's placement.
#pragma once

#include <stdint.h>

#include "include/boot_image.h"
#include "uefi/efi/efi_system_table.h"
#include "uefi/efi/efi_types.h"
#include "uefi/kernel_records.h"

namespace uefi {

// The image's own records that size the kernel's reservation, where its linker script puts
// them: the payload's decompressed size word (little-endian, at any byte offset) and the boot
// info table with the kernel's zero-initialised size. Never written by the front end; the
// tests' firmware defines them.
extern "C" uint8_t decompressed_size_word[4];
extern "C" ::boot_info_table boot_info_table;

EFI_STATUS get_memory_map_record(memory_map_record** record, bool install);
EFI_STATUS allocate_pages_below(uint32_t size, uint32_t* address, uint32_t max_address);
void free_pages_bytes(uint32_t size, uint32_t address);
EFI_STATUS allocate_lowest_pages_above(uint32_t size, uint32_t alignment, uint32_t* address,
                                       uint32_t min_address);
void* find_configuration_table(EFI_GUID guid);
EFI_STATUS place_kernel_image(uint32_t* image_address, uint32_t* reservation_address,
                              uint32_t* reservation_size);
EFI_STATUS copy_image_to_new_pages(uint32_t* image_address, uint32_t image_size,
                                   uint32_t allocation_size, uint32_t preferred_address,
                                   uint32_t alignment, uint32_t min_address);

// The candidate test of allocate_lowest_pages_above for one region of the map: whether `bytes`
// fit at `alignment` (a power of two, at least a page) at or above min_address, within the
// region's part below 4 GiB, in free memory that cannot be unplugged; and if so, where.
bool lowest_fitting_start(const EFI_MEMORY_DESCRIPTOR& region, uint64_t bytes, uint32_t alignment,
                          uint32_t min_address, uint64_t* start);

}  // namespace uefi
