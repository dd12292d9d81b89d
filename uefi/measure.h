// Measurement of boot inputs into the TPM (or the confidential-computing registers).
#pragma once

#include <stdint.h>

#include "uefi/efi/efi_types.h"

namespace uefi {

// Row indexes of the measurement_kinds table.
enum measurement_kind : uint32_t {
  MEASURE_INITRD = 0,
  MEASURE_LOAD_OPTIONS = 1,
};

EFI_STATUS measure_boot_input(const void* data, uint32_t size, uint32_t kind);

}  // namespace uefi
