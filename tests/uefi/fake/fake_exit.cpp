// Leaving boot services, the runtime virtual map, and the firmware clock.
#include <string.h>

#include "tests/uefi/fake/fake_internal.h"

namespace fake {
namespace {

// Models the way out of boot services: an exit succeeds only with the image's handle and the
// current map key, and only after it is a virtual address map accepted, once. The accepted map is
// kept in one static record, which tests read through virtual_address_map(). reset_exit() must run
// on the fresh service tables before a test uses them: it clears the record and fills the three
// slots. The clock gives the same fixed time on each call.
virtual_map_call& recorded_map() {
  static virtual_map_call call;
  return call;
}

EFI_STATUS EFIAPI exit_boot_services(EFI_HANDLE image, UINTN key) {
  if (EFI_STATUS s = enter_service("ExitBootServices", EFI_INVALID_PARAMETER)) {
    return s;
  }
  EXPECT_EQ(image_handle(), image) << "ExitBootServices with a handle other than the image's";
  // A stale key is refused without failing the test, so a caller can fetch the map again and
  // retry; a wrong handle does both.
  if (image != image_handle() || key != map_key()) {
    return EFI_INVALID_PARAMETER;
  }
  internal::mark_exited();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_virtual_address_map(UINTN map_size, UINTN descriptor_size, UINT32 version,
                                          EFI_MEMORY_DESCRIPTOR* map) {
  if (EFI_STATUS s = enter_runtime_service("SetVirtualAddressMap", EFI_UNSUPPORTED)) {
    return s;
  }
  virtual_map_call& call = recorded_map();
  EXPECT_TRUE(boot_services_exited()) << "SetVirtualAddressMap before ExitBootServices";
  EXPECT_FALSE(call.called) << "SetVirtualAddressMap called twice";
  if (!boot_services_exited() || call.called) {
    return EFI_UNSUPPORTED;
  }
  if (map == nullptr && map_size != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Set only after the checks above, so a refused map does not use up the single call.
  call.called = true;
  call.map_size = map_size;
  call.descriptor_size = descriptor_size;
  call.descriptor_version = version;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(map);
  call.descriptors.assign(bytes, bytes + map_size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_time(EFI_TIME* time, EFI_TIME_CAPABILITIES* capabilities) {
  if (EFI_STATUS s = enter_runtime_service("GetTime", EFI_DEVICE_ERROR)) {
    return s;
  }
  if (time == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *time = {};
  time->Year = 2026;
  time->Month = 12;
  time->Day = 27;
  time->Hour = 12;
  time->TimeZone = 2047;  // EFI_UNSPECIFIED_TIMEZONE
  if (capabilities != nullptr) {
    *capabilities = {1, 50000000, FALSE};
  }
  return EFI_SUCCESS;
}

}  // namespace

const virtual_map_call& virtual_address_map() { return recorded_map(); }

void internal::reset_exit(EFI_BOOT_SERVICES& boot, EFI_RUNTIME_SERVICES& runtime) {
  recorded_map() = {};
  boot.ExitBootServices = exit_boot_services;
  runtime.SetVirtualAddressMap = set_virtual_address_map;
  runtime.GetTime = get_time;
}

}  // namespace fake
