#include <gtest/gtest.h>
#include <string.h>

#include "tests/uefi/fake/fake_measurement.h"

namespace fake {
namespace {

// Generous for the front end's tagged events; a larger Size means a corrupt record.
constexpr uint32_t largest_event = 4096;

fake_tcg2* from(EFI_TCG2_PROTOCOL* protocol) { return reinterpret_cast<fake_tcg2*>(protocol); }

EFI_STATUS EFIAPI hash_log_extend_event(EFI_TCG2_PROTOCOL* This, UINT64 Flags,
                                        EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                        EFI_TCG2_EVENT* EfiTcgEvent) {
  from(This)->events.push_back(record_measurement(Flags, DataToHash, DataToHashLen, EfiTcgEvent));
  return from(This)->hash_answer;
}

EFI_STATUS EFIAPI unexpected_get_capability(EFI_TCG2_PROTOCOL*, EFI_TCG2_BOOT_SERVICE_CAPABILITY*) {
  ADD_FAILURE() << "TCG2 GetCapability called";
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI unexpected_get_event_log(EFI_TCG2_PROTOCOL*, EFI_TCG2_EVENT_LOG_FORMAT,
                                           EFI_PHYSICAL_ADDRESS*, EFI_PHYSICAL_ADDRESS*, BOOLEAN*) {
  ADD_FAILURE() << "TCG2 GetEventLog called";
  return EFI_UNSUPPORTED;
}

}  // namespace

measured_event record_measurement(uint64_t flags, uint64_t data, uint64_t length,
                                  const void* event) {
  measured_event record{flags, data, length, {}, {}, event};
  EXPECT_EQ(data >> 32, 0u) << "a 32-bit address with a zero upper half";
  EXPECT_LT(length, 1ull << 32);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(data));
  if (bytes != nullptr) {
    record.hashed.assign(bytes, bytes + length);
  }
  uint32_t size = 0;
  memcpy(&size, event, sizeof size);
  EXPECT_LE(size, largest_event);
  if (size <= largest_event) {
    const uint8_t* start = static_cast<const uint8_t*>(event);
    record.event.assign(start, start + size);
  }
  return record;
}

void init_fake_tcg2(fake_tcg2* tcg2) {
  *tcg2 = fake_tcg2{};
  tcg2->protocol.GetCapability = unexpected_get_capability;
  tcg2->protocol.GetEventLog = unexpected_get_event_log;
  tcg2->protocol.HashLogExtendEvent = hash_log_extend_event;
}

}  // namespace fake
