// The PE/COFF entry point. The UEFI front end does not exist yet: the image says so to the
// firmware instead of running.
#include <stdint.h>

namespace {
constexpr uint32_t EFI_UNSUPPORTED = 0x80000003;
}

extern "C" uint32_t uefi_app_entry(void* /*image_handle*/, void* /*system_table*/) {
  return EFI_UNSUPPORTED;
}
