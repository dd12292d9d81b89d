// Graphics-output devices for the fake firmware. None is present after fake::reset(); a test adds
// the devices it needs, each on a handle of its own, in the order LocateHandle lists them.
//
// QueryMode hands out its information in caller pool (the ledger expects the caller to free it);
// SetMode switches the device's current mode (Mode->Mode and the Info it points to) unless a
// fail_call rule on "GOP.SetMode" makes it fail. Every call is logged as "GOP.QueryMode" or
// "GOP.SetMode".
#pragma once

#include <stdint.h>

#include <vector>

#include "uefi/efi/efi_graphics_output.h"
#include "uefi/efi/efi_types.h"

namespace fake {

struct gop_mode {
  uint32_t width;
  uint32_t height;
  EFI_GRAPHICS_PIXEL_FORMAT format;
  EFI_PIXEL_BITMASK masks;
  uint32_t pixels_per_line;  // 0: the width
  bool query_fails;          // QueryMode of this mode answers EFI_DEVICE_ERROR
};

constexpr EFI_PIXEL_BITMASK GOP_NO_MASKS = {0, 0, 0, 0};
constexpr EFI_PIXEL_BITMASK GOP_MASKS_565 = {0xf800, 0x07e0, 0x001f, 0};

inline gop_mode bgr_mode(uint32_t width, uint32_t height) {
  return {width, height, PixelBlueGreenRedReserved8BitPerColor, GOP_NO_MASKS, 0, false};
}
inline gop_mode rgb_mode(uint32_t width, uint32_t height) {
  return {width, height, PixelRedGreenBlueReserved8BitPerColor, GOP_NO_MASKS, 0, false};
}

struct gop_device_options {
  uint32_t current = 0;
  uint64_t framebuffer_base = 0x90000000;
  bool console_out = false;  // the handle also carries EFI_CONSOLE_OUT_DEVICE_GUID
};

// Installs a device with these modes; returns its handle.
EFI_HANDLE add_gop_device(const std::vector<gop_mode>& modes, const gop_device_options& options);
EFI_GRAPHICS_OUTPUT_PROTOCOL* gop_of(EFI_HANDLE device);
// The mode numbers passed to SetMode on this device, in order (failed calls included).
std::vector<uint32_t> set_mode_calls(EFI_HANDLE device);
// The mode numbers QueryMode was asked for on this device, in order.
std::vector<uint32_t> query_mode_calls(EFI_HANDLE device);

}  // namespace fake
