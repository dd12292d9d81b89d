// The framebuffer record: its configuration table and how a graphics mode fills it.
#pragma once

#include <stdint.h>

#include "uefi/efi/efi_graphics_output.h"
#include "uefi/kernel_records.h"

namespace uefi {

framebuffer_record* create_framebuffer_table();
void drop_framebuffer_table(framebuffer_record* record);
void fill_framebuffer_record(framebuffer_record* record, EFI_GRAPHICS_OUTPUT_PROTOCOL* gop);
uint8_t mode_bits_per_pixel(EFI_GRAPHICS_PIXEL_FORMAT format, EFI_PIXEL_BITMASK mask);
void mask_shift_and_width(uint32_t mask, uint8_t* shift, uint8_t* width);

}  // namespace uefi
