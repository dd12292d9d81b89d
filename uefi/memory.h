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

// Pages that hold size bytes, rounded up without wrapping whatever the count.
uint32_t pages_for_bytes(uint32_t size);

// The memory at a 32-bit physical address (the firmware's memory is identity-mapped).
inline uint8_t* at_address(uint32_t address) {
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
}

// The descriptor offset bytes into a map. Descriptors lie desc_size apart (48 on the firmware:
// the type's 40 bytes and 8 that mean nothing), so a map is never an array of the type; but each
// one may be used in place through this pointer, since pool is 8-aligned, a record's descriptors
// begin 24 bytes into it and desc_size keeps the 8-byte alignment that the 64-bit fields need.
static_assert(MEMORY_MAP_RECORD_HEADER_SIZE % alignof(EFI_MEMORY_DESCRIPTOR) == 0,
              "a record's first descriptor keeps the pool block's alignment");
inline EFI_MEMORY_DESCRIPTOR* descriptor_at(void* descriptors, uint32_t offset) {
  return reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(static_cast<uint8_t*>(descriptors) + offset);
}

EFI_STATUS get_memory_map_record(memory_map_record** record, bool install);
// GetMemoryMap into the record's buffer_size bytes, with the key, size and version beside them.
// Allocates nothing, so that the retry of the exit from boot services can use it too.
EFI_STATUS read_memory_map_into(memory_map_record* record);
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
