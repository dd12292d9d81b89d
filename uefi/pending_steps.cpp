// Stand-ins for front-end routines that have not landed yet, so that every branch links. Each
// reports nothing, changes nothing and answers as its callers read "nothing done". Whoever lands
// a routine deletes its stand-in here in the same change.
#include <stdint.h>

#include "uefi/files.h"
#include "uefi/framebuffer.h"
#include "uefi/graphics.h"
#include "uefi/initrd.h"
#include "uefi/memory_attributes.h"
#include "uefi/pci_bus_master.h"
#include "uefi/random_seed.h"
#include "uefi/tpm_event_log.h"

namespace uefi {

// files
EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL*, const CHAR16*, uint32_t, uint32_t,
                             uint32_t, uint32_t*, uint32_t*) {
  return EFI_NOT_READY;  // what the device-tree phase reads as "no files named"
}
void adjust_load_options_noop(void**, uint32_t*) {}

// initrd
EFI_STATUS obtain_initrd(EFI_LOADED_IMAGE_PROTOCOL*, uint32_t, uint32_t, initrd_record**) {
  return EFI_UNSUPPORTED;
}

// random_seed
EFI_STATUS install_boot_random_seed() { return EFI_UNSUPPORTED; }
EFI_STATUS read_rng_protocol_bytes(uint32_t, uint8_t*) { return EFI_UNSUPPORTED; }

// tpm_event_log
void fetch_tpm_event_log() {}
void install_tpm_event_log_table(uint32_t, uint64_t, uint64_t, const void*) {}

// pci_bus_master
void stop_pci_bus_mastering() {}

// memory_attributes
void apply_image_memory_attributes(uint32_t, uint32_t, uint32_t) {}

}  // namespace uefi
