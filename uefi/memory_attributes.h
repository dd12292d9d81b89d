// Page protections for a loaded image region: code read-only, data not executable.
#pragma once

#include <stdint.h>

namespace uefi {

void apply_image_memory_attributes(uint32_t start, uint32_t size, uint32_t code_size);

}  // namespace uefi
