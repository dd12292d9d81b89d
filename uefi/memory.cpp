#include "uefi/memory.h"

#include <string.h>

#include "uefi/console.h"
#include "uefi/efi/efi_guids.h"
#include "uefi/efi/efi_system_table.h"
#include "uefi/firmware.h"

namespace uefi {

namespace {

// The map is read with this many descriptors of room to spare, so that the one retry of the
// exit from boot services can read a grown map into the same record without allocating.
constexpr uint32_t MEMORY_MAP_SLACK_DESCRIPTORS = 32;

// The kernel's memory: the reservation, which holds the section table below the run address and
// the kernel with its zero-initialised data, is at least 32 MiB; it is taken at page alignment
// with one base alignment more (34 MiB for the least reservation), so that the 2 MiB-aligned
// base can be rounded up inside the allocation, and trimmed to the reservation at once.
constexpr uint32_t KERNEL_ALLOCATION_ALIGNMENT = 0x1000;
constexpr uint32_t KERNEL_BASE_ALIGNMENT = 0x200000;
// An allocation this little past a 2 MiB boundary still uses that boundary as its base: the
// reservation starts that far above the base, so it stays inside the allocation.
constexpr uint32_t KERNEL_ROUND_DOWN_LIMIT = 0x3000;
constexpr uint32_t KERNEL_RESERVATION_OFFSET = 0x3000;
constexpr uint32_t KERNEL_RESERVATION_MIN_SIZE = 0x2000000;
constexpr uint32_t KERNEL_ALLOCATION_SLACK = KERNEL_BASE_ALIGNMENT;
constexpr uint32_t KERNEL_TEXT_OFFSET = 0x8000;

// Every address we hand out is a 32-bit word; memory from here up cannot be reached.
constexpr uint64_t ADDRESS_SPACE_END = 0x100000000ull;
// The most bytes of whole pages that one 32-bit byte count asks for.
constexpr uint64_t LARGEST_PAGE_BYTES = ADDRESS_SPACE_END - EFI_PAGE_SIZE;

EFI_STATUS probe_memory_map_size(uint32_t* map_size, uint32_t* desc_size) {
  UINTN size = 0;
  UINTN map_key = 0;
  UINTN descriptor_size = 0;
  UINT32 descriptor_version = 0;
  EFI_STATUS status = boot_services()->GetMemoryMap(&size, nullptr, &map_key, &descriptor_size,
                                                    &descriptor_version);
  if (status != EFI_BUFFER_TOO_SMALL) {
    return EFI_LOAD_ERROR;
  }
  *map_size = size;
  *desc_size = descriptor_size;
  return EFI_SUCCESS;
}

// The end of the part of a free region that a 32-bit address can reach.
uint64_t reachable_region_end(const EFI_MEMORY_DESCRIPTOR& region) {
  uint64_t room_pages = (ADDRESS_SPACE_END - region.PhysicalStart) >> EFI_PAGE_SHIFT;
  if (region.NumberOfPages >= room_pages) {
    return ADDRESS_SPACE_END;
  }
  return region.PhysicalStart + (region.NumberOfPages << EFI_PAGE_SHIFT);
}

bool allocate_at(uint64_t start, uint32_t pages) {
  EFI_PHYSICAL_ADDRESS address = start;
  return boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, pages, &address) ==
         EFI_SUCCESS;
}

// 64-bit ends: an allocation may end exactly at 4 GiB.
void free_pages_between(uint64_t start, uint64_t end) {
  free_pages_bytes(static_cast<uint32_t>(end - start), static_cast<uint32_t>(start));
}

// Only the reservation stays: the pages below it (none when the allocation starts at the
// reservation) and the pages above it go back to the firmware.
void trim_kernel_allocation(uint32_t allocation, uint32_t allocation_size, uint32_t reservation,
                            uint32_t reservation_size) {
  if (reservation > allocation) {
    free_pages_between(allocation, reservation);
  }
  free_pages_between(uint64_t{reservation} + reservation_size,
                     uint64_t{allocation} + allocation_size);
}

// The bytes the kernel occupies from its run address: its decompressed image and then its
// zero-initialised data. Two 32-bit words, so the sum is taken in 64 bits.
uint64_t kernel_memory_size() {
  const uint8_t* word = decompressed_size_word;
  uint32_t image_size = word[0] | word[1] << 8 | word[2] << 16 | uint32_t{word[3]} << 24;
  return uint64_t{image_size} + boot_info_table.kernel_extra_size;
}

// The reservation from base + 0x3000 that reaches the kernel's end, in whole pages and never
// below the least size. False when it cannot be had, with the allocation's slack, as one
// allocation below 4 GiB.
bool kernel_reservation_size(uint64_t kernel_size, uint32_t* size) {
  uint64_t needed = KERNEL_TEXT_OFFSET - KERNEL_RESERVATION_OFFSET + kernel_size;
  needed = (needed + EFI_PAGE_MASK) & ~uint64_t{EFI_PAGE_MASK};
  if (needed < KERNEL_RESERVATION_MIN_SIZE) {
    needed = KERNEL_RESERVATION_MIN_SIZE;
  }
  if (needed + KERNEL_ALLOCATION_SLACK > LARGEST_PAGE_BYTES) {
    return false;
  }
  *size = static_cast<uint32_t>(needed);
  return true;
}

}  // namespace

uint32_t pages_for_bytes(uint32_t size) {
  return (size >> EFI_PAGE_SHIFT) + ((size & EFI_PAGE_MASK) != 0 ? 1 : 0);
}

EFI_STATUS read_memory_map_into(memory_map_record* record) {
  record->map_size = record->buffer_size;
  UINTN map_size = record->map_size;
  UINTN map_key = 0;
  UINTN desc_size = 0;
  UINT32 desc_version = 0;
  EFI_STATUS status = boot_services()->GetMemoryMap(
      &map_size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(record->descriptors), &map_key,
      &desc_size, &desc_version);
  record->map_size = map_size;
  record->map_key = map_key;
  record->desc_size = desc_size;
  record->desc_version = desc_version;
  return status;
}

bool lowest_fitting_start(const EFI_MEMORY_DESCRIPTOR& region, uint64_t bytes, uint32_t alignment,
                          uint32_t min_address, uint64_t* start) {
  if (region.Type != EfiConventionalMemory || (region.Attribute & EFI_MEMORY_HOT_PLUGGABLE) != 0 ||
      region.NumberOfPages < (bytes >> EFI_PAGE_SHIFT) ||
      region.PhysicalStart >= ADDRESS_SPACE_END) {
    return false;
  }
  uint64_t lowest = region.PhysicalStart > min_address ? region.PhysicalStart : min_address;
  uint64_t aligned = (lowest + alignment - 1) & ~static_cast<uint64_t>(alignment - 1);
  if (aligned + bytes > reachable_region_end(region)) {
    return false;
  }
  *start = aligned;
  return true;
}

EFI_STATUS get_memory_map_record(memory_map_record** record, bool install) {
  uint32_t probed_size = 0;
  uint32_t desc_size = 0;
  EFI_STATUS status = probe_memory_map_size(&probed_size, &desc_size);
  if (status != EFI_SUCCESS) {
    return status;
  }
  uint32_t buffer_size = probed_size + MEMORY_MAP_SLACK_DESCRIPTORS * desc_size;
  EFI_MEMORY_TYPE pool_type = install ? EfiACPIReclaimMemory : EfiLoaderData;
  void* pool = nullptr;
  status =
      boot_services()->AllocatePool(pool_type, buffer_size + MEMORY_MAP_RECORD_HEADER_SIZE, &pool);
  if (status != EFI_SUCCESS) {
    return status;
  }
  memory_map_record* map = static_cast<memory_map_record*>(pool);
  // Installed before it is filled: installing afterwards could allocate and change the map.
  if (install) {
    status = boot_services()->InstallConfigurationTable(&OVREL_MEMORY_MAP_RECORD_GUID, map);
    if (status != EFI_SUCCESS) {
      boot_services()->FreePool(map);
      return status;
    }
  }
  map->buffer_size = buffer_size;
  status = read_memory_map_into(map);
  if (status != EFI_SUCCESS) {
    if (install) {
      boot_services()->InstallConfigurationTable(&OVREL_MEMORY_MAP_RECORD_GUID, nullptr);
    }
    boot_services()->FreePool(map);
    return status;
  }
  *record = map;
  return EFI_SUCCESS;
}

EFI_STATUS allocate_pages_below(uint32_t size, uint32_t* address, uint32_t max_address) {
  // The last byte of the highest whole page at or below the maximum.
  uint32_t limit = ((max_address + 1) & ~EFI_PAGE_MASK) - 1;
  EFI_PHYSICAL_ADDRESS memory = limit;
  EFI_STATUS status = boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData,
                                                     pages_for_bytes(size), &memory);
  if (status == EFI_SUCCESS) {
    *address = static_cast<uint32_t>(memory);
  }
  return status;
}

void free_pages_bytes(uint32_t size, uint32_t address) {
  if (size == 0) {
    return;
  }
  boot_services()->FreePages(address, pages_for_bytes(size));
}

EFI_STATUS allocate_lowest_pages_above(uint32_t size, uint32_t alignment, uint32_t* address,
                                       uint32_t min_address) {
  memory_map_record* map = nullptr;
  EFI_STATUS status = get_memory_map_record(&map, false);
  if (status != EFI_SUCCESS) {
    return status;
  }
  uint32_t pages = pages_for_bytes(size);
  uint64_t bytes = static_cast<uint64_t>(pages) << EFI_PAGE_SHIFT;
  if (alignment < EFI_PAGE_SIZE) {
    alignment = EFI_PAGE_SIZE;
  }
  status = EFI_NOT_FOUND;
  uint32_t count = map->map_size / map->desc_size;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t start = 0;
    if (lowest_fitting_start(*descriptor_at(map->descriptors, i * map->desc_size), bytes, alignment,
                             min_address, &start) &&
        allocate_at(start, pages)) {
      *address = static_cast<uint32_t>(start);
      status = EFI_SUCCESS;
      break;
    }
  }
  boot_services()->FreePool(map);
  return status;
}

void* find_configuration_table(EFI_GUID guid) {
  const EFI_CONFIGURATION_TABLE* tables = uefi_system_table->ConfigurationTable;
  for (UINTN i = 0; i < uefi_system_table->NumberOfTableEntries; ++i) {
    if (memcmp(&tables[i].VendorGuid, &guid, sizeof(guid)) == 0) {
      return tables[i].VendorTable;
    }
  }
  return nullptr;
}

EFI_STATUS place_kernel_image(uint32_t* image_address, uint32_t* reservation_address,
                              uint32_t* reservation_size) {
  uint32_t size = 0;
  if (!kernel_reservation_size(kernel_memory_size(), &size)) {
    log_printf(MSG_ERROR "ERROR: Kernel needs more memory than can be reserved below 4 GiB.\n");
    return EFI_OUT_OF_RESOURCES;
  }
  uint32_t allocation_size = size + KERNEL_ALLOCATION_SLACK;
  uint32_t allocation = 0;
  EFI_STATUS status =
      allocate_lowest_pages_above(allocation_size, KERNEL_ALLOCATION_ALIGNMENT, &allocation, 0);
  if (status != EFI_SUCCESS) {
    log_printf(MSG_ERROR "ERROR: Unable to allocate memory for uncompressed kernel.\n");
    return status;
  }
  uint32_t base = allocation & ~(KERNEL_BASE_ALIGNMENT - 1);
  if (allocation - base > KERNEL_ROUND_DOWN_LIMIT) {
    base += KERNEL_BASE_ALIGNMENT;
    log_printf(MSG_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n",
               static_cast<unsigned long>(allocation), static_cast<unsigned long>(base));
  }
  uint32_t reservation = base + KERNEL_RESERVATION_OFFSET;
  trim_kernel_allocation(allocation, allocation_size, reservation, size);
  *image_address = base + KERNEL_TEXT_OFFSET;
  *reservation_address = reservation;
  *reservation_size = size;
  log_printf(MSG_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n",
             static_cast<unsigned long>(*image_address), static_cast<unsigned long>(reservation));
  return EFI_SUCCESS;
}

EFI_STATUS copy_image_to_new_pages(uint32_t* image_address, uint32_t image_size,
                                   uint32_t allocation_size, uint32_t preferred_address,
                                   uint32_t alignment, uint32_t min_address) {
  if (image_address == nullptr || image_size == 0 || image_size > allocation_size) {
    return EFI_INVALID_PARAMETER;
  }
  uint32_t new_address = preferred_address;
  if (!allocate_at(preferred_address, pages_for_bytes(allocation_size))) {
    EFI_STATUS status =
        allocate_lowest_pages_above(allocation_size, alignment, &new_address, min_address);
    if (status != EFI_SUCCESS) {
      log_printf(MSG_ERROR "ERROR: Failed to allocate usable memory for kernel.\n");
      return status;
    }
  }
  memcpy(reinterpret_cast<void*>(new_address), reinterpret_cast<const void*>(*image_address),
         image_size);
  *image_address = new_address;
  return EFI_SUCCESS;
}

}  // namespace uefi
