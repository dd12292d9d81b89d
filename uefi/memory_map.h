// The last firmware work before the kernel: the buffer for the runtime virtual map, the exit from
// boot services with the final memory map published for the kernel, and the virtual addresses
// that the runtime regions get.
//
// Between reading the final memory map and ExitBootServices nothing may allocate, free or print,
// or the map key goes stale: the record carries 32 descriptors of slack for the one retry, the
// virtual map is allocated before anything else, and the callback only writes memory it owns.
#pragma once

#include <stdint.h>

#include "uefi/efi/efi_system_table.h"
#include "uefi/efi/efi_types.h"
#include "uefi/kernel_records.h"

namespace uefi {

// What build_fdt_exit_and_jump shares with the callback of leave_boot_services.
struct exit_boot_context {
  memory_map_record* final_map;        // the installed record of the last callback run
  EFI_MEMORY_DESCRIPTOR* virtual_map;  // from allocate_virtual_map; null with option_novamap
  uint32_t virtual_map_room;           // bytes that virtual_map holds
  uint32_t virtual_count;              // runtime descriptors the last callback run found
  void* device_tree;                   // the new device tree
};

// Runs between GetMemoryMap and ExitBootServices (and again on the retry): must not allocate,
// free or print.
using exit_boot_callback = EFI_STATUS (*)(memory_map_record* map, exit_boot_context* context);

// First virtual address handed to a runtime region.
constexpr uint64_t RUNTIME_VIRTUAL_BASE = 0x20000000;

// A pool buffer as large as the whole memory map at this moment (a GetMemoryMap probe), with the
// probe's descriptor size and version. EFI_LOAD_ERROR when the probe does not ask for a buffer,
// else the pool status.
EFI_STATUS allocate_virtual_map(EFI_MEMORY_DESCRIPTOR** virtual_map, uint32_t* room,
                                uint32_t* desc_size, uint32_t* desc_version);

// Reads the final memory map into an installed record, lets the callback finish with it, and
// leaves boot services; when the firmware answers EFI_INVALID_PARAMETER (the map changed), reads
// the map once more into the same record, reruns the callback and tries a second and last time.
// 0 once boot services are gone.
EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, exit_boot_context* context,
                               exit_boot_callback callback);

// Gives every runtime region of the map (map_size bytes of descriptors, desc_size apart) its
// virtual address, in place, from RUNTIME_VIRTUAL_BASE upward, and copies those descriptors into
// virtual_map for SetVirtualAddressMap while they fit into its room (bytes). *count is the number
// of runtime descriptors the virtual map needs: more than fit means it is incomplete. With
// option_novamap every runtime region keeps its physical address and nothing is copied or counted.
void assign_runtime_virtual_addresses(void* descriptors, uint32_t map_size, uint32_t desc_size,
                                      EFI_MEMORY_DESCRIPTOR* virtual_map, uint32_t room,
                                      uint32_t* count);

// Whether the last callback run's runtime descriptors all fit into the virtual map.
bool virtual_map_complete(const exit_boot_context& context);

// What the kernel must see when the firmware keeps physical addresses for its runtime regions
// after all: VirtualStart all ones on every runtime descriptor of the map.
void mark_runtime_regions_unmapped(memory_map_record* map);

}  // namespace uefi
