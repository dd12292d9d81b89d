#include "uefi/secure_boot.h"

#include "uefi/console.h"
#include "uefi/efi/efi_guids.h"
#include "uefi/efi/efi_system_table.h"
#include "uefi/firmware.h"

namespace uefi {

namespace {

// Each variable is read as one byte: a longer one fails with EFI_BUFFER_TOO_SMALL, which counts
// as any other failed read.
EFI_STATUS read_byte_variable(const CHAR16* name, const EFI_GUID* vendor, uint32_t* attributes,
                              uint8_t* value) {
  UINTN size = sizeof(*value);
  return runtime_services()->GetVariable(name, vendor, attributes, &size, value);
}

// The machine owner's choice to boot without verification: honoured only from a volatile
// variable, set during this boot, never from one that a running system could leave behind.
bool owner_disabled_verification() {
  uint32_t attributes = 0;
  uint8_t value = 0;
  EFI_STATUS status =
      read_byte_variable(u"MokSBStateRT", &MOK_VARIABLE_VENDOR_GUID, &attributes, &value);
  return status == EFI_SUCCESS && (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && value == 1;
}

}  // namespace

secure_boot_state query_secure_boot_state() {
  uint8_t secure_boot = 0;
  EFI_STATUS status =
      read_byte_variable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
  if (status == EFI_NOT_FOUND) {
    return SECURE_BOOT_DISABLED;
  }
  if (status != EFI_SUCCESS) {
    log_printf(MSG_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
    return SECURE_BOOT_UNKNOWN;
  }
  // Its status does not matter: a failed read leaves the firmware counted as not in setup mode.
  uint8_t setup_mode = 0;
  read_byte_variable(u"SetupMode", &EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);
  if (secure_boot == 0 || setup_mode == 1) {
    return SECURE_BOOT_DISABLED;
  }
  if (owner_disabled_verification()) {
    return SECURE_BOOT_DISABLED;
  }
  log_printf(MSG_INFO "UEFI Secure Boot is enabled.\n");
  return SECURE_BOOT_ENABLED;
}

}  // namespace uefi
