/*
 * Uses the firmware's memory attribute protocol to make the code at the front of an image region
 * read-only and the data behind it non-executable. The work is best effort: without the protocol
 * it returns silently, and a failed call only logs a warning, so the caller never learns the
 * outcome. What the region's attributes were beforehand decides which execute permission has to
 * change.
 */
#include "uefi/memory_attributes.h"

#include "uefi/console.h"
#include "uefi/efi/efi_guids.h"
#include "uefi/efi/efi_memory_attribute.h"
#include "uefi/firmware.h"

namespace uefi {

void apply_image_memory_attributes(uint32_t start, uint32_t size, uint32_t code_size) {
  void* found = nullptr;
  if (boot_services()->LocateProtocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr, &found) !=
          EFI_SUCCESS ||
      found == nullptr) {
    return;
  }
  auto* memory = static_cast<EFI_MEMORY_ATTRIBUTE_PROTOCOL*>(found);
  uint64_t attributes = 0;
  EFI_STATUS status = memory->GetMemoryAttributes(memory, start, size, &attributes);
  if (status != EFI_SUCCESS) {
    log_printf(MSG_WARNING
               "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n",
               static_cast<unsigned long>(status));
    return;
  }
  if (memory->SetMemoryAttributes(memory, start, code_size, EFI_MEMORY_RO) != EFI_SUCCESS) {
    log_printf(MSG_WARNING "WARNING: Failed to remap code region read-only\n");
    return;
  }
  // Where the whole region is already non-executable, only the code needs execute back; the
  // data keeps what it has.
  if ((attributes & EFI_MEMORY_XP) != 0) {
    if (memory->ClearMemoryAttributes(memory, start, code_size, EFI_MEMORY_XP) != EFI_SUCCESS) {
      log_printf(MSG_WARNING "WARNING: Failed to remap code region executable\n");
    }
    return;
  }
  // Needs code_size no larger than size, or the unsigned length below wraps. Code of 0x200000 in a
  // region of 0x300000 leaves 0x100000 bytes of data.
  uint64_t data_start = uint64_t{start} + code_size;
  if (memory->SetMemoryAttributes(memory, data_start, size - code_size, EFI_MEMORY_XP) !=
      EFI_SUCCESS) {
    log_printf(MSG_WARNING "WARNING: Failed to remap data region non-executable\n");
  }
}

}  // namespace uefi
