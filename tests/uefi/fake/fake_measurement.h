// Fake TCG2 and confidential-computing measurement protocols: each records the events it is
// asked to log, with the bytes it was asked to hash, and answers with a status the test sets.
// Install a record's `protocol` member (its first) under its GUID.
#pragma once

#include <stdint.h>

#include <vector>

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
};

struct fake_tcg2 {
  EFI_TCG2_PROTOCOL protocol;
  std::vector<measured_event> events;
  EFI_STATUS hash_answer = EFI_SUCCESS;
};

struct fake_cc {
  EFI_CC_MEASUREMENT_PROTOCOL protocol;
  std::vector<measured_event> events;
  std::vector<TCG_PCRINDEX> mapped_pcrs;
  EFI_CC_MR_INDEX register_index = 2;  // what MapPcrToMrIndex gives for every PCR
  EFI_STATUS map_answer = EFI_SUCCESS;
  EFI_STATUS hash_answer = EFI_SUCCESS;
};

// A fresh record: no events, success answers, the protocol slots filled (the slots the front end
// has no business calling fail the test).
void init_fake_tcg2(fake_tcg2* tcg2);
void init_fake_cc(fake_cc* cc);

// The record of one HashLogExtendEvent call (shared by both fakes).
measured_event record_measurement(uint64_t flags, uint64_t data, uint64_t length,
                                  const void* event);

}  // namespace fake
