// The last step of the UEFI road: the device tree, the exit from boot services, the runtime
// virtual map and the hand-off to the start-up code.
#pragma once

#include <stdint.h>

#include "uefi/efi/efi_loaded_image.h"

namespace uefi {

EFI_STATUS build_fdt_exit_and_jump(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL* image,
                                   uint32_t image_address, const char* command_line);

}  // namespace uefi
