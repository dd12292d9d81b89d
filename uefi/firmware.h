// The firmware seam: the system table the firmware handed to the entry point, stored once
// before anything else runs, and the two service tables reached through it.
#pragma once

#include "uefi/efi/efi_system_table.h"

extern "C" EFI_SYSTEM_TABLE* uefi_system_table;

namespace uefi {

EFI_BOOT_SERVICES* boot_services();
EFI_RUNTIME_SERVICES* runtime_services();

}  // namespace uefi
