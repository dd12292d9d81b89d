// Every platform protocol at once, for tests that take every optional path of the boot.
#include "tests/uefi/fake/fake_platform.h"
#include "uefi/efi/efi_guids.h"

namespace fake {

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
