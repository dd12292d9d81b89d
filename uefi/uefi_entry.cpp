// The entry point the firmware calls and the order of every step up to the exit from boot
// services. Which failures end the boot is decided here: the command line, the kernel's
// memory, the processor check and the last step end it; every other step only reports.
#include "uefi/uefi_entry.h"

#include <stdint.h>

#include "uefi/boot_exit.h"
#include "uefi/command_line.h"
#include "uefi/console.h"
#include "uefi/cpu_state.h"
#include "uefi/efi/efi_guids.h"
#include "uefi/firmware.h"
#include "uefi/framebuffer.h"
#include "uefi/graphics.h"
#include "uefi/initrd.h"
#include "uefi/kernel_records.h"
#include "uefi/memory.h"
#include "uefi/random_seed.h"
#include "uefi/tpm_event_log.h"

namespace uefi {
namespace {

// Parsed for options when the load options give an empty line; empty in this system.
constexpr char builtin_command_line[] = "";

// Where the initial RAM disk may go: anywhere (soft limit), but below the hard limit of 512 MiB
// above the 4 MiB boundary at or below the kernel's run address, in 32-bit arithmetic.
constexpr uint32_t INITRD_SOFT_LIMIT = 0xffffffff;
constexpr uint32_t INITRD_WINDOW = 0x20000000;
constexpr uint32_t INITRD_ALIGNMENT_MASK = 0x3fffff;

uint32_t initrd_hard_limit(uint32_t image_address) {
  return (image_address & ~INITRD_ALIGNMENT_MASK) + INITRD_WINDOW;
}

// The framebuffer table when a usable graphics-output device was found, else null. A mode that
// could not be set keeps the table: it then describes the mode still in force. Never fatal and
// silent here; the graphics steps report for themselves.
framebuffer_record* set_up_graphics() {
  UINTN handles_size = 0;
  const EFI_STATUS probe = boot_services()->LocateHandle(
      ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &handles_size, nullptr);
  if (probe != EFI_BUFFER_TOO_SMALL) {
    return nullptr;
  }
  framebuffer_record* table = create_framebuffer_table();
  if (table == nullptr) {
    return nullptr;
  }
  if (setup_framebuffer(table, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, handles_size) != EFI_SUCCESS) {
    drop_framebuffer_table(table);
    return nullptr;
  }
  return table;
}

// A firmware that cannot switch its runtime services to virtual addresses says so in its
// runtime-properties table; the command line's choice is kept otherwise.
void honour_runtime_properties() {
  const auto* properties = static_cast<const EFI_RT_PROPERTIES_TABLE*>(
      find_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID));
  if (properties != nullptr &&
      (properties->RuntimeServicesSupported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP) == 0) {
    option_novamap = 1;
  }
}

// The kernel looks for a memory-reservation table; it gets an empty one. Never fatal.
void install_empty_memreserve_table() {
  void* pool = nullptr;
  if (boot_services()->AllocatePool(EfiLoaderData, sizeof(memreserve_entry), &pool) !=
      EFI_SUCCESS) {
    log_printf(MSG_ERROR "ERROR: Failed to allocate memreserve entry!\n");
    return;
  }
  auto* entry = static_cast<memreserve_entry*>(pool);
  entry->capacity = 0;
  entry->count = 0;
  entry->next = 0;
  if (boot_services()->InstallConfigurationTable(&OVREL_MEMRESERVE_CONFIG_TABLE_GUID, entry) !=
      EFI_SUCCESS) {
    log_printf(MSG_ERROR "ERROR: Failed to install memreserve config table!\n");
  }
}

}  // namespace

EFI_STATUS load_and_parse_command_line(EFI_LOADED_IMAGE_PROTOCOL* image, char** line) {
  uint32_t size = 0;
  char* text = load_options_to_command_line(image, &size);
  if (text == nullptr) {
    log_printf(MSG_ERROR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS status = EFI_SUCCESS;
  if (text[0] == '\0') {
    status = apply_command_line_options(builtin_command_line);
  }
  if (status == EFI_SUCCESS) {
    status = apply_command_line_options(text);
  }
  if (status != EFI_SUCCESS) {
    log_printf(MSG_ERROR "ERROR: Failed to parse options\n");
    boot_services()->FreePool(text);
    return status;
  }
  *line = text;
  return EFI_SUCCESS;
}

EFI_STATUS prepare_and_boot(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL* image,
                            uint32_t image_address, const char* command_line) {
  const EFI_STATUS cpu_status = record_cpu_state_and_check_lpae();
  if (cpu_status != EFI_SUCCESS) {
    return cpu_status;
  }
  framebuffer_record* framebuffer = set_up_graphics();
  fetch_tpm_event_log();
  obtain_initrd(image, INITRD_SOFT_LIMIT, initrd_hard_limit(image_address), nullptr);
  install_boot_random_seed();
  honour_runtime_properties();
  install_empty_memreserve_table();
  const EFI_STATUS status =
      build_fdt_exit_and_jump(image_handle, image, image_address, command_line);
  drop_framebuffer_table(framebuffer);
  return status;
}

}  // namespace uefi

extern "C" EFI_STATUS uefi_app_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table) {
  using namespace uefi;
  uefi_system_table = system_table;
  if (system_table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE) {
    return EFI_INVALID_PARAMETER;
  }
  void* interface = nullptr;
  const EFI_STATUS image_status =
      boot_services()->HandleProtocol(image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface);
  if (image_status != EFI_SUCCESS) {
    log_printf(MSG_ERROR "ERROR: Failed to get loaded image protocol\n");
    return image_status;
  }
  auto* image = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(interface);
  char* command_line = nullptr;
  const EFI_STATUS line_status = load_and_parse_command_line(image, &command_line);
  if (line_status != EFI_SUCCESS) {
    return line_status;
  }
  log_printf(MSG_INFO "Booting Ovrel Kernel...\n");
  uint32_t image_address = 0;
  uint32_t reservation_address = 0;
  uint32_t reservation_size = 0;
  const EFI_STATUS placement_status =
      place_kernel_image(&image_address, &reservation_address, &reservation_size);
  if (placement_status != EFI_SUCCESS) {
    log_printf(MSG_ERROR "ERROR: Failed to relocate kernel\n");
    return placement_status;
  }
  const EFI_STATUS status = prepare_and_boot(image_handle, image, image_address, command_line);
  free_pages_bytes(reservation_size, reservation_address);
  return status;
}
