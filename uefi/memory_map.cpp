#include "uefi/memory_map.h"

#include <string.h>

#include "uefi/command_line.h"
#include "uefi/efi/efi_guids.h"
#include "uefi/firmware.h"
#include "uefi/memory.h"
#include "uefi/pci_bus_master.h"

namespace uefi {
namespace {

constexpr uint64_t UNIT_64K = 0x10000;
constexpr uint64_t UNIT_2M = 0x200000;
constexpr uint64_t PAGE_BYTES = 4096;

bool is_runtime(const EFI_MEMORY_DESCRIPTOR* d) { return (d->Attribute & EFI_MEMORY_RUNTIME) != 0; }

uint64_t round_up(uint64_t value, uint64_t unit) { return (value + unit - 1) & ~(unit - 1); }

// A large region that starts on a 2 MiB boundary stays on one virtually, so that the kernel can
// map it with sections; everything else keeps its offset within a 64 KiB unit.
uint64_t place_region(const EFI_MEMORY_DESCRIPTOR* d, uint64_t* next_virtual) {
  uint64_t offset = d->PhysicalStart % UNIT_64K;
  uint64_t size = d->NumberOfPages * PAGE_BYTES + offset;
  if (d->PhysicalStart % UNIT_2M == 0 && size >= UNIT_2M) {
    *next_virtual = round_up(*next_virtual, UNIT_2M);
  } else {
    *next_virtual = round_up(*next_virtual, UNIT_64K);
  }
  uint64_t virtual_start = *next_virtual + offset;
  *next_virtual += size;
  return virtual_start;
}

void withdraw_and_free(memory_map_record* map) {
  boot_services()->InstallConfigurationTable(&OVREL_MEMORY_MAP_RECORD_GUID, nullptr);
  boot_services()->FreePool(map);
}

}  // namespace

EFI_STATUS allocate_virtual_map(EFI_MEMORY_DESCRIPTOR** virtual_map, uint32_t* room,
                                uint32_t* desc_size, uint32_t* desc_version) {
  UINTN size = 0;
  UINTN map_key = 0;
  UINTN probed_desc_size = 0;
  UINT32 probed_version = 0;
  EFI_STATUS status =
      boot_services()->GetMemoryMap(&size, nullptr, &map_key, &probed_desc_size, &probed_version);
  if (status != EFI_BUFFER_TOO_SMALL) {
    return EFI_LOAD_ERROR;
  }
  *desc_size = probed_desc_size;
  *desc_version = probed_version;
  void* buffer = nullptr;
  status = boot_services()->AllocatePool(EfiLoaderData, size, &buffer);
  if (status != EFI_SUCCESS) {
    return status;
  }
  *virtual_map = static_cast<EFI_MEMORY_DESCRIPTOR*>(buffer);
  *room = size;
  return EFI_SUCCESS;
}

EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, exit_boot_context* context,
                               exit_boot_callback callback) {
  if (option_disable_early_pci_dma) {
    stop_pci_bus_mastering();
  }
  memory_map_record* map = nullptr;
  EFI_STATUS status = get_memory_map_record(&map, true);
  if (status != EFI_SUCCESS) {
    return status;
  }
  status = callback(map, context);
  if (status != EFI_SUCCESS) {
    withdraw_and_free(map);
    return status;
  }
  status = boot_services()->ExitBootServices(image_handle, map->map_key);
  if (status != EFI_INVALID_PARAMETER) {
    return status;
  }
  // The map changed under us (an event ran, say): the record stays installed from here on, and
  // the map is read again into it, its slack taking the growth.
  status = read_memory_map_into(map);
  if (status != EFI_SUCCESS) {
    return status;
  }
  status = callback(map, context);
  if (status != EFI_SUCCESS) {
    return status;
  }
  return boot_services()->ExitBootServices(image_handle, map->map_key);
}

void assign_runtime_virtual_addresses(void* descriptors, uint32_t map_size, uint32_t desc_size,
                                      EFI_MEMORY_DESCRIPTOR* virtual_map, uint32_t room,
                                      uint32_t* count) {
  *count = 0;
  uint64_t next_virtual = RUNTIME_VIRTUAL_BASE;
  uint32_t copied_bytes = 0;
  for (uint32_t offset = 0; offset < map_size; offset += desc_size) {
    EFI_MEMORY_DESCRIPTOR* d = descriptor_at(descriptors, offset);
    if (!is_runtime(d)) {
      continue;
    }
    d->VirtualStart = d->PhysicalStart;
    if (option_novamap) {
      continue;
    }
    d->VirtualStart = place_region(d, &next_virtual);
    // The room was measured before the final map existed; a map that grew past it is reported
    // through the count, never written past the buffer.
    if (room - copied_bytes >= desc_size) {
      memcpy(reinterpret_cast<uint8_t*>(virtual_map) + copied_bytes, d, desc_size);
      copied_bytes += desc_size;
    }
    *count += 1;
  }
}

bool virtual_map_complete(const exit_boot_context& context) {
  uint64_t needed = static_cast<uint64_t>(context.virtual_count) * context.final_map->desc_size;
  return needed <= context.virtual_map_room;
}

void mark_runtime_regions_unmapped(memory_map_record* map) {
  for (uint32_t offset = 0; offset < map->map_size; offset += map->desc_size) {
    EFI_MEMORY_DESCRIPTOR* d = descriptor_at(map->descriptors, offset);
    if (is_runtime(d)) {
      d->VirtualStart = ~static_cast<uint64_t>(0);
    }
  }
}

}  // namespace uefi
