// Stand-ins for front-end routines that have not landed yet, so that every branch links. Each
// reports nothing, changes nothing and answers as its callers read "nothing done". Whoever lands
// a routine deletes its stand-in here in the same change.
#include <stdint.h>

#include "uefi/files.h"
#include "uefi/framebuffer.h"
#include "uefi/graphics.h"
#include "uefi/initrd.h"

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

}  // namespace uefi
