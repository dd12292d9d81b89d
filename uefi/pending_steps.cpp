// Stand-ins for front-end routines that have not landed yet, so that every branch links. Each
// reports nothing, changes nothing and answers as its callers read "nothing done". Whoever lands
// a routine deletes its stand-in here in the same change.
#include <stdint.h>

#include "uefi/framebuffer.h"
#include "uefi/graphics.h"

namespace uefi {

// framebuffer
framebuffer_record* create_framebuffer_table() { return nullptr; }
void drop_framebuffer_table(framebuffer_record*) {}
void fill_framebuffer_record(framebuffer_record*, EFI_GRAPHICS_OUTPUT_PROTOCOL*) {}
uint8_t mode_bits_per_pixel(EFI_GRAPHICS_PIXEL_FORMAT, EFI_PIXEL_BITMASK) { return 0; }
void mask_shift_and_width(uint32_t, uint8_t*, uint8_t*) {}

// graphics
void parse_efifb_request(const char*) {}
EFI_STATUS setup_framebuffer(framebuffer_record*, const EFI_GUID*, uint32_t) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS wait_for_key_or_timeout(uint32_t, EFI_INPUT_KEY*) { return EFI_UNSUPPORTED; }

}  // namespace uefi
