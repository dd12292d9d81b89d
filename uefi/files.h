// Files named in the load options ("dtb=", "initrd="), loaded and concatenated into pages.
#pragma once

#include <stdint.h>

#include "uefi/efi/efi_loaded_image.h"

namespace uefi {

EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL* image, const CHAR16* word,
                             uint32_t word_bytes, uint32_t soft_limit, uint32_t hard_limit,
                             uint32_t* address, uint32_t* size);
void adjust_load_options_noop(void** options, uint32_t* size);

}  // namespace uefi
