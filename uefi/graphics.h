// The "video=efifb:" request, the choice of graphics device and mode, and the key wait after a
// mode listing.
#pragma once

#include <stdint.h>

#include "uefi/efi/efi_console.h"
#include "uefi/kernel_records.h"

namespace uefi {

void parse_efifb_request(const char* text);
EFI_STATUS setup_framebuffer(framebuffer_record* record, const EFI_GUID* gop_guid,
                             uint32_t handles_size);
EFI_STATUS wait_for_key_or_timeout(uint32_t microseconds, EFI_INPUT_KEY* key);

}  // namespace uefi
