// Fake TCG2 and confidential-computing measurement protocols. Neither is present after a reset
// (a machine without TPM); a test installs the ones it wants. Each records the events it is
// asked to log, with the bytes it was asked to hash and the pool the event lived in. Failures
// come from fail_call: "TCG2.HashLogExtendEvent", "CC.MapPcrToMrIndex", "CC.HashLogExtendEvent".
#pragma once

#include <stdint.h>

#include <vector>

#include "tests/uefi/fake/fake_firmware.h"
#include "uefi/efi/efi_cc_measurement.h"
#include "uefi/efi/efi_tcg2.h"

namespace fake {

struct measured_event {
  uint64_t flags;
  uint64_t data_address;
  uint64_t data_length;
  std::vector<uint8_t> hashed;  // the DataToHashLen bytes at DataToHash
  std::vector<uint8_t> event;   // the whole event record, as its Size field gives it
  const void* event_address;
  uint32_t pool_size;  // of the caller's pool that holds the event (0: not in pool)
  uint32_t pool_type;
};

// Installs the protocol on a handle of its own and returns its interface.
EFI_TCG2_PROTOCOL* install_tcg2();
const std::vector<measured_event>& tcg2_events();

// MapPcrToMrIndex gives register_index for every PCR.
EFI_CC_MEASUREMENT_PROTOCOL* install_cc(EFI_CC_MR_INDEX register_index);
const std::vector<measured_event>& cc_events();
const std::vector<TCG_PCRINDEX>& cc_mapped_pcrs();

// The record of one HashLogExtendEvent call (shared by both protocols).
measured_event record_measurement(uint64_t flags, uint64_t data, uint64_t length,
                                  const void* event);

}  // namespace fake
