// The Secure Boot state, read from the firmware's variables.
#pragma once

#include <stdint.h>

namespace uefi {

enum secure_boot_state : uint32_t {
  SECURE_BOOT_UNKNOWN = 1,
  SECURE_BOOT_DISABLED,
  SECURE_BOOT_ENABLED,
};

secure_boot_state query_secure_boot_state();

}  // namespace uefi
