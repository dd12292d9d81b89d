// The processor-state record for the kernel and the large-physical-address check.
#pragma once

#include "uefi/efi/efi_types.h"

namespace uefi {

EFI_STATUS record_cpu_state_and_check_lpae();
void record_cpu_state_at_handoff();

}  // namespace uefi
