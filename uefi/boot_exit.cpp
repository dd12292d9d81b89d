#include "uefi/boot_exit.h"

#include "include/uefi_handoff.h"
#include "uefi/command_line.h"
#include "uefi/console.h"
#include "uefi/cpu_state.h"
#include "uefi/device_tree.h"
#include "uefi/firmware.h"
#include "uefi/memory.h"
#include "uefi/memory_map.h"

namespace uefi {
namespace {

// What the virtual map was probed with; SetVirtualAddressMap gets the same.
struct virtual_map_format {
  uint32_t desc_size;
  uint32_t desc_version;
};

EFI_STATUS fail_before_exit(const device_tree_source& source, const exit_boot_context& context) {
  if (source.from_files) {
    free_pages_bytes(source.size, source.address);
  }
  if (!option_novamap) {
    boot_services()->FreePool(context.virtual_map);
  }
  log_printf(MSG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
  return EFI_LOAD_ERROR;
}

// Boot services are gone: no console, no allocation. When the firmware cannot take the virtual
// map, or the map outgrew the room measured for it, the kernel is told that the runtime regions
// have no virtual addresses and keeps calling them at their physical ones.
void switch_runtime_to_virtual(const exit_boot_context& context, virtual_map_format format) {
  if (option_novamap) {
    return;
  }
  if (virtual_map_complete(context)) {
    EFI_STATUS status = runtime_services()->SetVirtualAddressMap(
        context.virtual_count * format.desc_size, format.desc_size, format.desc_version,
        context.virtual_map);
    if (status == EFI_SUCCESS) {
      return;
    }
  }
  mark_runtime_regions_unmapped(context.final_map);
}

}  // namespace

EFI_STATUS build_fdt_exit_and_jump(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL* image,
                                   uint32_t image_address, const char* command_line) {
  exit_boot_context context = {};
  virtual_map_format format = {};
  if (!option_novamap) {
    EFI_STATUS status = allocate_virtual_map(&context.virtual_map, &context.virtual_map_room,
                                             &format.desc_size, &format.desc_version);
    if (status != EFI_SUCCESS) {
      log_printf(MSG_ERROR "ERROR: Unable to retrieve UEFI memory map.\n");
      log_printf(MSG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
      return status;
    }
  }
  device_tree_source source = {};
  void* tree = nullptr;
  if (prepare_kernel_device_tree(image, command_line, &source, &tree) != EFI_SUCCESS) {
    return fail_before_exit(source, context);
  }
  context.device_tree = tree;
  if (leave_boot_services(image_handle, &context, final_map_callback) != EFI_SUCCESS) {
    log_printf(MSG_ERROR "ERROR: Exit boot services failed.\n");
    free_pages_bytes(NEW_DEVICE_TREE_BYTES, reinterpret_cast<uintptr_t>(tree));
    return fail_before_exit(source, context);
  }
  switch_runtime_to_virtual(context, format);
  record_cpu_state_at_handoff();
  uint32_t tree_size = read_be32(static_cast<const uint8_t*>(tree) + TOTALSIZE_OFFSET);
  uefi_handoff_entry(image_address, tree, tree_size);
}

}  // namespace uefi
