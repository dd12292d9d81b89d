// Every platform protocol at once, for tests that take every optional path of the boot; the
// fully equipped machine gets them too, with a crypto-agile event log behind its TPM.
#include <string.h>

#include "tests/uefi/fake/fake_measurement.h"
#include "tests/uefi/fake/fake_platform.h"
#include "uefi/efi/efi_guids.h"

namespace fake {
namespace {

// A Spec ID header naming SHA-256 alone, then one tagged event with a SHA-256 digest.
// clang-format off
constexpr uint8_t SAMPLE_LOG[] = {
    // Spec ID event: PCR 0, EV_NO_ACTION, zero digest, 33 bytes of data
    0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 33, 0, 0, 0,
    'S', 'p', 'e', 'c', ' ', 'I', 'D', ' ', 'E', 'v', 'e', 'n', 't', '0', '3', 0,
    0, 0, 0, 0, 0, 2, 0, 1,  // platform class, version 2.0, errata 0, 32-bit UINTN
    1, 0, 0, 0, 0x0b, 0, 32, 0,  // one algorithm: SHA-256, 32 bytes
    0,  // no vendor data
    // PCR 9, EV_EVENT_TAG, one digest: SHA-256, then 4 data bytes
    9, 0, 0, 0, 6, 0, 0, 0, 1, 0, 0, 0, 0x0b, 0,
    0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5,
    0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5,
    4, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef};
// clang-format on
constexpr uint32_t SAMPLE_LAST_EVENT = 32 + 33;

void add_tpm_event_log() {
  void* log = allocate_firmware_pool(EfiBootServicesData, sizeof(SAMPLE_LOG));
  memcpy(log, SAMPLE_LOG, sizeof(SAMPLE_LOG));
  uint64_t start = reinterpret_cast<uintptr_t>(log);
  set_tcg2_event_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
                     {EFI_SUCCESS, start, start + SAMPLE_LAST_EVENT, false});
}
FAKE_FULL_MACHINE_PART(add_tpm_event_log);
FAKE_FULL_MACHINE_PART(install_platform_protocols);

}  // namespace

void install_platform_protocols() {
  install_rng();
  set_variable(u"RandomSeed", OVREL_RNG_SEED_RECORD_GUID,
               EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
               {0x52, 0x53, 0x45, 0x45, 0x44, 0x31, 0x32, 0x33});
  add_pci_function({0, 1, 0, 0x0604, 0x0007});  // a bridge on the root bus, bus mastering on
  add_pci_function({1, 3, 0, 0x00ff, 0x0005});  // a device behind it
  install_memory_attribute();
}

}  // namespace fake
