#include "decompress/driver.h"

// Set by the image's linker script around the payload section.
extern "C" const uint8_t kernel_payload_start[];
extern "C" const uint8_t kernel_payload_end[];

void kernel_payload_bounds(const uint8_t** begin, const uint8_t** end) {
  *begin = kernel_payload_start;
  *end = kernel_payload_end;
}
