#include <gtest/gtest.h>

#include "tests/uefi/fake/fake_measurement.h"

namespace fake {
namespace {

fake_cc* from(EFI_CC_MEASUREMENT_PROTOCOL* protocol) {
  return reinterpret_cast<fake_cc*>(protocol);
}

EFI_STATUS EFIAPI hash_log_extend_event(EFI_CC_MEASUREMENT_PROTOCOL* This, UINT64 Flags,
                                        EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                        EFI_CC_EVENT* EfiCcEvent) {
  from(This)->events.push_back(record_measurement(Flags, DataToHash, DataToHashLen, EfiCcEvent));
  return from(This)->hash_answer;
}

EFI_STATUS EFIAPI map_pcr_to_mr_index(EFI_CC_MEASUREMENT_PROTOCOL* This, TCG_PCRINDEX PcrIndex,
                                      EFI_CC_MR_INDEX* MrIndex) {
  fake_cc* cc = from(This);
  cc->mapped_pcrs.push_back(PcrIndex);
  if (cc->map_answer == EFI_SUCCESS) {
    *MrIndex = cc->register_index;
  }
  return cc->map_answer;
}

EFI_STATUS EFIAPI unexpected_get_capability(EFI_CC_MEASUREMENT_PROTOCOL*,
                                            EFI_CC_BOOT_SERVICE_CAPABILITY*) {
  ADD_FAILURE() << "CC GetCapability called";
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI unexpected_get_event_log(EFI_CC_MEASUREMENT_PROTOCOL*, EFI_CC_EVENT_LOG_FORMAT,
                                           EFI_PHYSICAL_ADDRESS*, EFI_PHYSICAL_ADDRESS*, BOOLEAN*) {
  ADD_FAILURE() << "CC GetEventLog called";
  return EFI_UNSUPPORTED;
}

}  // namespace

void init_fake_cc(fake_cc* cc) {
  *cc = fake_cc{};
  cc->protocol.GetCapability = unexpected_get_capability;
  cc->protocol.GetEventLog = unexpected_get_event_log;
  cc->protocol.HashLogExtendEvent = hash_log_extend_event;
  cc->protocol.MapPcrToMrIndex = map_pcr_to_mr_index;
}

}  // namespace fake
