// The UEFI road's spine: the firmware's call, the command line, the kernel's memory, the
// platform steps in their fixed order, and the last step that leaves boot services. Only a
// failure comes back; a boot that works ends in the kernel.
#pragma once

#include <stdint.h>

#include "uefi/efi/efi_loaded_image.h"

extern "C" EFI_STATUS uefi_app_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table);

namespace uefi {

// The load options as the 8-bit command line, its options applied. On 0 the line is stored
// through `line` and stays allocated (it becomes "bootargs"); on failure `line` is untouched
// and nothing is left allocated.
EFI_STATUS load_and_parse_command_line(EFI_LOADED_IMAGE_PROTOCOL* image, char** line);

// The platform steps, then the exit from boot services and the hand-off. Returns only when the
// boot failed, with the status of the step that ended it.
EFI_STATUS prepare_and_boot(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL* image,
                            uint32_t image_address, const char* command_line);

}  // namespace uefi
