// The EFI definitions as the firmware stores them: GUID bytes (written from text form, where a
// swapped field goes unnoticed by the compiler) and the system table's signature words.
#include <gtest/gtest.h>
#include <string.h>

#include "uefi/efi/efi_cc_measurement.h"
#include "uefi/efi/efi_console.h"
#include "uefi/efi/efi_device_path.h"
#include "uefi/efi/efi_file.h"
#include "uefi/efi/efi_graphics_output.h"
#include "uefi/efi/efi_guids.h"
#include "uefi/efi/efi_load_file2.h"
#include "uefi/efi/efi_loaded_image.h"
#include "uefi/efi/efi_memory_attribute.h"
#include "uefi/efi/efi_pci_io.h"
#include "uefi/efi/efi_rng.h"
#include "uefi/efi/efi_system_table.h"
#include "uefi/efi/efi_tcg2.h"

namespace {

struct guid_bytes_case {
  const char* name;
  const EFI_GUID* guid;
  uint8_t bytes[16];
};

// Byte sequences as the UEFI reference and the records' own descriptions give them.
const guid_bytes_case guid_cases[] = {
    {"loaded image",
     &EFI_LOADED_IMAGE_PROTOCOL_GUID,
     {0xA1, 0x31, 0x1B, 0x5B, 0x62, 0x95, 0xD2, 0x11, 0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72,
      0x3B}},
    {"initrd media",
     &OVREL_EFI_INITRD_MEDIA_GUID,
     {0x27, 0xE4, 0x68, 0x55, 0xFC, 0x68, 0x3D, 0x4F, 0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC,
      0x68}},
    {"framebuffer record",
     &OVREL_FRAMEBUFFER_RECORD_GUID,
     {0x0A, 0xC2, 0x3F, 0xE0, 0xDC, 0x85, 0x6E, 0x40, 0xB9, 0x0E, 0x4A, 0xB5, 0x02, 0x37, 0x1D,
      0x95}},
};

TEST(efi_guids, laid_out_as_the_firmware_stores_them) {
  for (const guid_bytes_case& c : guid_cases) {
    EXPECT_EQ(0, memcmp(c.guid, c.bytes, 16)) << c.name;
  }
}

TEST(efi_system_table, signature_words_are_those_the_entry_tests) {
  EFI_TABLE_HEADER header = {};
  header.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  uint32_t words[2];
  memcpy(words, &header, sizeof(words));
  EXPECT_EQ(0x20494249u, words[0]);
  EXPECT_EQ(0x54535953u, words[1]);
  EXPECT_EQ(0, memcmp(&header, "IBI SYST", 8));
}

}  // namespace
