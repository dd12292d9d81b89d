// The framebuffer record the kernel reads: its configuration table, and how the graphics mode in
// force fills it.
//
// The record is packed, so the compiler writes its unaligned words (feature_flags, base_high)
// a byte at a time: the image runs with unaligned accesses off.
#include "uefi/framebuffer.h"

#include <string.h>

#include "uefi/efi/efi_guids.h"
#include "uefi/efi/efi_system_table.h"
#include "uefi/firmware.h"

namespace uefi {

namespace {

// The colour layout of the two 8-bit formats: each component's lowest bit.
struct byte_layout {
  uint8_t red_shift;
  uint8_t green_shift;
  uint8_t blue_shift;
};
constexpr byte_layout RGB_LAYOUT = {0, 8, 16};
constexpr byte_layout BGR_LAYOUT = {16, 8, 0};
constexpr uint8_t SPARE_SHIFT_8BIT = 24;
constexpr uint8_t BITS_PER_PIXEL_8BIT = 32;

void fill_bit_mask_layout(framebuffer_record* record,
                          const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info) {
  const EFI_PIXEL_BITMASK& masks = info->PixelInformation;
  mask_shift_and_width(masks.RedMask, &record->red_shift, &record->red_width);
  mask_shift_and_width(masks.GreenMask, &record->green_shift, &record->green_width);
  mask_shift_and_width(masks.BlueMask, &record->blue_shift, &record->blue_width);
  mask_shift_and_width(masks.ReservedMask, &record->spare_shift, &record->spare_width);
  // The sum of the widths, not the span of the masks: the kernel reads it as the pixel size.
  uint32_t bits =
      record->red_width + record->green_width + record->blue_width + record->spare_width;
  record->bits_per_pixel = static_cast<uint16_t>(bits);
  // Only the low 16 bits are kept, and those survive a wrapped 32-bit product.
  record->line_bytes = static_cast<uint16_t>(info->PixelsPerScanLine * bits / 8);
}

void fill_byte_layout(framebuffer_record* record, const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info,
                      const byte_layout& layout) {
  record->red_shift = layout.red_shift;
  record->green_shift = layout.green_shift;
  record->blue_shift = layout.blue_shift;
  record->spare_shift = SPARE_SHIFT_8BIT;
  record->red_width = 8;
  record->green_width = 8;
  record->blue_width = 8;
  record->spare_width = 8;
  record->bits_per_pixel = BITS_PER_PIXEL_8BIT;
  record->line_bytes = static_cast<uint16_t>(info->PixelsPerScanLine * 4);
}

}  // namespace

framebuffer_record* create_framebuffer_table() {
  EFI_BOOT_SERVICES* services = boot_services();
  void* pool = nullptr;
  if (services->AllocatePool(EfiACPIReclaimMemory, sizeof(framebuffer_record), &pool) !=
      EFI_SUCCESS) {
    return nullptr;
  }
  memset(pool, 0, sizeof(framebuffer_record));
  if (services->InstallConfigurationTable(&OVREL_FRAMEBUFFER_RECORD_GUID, pool) != EFI_SUCCESS) {
    services->FreePool(pool);
    return nullptr;
  }
  return static_cast<framebuffer_record*>(pool);
}

void drop_framebuffer_table(framebuffer_record* record) {
  if (record == nullptr) {
    return;
  }
  EFI_BOOT_SERVICES* services = boot_services();
  // Withdrawn before it is freed, so that no table entry ever names freed pool.
  services->InstallConfigurationTable(&OVREL_FRAMEBUFFER_RECORD_GUID, nullptr);
  services->FreePool(record);
}

void fill_framebuffer_record(framebuffer_record* record, EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode = gop->Mode;
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = mode->Info;
  record->display_type = FRAMEBUFFER_DISPLAY_TYPE_UEFI;
  record->width = static_cast<uint16_t>(info->HorizontalResolution);
  record->height = static_cast<uint16_t>(info->VerticalResolution);

  uint64_t base = mode->FrameBufferBase;
  uint32_t base_high = static_cast<uint32_t>(base >> 32);
  record->base_low = static_cast<uint32_t>(base);
  record->base_high = base_high;
  record->page_count = 1;

  if (info->PixelFormat == PixelBitMask) {
    fill_bit_mask_layout(record, info);
  } else if (info->PixelFormat == PixelRedGreenBlueReserved8BitPerColor) {
    fill_byte_layout(record, info, RGB_LAYOUT);
  } else {
    fill_byte_layout(record, info, BGR_LAYOUT);
  }
  // From the 16-bit values as stored: the kernel checks the size against them.
  record->byte_size = static_cast<uint32_t>(record->line_bytes) * record->height;

  uint32_t flags = FRAMEBUFFER_FEATURE_ALWAYS;
  if (base_high != 0) {
    flags |= FRAMEBUFFER_FEATURE_64BIT_BASE;
  }
  record->feature_flags = flags;
}

uint8_t mode_bits_per_pixel(EFI_GRAPHICS_PIXEL_FORMAT format, EFI_PIXEL_BITMASK mask) {
  if (format != PixelBitMask) {
    return BITS_PER_PIXEL_8BIT;
  }
  // The span of all components together, gaps between them included.
  uint8_t shift = 0;
  uint8_t width = 0;
  mask_shift_and_width(mask.RedMask | mask.GreenMask | mask.BlueMask | mask.ReservedMask, &shift,
                       &width);
  return width;
}

void mask_shift_and_width(uint32_t mask, uint8_t* shift, uint8_t* width) {
  if (mask == 0) {
    *shift = 0;
    *width = 0;
    return;
  }
  uint32_t lowest = static_cast<uint32_t>(__builtin_ctz(mask));
  uint32_t above_highest = 32 - static_cast<uint32_t>(__builtin_clz(mask));
  *shift = static_cast<uint8_t>(lowest);
  *width = static_cast<uint8_t>(above_highest - lowest);
}

}  // namespace uefi
