// The image's own records that the front end reads, which the image's linker script places:
// defined here for the tests, with the sample image's sizes until a test sets others.
#include "include/boot_image.h"
#include "include/image_layout.h"
#include "tests/uefi/fake/fake_internal.h"
#include "uefi/memory.h"

namespace uefi {
extern "C" {
uint8_t decompressed_size_word[4];
::boot_info_table boot_info_table;
}
}  // namespace uefi

namespace fake {
namespace {

constexpr uint32_t SAMPLE_DECOMPRESSED_SIZE = 0x00e983c4;
constexpr uint32_t SAMPLE_EXTRA_SIZE = 0x5bacc;

}  // namespace

void set_kernel_image(uint32_t decompressed_size, uint32_t extra_size) {
  for (int i = 0; i < 4; ++i) {
    uefi::decompressed_size_word[i] = static_cast<uint8_t>(decompressed_size >> (8 * i));
  }
  uefi::boot_info_table = {6, BOOT_INFO_TABLE_TAG, 0, extra_size, KERNEL_RAM_OFFSET, ARENA_SIZE, 0};
}

namespace internal {

void reset_kernel_image() { set_kernel_image(SAMPLE_DECOMPRESSED_SIZE, SAMPLE_EXTRA_SIZE); }

}  // namespace internal
}  // namespace fake
