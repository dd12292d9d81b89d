// Fake platform protocols: the RNG, PCI I/O functions with their configuration space, and the
// memory attribute protocol. None is present after a reset; a test installs the ones it wants,
// or all of them at once with install_platform_protocols(), which the fully equipped machine
// (set_up_full_machine) also runs; that machine's TPM gets a small crypto-agile event log.
// Failures come from fail_call: "RNG.GetRNG", "PCI.GetLocation", "PCI.Pci.Read",
// "PCI.Pci.Write", "MemoryAttribute.Get", "MemoryAttribute.Set", "MemoryAttribute.Clear".
#pragma once

#include <stdint.h>

#include <vector>

#include "tests/uefi/fake/fake_firmware.h"
#include "uefi/efi/efi_memory_attribute.h"
#include "uefi/efi/efi_pci_io.h"
#include "uefi/efi/efi_rng.h"

namespace fake {

// ---- RNG ----

enum class rng_algorithm { raw, firmware_default, other };
struct rng_request {
  rng_algorithm algorithm;
  uint32_t length;
};

// Installs the protocol on a handle of its own. A firmware whose RNG offers only its default
// algorithm answers EFI_UNSUPPORTED to a raw request. Every answer is fresh, nonzero-looking
// bytes (a fixed sequence, so runs repeat).
EFI_RNG_PROTOCOL* install_rng(bool raw_supported = true);
const std::vector<rng_request>& rng_requests();  // every GetRNG call, failed ones included
const std::vector<uint8_t>& rng_bytes_given();   // what the successful calls wrote, in order

// ---- PCI I/O ----

struct pci_function {
  uint32_t bus;
  uint32_t device;
  uint32_t function;
  uint16_t class_code;  // base class high byte, sub-class low
  uint16_t command;
};
struct pci_config_write {
  EFI_HANDLE handle;
  uint32_t offset;
  uint32_t width;  // bytes
  uint32_t value;
};

// A handle with a PCI I/O protocol over 256 bytes of configuration space holding the class code
// and the Command register.
EFI_HANDLE add_pci_function(const pci_function& f);
uint16_t pci_command(EFI_HANDLE handle);
const std::vector<pci_config_write>& pci_config_writes();

// ---- Memory attributes ----

struct memory_attribute_call {
  char operation;  // 'G'et, 'S'et, 'C'lear
  uint64_t base;
  uint64_t length;
  uint64_t attributes;  // the argument of Set/Clear; what Get answered
};

// Attributes are kept per 4 KiB page (0 where never set). Get answers the attributes of a range
// whose pages agree, EFI_NO_MAPPING otherwise; a range that is empty or not page-aligned is an
// EFI_INVALID_PARAMETER.
EFI_MEMORY_ATTRIBUTE_PROTOCOL* install_memory_attribute();
void set_page_attributes(uint64_t base, uint64_t length, uint64_t attributes);
uint64_t page_attributes(uint64_t address);
const std::vector<memory_attribute_call>& memory_attribute_calls();

// ---- Everything at once ----

// Every platform protocol present, as on a well-equipped machine: an RNG, a "RandomSeed"
// variable, a bridge with bus mastering on and a device behind it, and the memory attribute
// protocol. For tests that want every optional path of the boot taken.
void install_platform_protocols();

}  // namespace fake
