// The boot random seed for the kernel, from the RNG protocol, the "RandomSeed" variable and an
// earlier loader's record.
#pragma once

#include <stdint.h>

#include "uefi/efi/efi_types.h"

namespace uefi {

EFI_STATUS install_boot_random_seed();
EFI_STATUS read_rng_protocol_bytes(uint32_t size, uint8_t* buffer);

}  // namespace uefi
