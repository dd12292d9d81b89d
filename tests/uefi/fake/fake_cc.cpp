// The confidential-computing measurement protocol: MapPcrToMrIndex and HashLogExtendEvent
// recorded; the rest is not modelled.
#include "tests/uefi/fake/fake_measurement.h"
#include "uefi/efi/efi_guids.h"

namespace fake {
namespace {

// Keeps one static protocol instance together with what was asked of it. install_cc publishes the
// instance; calls through its table first pass enter_service, which may force a failure, and only
// calls that get past it are recorded for cc_events and cc_mapped_pcrs. The reset hook empties
// both records and refills the table.
struct cc_state {
  EFI_CC_MEASUREMENT_PROTOCOL protocol;
  EFI_CC_MR_INDEX register_index;
  std::vector<TCG_PCRINDEX> mapped_pcrs;
  std::vector<measured_event> events;
};

cc_state& cc() {
  static cc_state state;
  return state;
}

EFI_STATUS EFIAPI hash_log_extend_event(EFI_CC_MEASUREMENT_PROTOCOL* self, UINT64 flags,
                                        EFI_PHYSICAL_ADDRESS data, UINT64 length,
                                        EFI_CC_EVENT* event) {
  if (EFI_STATUS s = enter_service("CC.HashLogExtendEvent", EFI_DEVICE_ERROR)) {
    return s;
  }
  EXPECT_EQ(&cc().protocol, self) << "HashLogExtendEvent with This other than the CC protocol";
  cc().events.push_back(record_measurement(flags, data, length, event));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI map_pcr_to_mr_index(EFI_CC_MEASUREMENT_PROTOCOL* self, TCG_PCRINDEX pcr,
                                      EFI_CC_MR_INDEX* register_index) {
  if (EFI_STATUS s = enter_service("CC.MapPcrToMrIndex", EFI_INVALID_PARAMETER)) {
    return s;
  }
  EXPECT_EQ(&cc().protocol, self) << "MapPcrToMrIndex with This other than the CC protocol";
  // Every PCR gets the one register index given to install_cc, so this list is what shows which
  // PCRs were asked for.
  cc().mapped_pcrs.push_back(pcr);
  *register_index = cc().register_index;
  return EFI_SUCCESS;
}

// register_index is left alone, since install_cc sets it before the protocol can be found.
void reset_cc() {
  cc_state& c = cc();
  c.mapped_pcrs.clear();
  c.events.clear();
  FAKE_UNMODELLED(EFI_CC_MEASUREMENT_PROTOCOL, c.protocol, GetCapability);
  FAKE_UNMODELLED(EFI_CC_MEASUREMENT_PROTOCOL, c.protocol, GetEventLog);
  c.protocol.HashLogExtendEvent = hash_log_extend_event;
  c.protocol.MapPcrToMrIndex = map_pcr_to_mr_index;
}
FAKE_RESET_HOOK(reset_cc);

}  // namespace

EFI_CC_MEASUREMENT_PROTOCOL* install_cc(EFI_CC_MR_INDEX register_index) {
  cc().register_index = register_index;
  install_protocol(nullptr, EFI_CC_MEASUREMENT_PROTOCOL_GUID, &cc().protocol);
  return &cc().protocol;
}

// A reference to the live list: later events show up in it, and a reset empties it.
const std::vector<measured_event>& cc_events() { return cc().events; }

const std::vector<TCG_PCRINDEX>& cc_mapped_pcrs() { return cc().mapped_pcrs; }

}  // namespace fake
