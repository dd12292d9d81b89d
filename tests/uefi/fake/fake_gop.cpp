/*
 * Keeps a list of simulated display devices and answers the graphics-output calls made on them.
 * Adding a device wires a protocol structure to its own mode and information records and publishes
 * it on a new handle. Calls then arrive with only the protocol pointer, which is matched back to
 * its device, while test code looks devices up by handle. Mode switches rewrite the records the
 * protocol already points to, so a caller holding the Mode pointer sees the change. Requested mode
 * numbers are stored before any failure is decided, so tests can also inspect rejected calls.
 */
#include "tests/uefi/fake/fake_gop.h"

#include <memory>

#include "tests/uefi/fake/fake_firmware.h"
#include "uefi/efi/efi_guids.h"

namespace fake {

namespace {

// The protocol points into this same object (protocol.Mode to mode, mode.Info to info), so a
// gop_device must not be copied or moved once it is wired up.
struct gop_device {
  EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
  std::vector<gop_mode> modes;
  EFI_HANDLE handle;
  std::vector<uint32_t> set_mode_calls;
  std::vector<uint32_t> query_mode_calls;
};

// Held by pointer so that growing the vector leaves each device at its address; installed
// interfaces and the pointers inside the device depend on that.
std::vector<std::unique_ptr<gop_device>> devices;

// The interface the console-out GUID carries: never read, only present.
uint32_t console_out_marker;

// Compares addresses only and never reads through gop, so a foreign or null pointer gives a test
// failure and nullptr rather than a bad access.
gop_device* device_of(const EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
  for (auto& device : devices) {
    if (&device->protocol == gop) {
      return device.get();
    }
  }
  ADD_FAILURE() << "not a fake graphics-output protocol";
  return nullptr;
}

gop_device* device_at(EFI_HANDLE handle) {
  for (auto& device : devices) {
    if (device->handle == handle) {
      return device.get();
    }
  }
  ADD_FAILURE() << "no fake graphics-output device on this handle";
  return nullptr;
}

// A bit-mask pixel is as wide as its highest used bit: the 565 masks combine to 0xffff, which has
// 16 leading zeros, giving 32 - 16 = 16. The other formats count as 32 bits.
uint32_t bits_per_pixel(const gop_mode& mode) {
  if (mode.format != PixelBitMask) {
    return 32;
  }
  uint32_t all =
      mode.masks.RedMask | mode.masks.GreenMask | mode.masks.BlueMask | mode.masks.ReservedMask;
  // The zero case is split off because __builtin_clz is undefined for 0.
  return all == 0 ? 0 : 32 - __builtin_clz(all);
}

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION information_of(const gop_mode& mode) {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  info.Version = 0;
  info.HorizontalResolution = mode.width;
  info.VerticalResolution = mode.height;
  info.PixelFormat = mode.format;
  info.PixelInformation = mode.masks;
  info.PixelsPerScanLine = mode.pixels_per_line != 0 ? mode.pixels_per_line : mode.width;
  return info;
}

// The caller must have checked number against modes.size(). Mode, Info and the framebuffer size
// change together; 800x600 at 32 bits gives 800 * 600 * 32 / 8 = 1920000 bytes.
void enter_mode(gop_device* device, uint32_t number) {
  const gop_mode& mode = device->modes[number];
  device->mode.Mode = number;
  device->info = information_of(mode);
  // Uses the scan-line length that information_of has just resolved, so padding at the end of
  // lines is counted in the size.
  device->mode.FrameBufferSize =
      device->info.PixelsPerScanLine * mode.height * bits_per_pixel(mode) / 8;
}

EFI_STATUS EFIAPI query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, UINT32 number, UINTN* size,
                             EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) {
  gop_device* device = device_of(gop);
  if (device != nullptr) {
    // Recorded ahead of enter_service, so the log includes calls that end in an error.
    device->query_mode_calls.push_back(number);
  }
  if (EFI_STATUS s = enter_service("GOP.QueryMode", EFI_DEVICE_ERROR)) {
    return s;
  }
  if (device == nullptr || size == nullptr || info == nullptr || number >= device->modes.size()) {
    return EFI_INVALID_PARAMETER;
  }
  if (device->modes[number].query_fails) {
    return EFI_DEVICE_ERROR;
  }
  // The caller gets a fresh copy rather than a pointer into the device, so freeing it does not
  // disturb the current mode's information.
  auto* copy = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(
      allocate_caller_pool(EfiBootServicesData, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION)));
  *copy = information_of(device->modes[number]);
  *size = sizeof(*copy);
  *info = copy;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, UINT32 number) {
  gop_device* device = device_of(gop);
  if (device != nullptr) {
    device->set_mode_calls.push_back(number);
  }
  if (EFI_STATUS s = enter_service("GOP.SetMode", EFI_DEVICE_ERROR)) {
    return s;
  }
  if (device == nullptr || number >= device->modes.size()) {
    return EFI_UNSUPPORTED;
  }
  // Reached only when every check has passed, so a failed call leaves the previous mode in force.
  enter_mode(device, number);
  return EFI_SUCCESS;
}

void reset_gop_devices() { devices.clear(); }
FAKE_RESET_HOOK(reset_gop_devices);

// The fully equipped machine's display: QEMU's ramfb as the firmware drives it.
void add_ramfb() {
  // Starts in mode 1, 800x600, so code that wants another resolution has to call SetMode.
  add_gop_device({bgr_mode(640, 480), bgr_mode(800, 600), bgr_mode(1024, 768)},
                 {1, 0x90000000, true});
}
FAKE_FULL_MACHINE_PART(add_ramfb);

}  // namespace

EFI_HANDLE add_gop_device(const std::vector<gop_mode>& modes, const gop_device_options& options) {
  auto device = std::make_unique<gop_device>();
  FAKE_UNMODELLED(EFI_GRAPHICS_OUTPUT_PROTOCOL, device->protocol, Blt);
  device->protocol.QueryMode = query_mode;
  device->protocol.SetMode = set_mode;
  device->protocol.Mode = &device->mode;
  device->modes = modes;
  device->mode.MaxMode = static_cast<uint32_t>(modes.size());
  device->mode.Info = &device->info;
  device->mode.SizeOfInfo = sizeof(device->info);
  device->mode.FrameBufferBase = options.framebuffer_base;
  // An out-of-range current enters no mode: Mode, the information and FrameBufferSize keep the
  // zeros from make_unique. This is also what an empty mode list gives.
  if (options.current < modes.size()) {
    enter_mode(device.get(), options.current);
  }
  // A null handle asks install_protocol for a new one, which is what gives each device its own
  // handle.
  device->handle = install_protocol(nullptr, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &device->protocol);
  if (options.console_out) {
    install_protocol(device->handle, EFI_CONSOLE_OUT_DEVICE_GUID, &console_out_marker);
  }
  // Copied out first because device is null after the move.
  EFI_HANDLE handle = device->handle;
  devices.push_back(std::move(device));
  return handle;
}

EFI_GRAPHICS_OUTPUT_PROTOCOL* gop_of(EFI_HANDLE handle) {
  gop_device* device = device_at(handle);
  return device == nullptr ? nullptr : &device->protocol;
}

std::vector<uint32_t> set_mode_calls(EFI_HANDLE handle) {
  gop_device* device = device_at(handle);
  return device == nullptr ? std::vector<uint32_t>{} : device->set_mode_calls;
}

std::vector<uint32_t> query_mode_calls(EFI_HANDLE handle) {
  gop_device* device = device_at(handle);
  return device == nullptr ? std::vector<uint32_t>{} : device->query_mode_calls;
}

}  // namespace fake
