// The initial RAM disk: from a Load File 2 provider or from "initrd=" files, published for the
// kernel as an initrd_record.
#pragma once

#include <stdint.h>

#include "uefi/efi/efi_loaded_image.h"
#include "uefi/kernel_records.h"

namespace uefi {

EFI_STATUS obtain_initrd(EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t soft_limit, uint32_t hard_limit,
                         initrd_record** record);

}  // namespace uefi
