#include "uefi/firmware.h"

// Reached PC-relative like every front-end global: it is written before the GOT is fixed up.
extern "C" {
EFI_SYSTEM_TABLE* uefi_system_table = nullptr;
}

namespace uefi {

EFI_BOOT_SERVICES* boot_services() { return uefi_system_table->BootServices; }

EFI_RUNTIME_SERVICES* runtime_services() { return uefi_system_table->RuntimeServices; }

}  // namespace uefi
