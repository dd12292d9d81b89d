// The TCG2 protocol: HashLogExtendEvent recorded; the rest is not modelled.
#include <string.h>

#include "tests/uefi/fake/fake_measurement.h"
#include "uefi/efi/efi_guids.h"

namespace fake {
namespace {

// Generous for the front end's tagged events; a larger Size means a corrupt record.
constexpr uint32_t largest_event = 4096;

// Records what HashLogExtendEvent is asked to measure, for tests to read back through tcg2_events.
// The service passes its arguments to record_measurement, which copies the data and the event and
// looks up the event's pool block. reset_tcg2 empties the log and fills the protocol's slots, so
// it has to run before install_tcg2 hands the table out.
struct tcg2_state {
  EFI_TCG2_PROTOCOL protocol;
  std::vector<measured_event> events;
};

tcg2_state& tcg2() {
  static tcg2_state state;
  return state;
}

EFI_STATUS EFIAPI hash_log_extend_event(EFI_TCG2_PROTOCOL* self, UINT64 flags,
                                        EFI_PHYSICAL_ADDRESS data, UINT64 length,
                                        EFI_TCG2_EVENT* event) {
  if (EFI_STATUS s = enter_service("TCG2.HashLogExtendEvent", EFI_DEVICE_ERROR)) {
    return s;
  }
  EXPECT_EQ(&tcg2().protocol, self) << "HashLogExtendEvent with This other than the TCG2 protocol";
  // Reached only when no failure was injected, so a failed call leaves no event behind.
  tcg2().events.push_back(record_measurement(flags, data, length, event));
  return EFI_SUCCESS;
}

void reset_tcg2() {
  tcg2_state& t = tcg2();
  t.events.clear();
  FAKE_UNMODELLED(EFI_TCG2_PROTOCOL, t.protocol, GetCapability);
  FAKE_UNMODELLED(EFI_TCG2_PROTOCOL, t.protocol, GetEventLog);
  FAKE_UNMODELLED(EFI_TCG2_PROTOCOL, t.protocol, SubmitCommand);
  FAKE_UNMODELLED(EFI_TCG2_PROTOCOL, t.protocol, GetActivePcrBanks);
  FAKE_UNMODELLED(EFI_TCG2_PROTOCOL, t.protocol, SetActivePcrBanks);
  FAKE_UNMODELLED(EFI_TCG2_PROTOCOL, t.protocol, GetResultOfSetActivePcrBanks);
  t.protocol.HashLogExtendEvent = hash_log_extend_event;
}
FAKE_RESET_HOOK(reset_tcg2);

}  // namespace

// Copies the bytes during the call, because the caller may free or reuse its buffers afterwards.
// The event must not be null: its first four bytes are read unconditionally.
measured_event record_measurement(uint64_t flags, uint64_t data, uint64_t length,
                                  const void* event) {
  measured_event record{flags, data, length, {}, {}, event, 0, 0};
  EXPECT_EQ(data >> 32, 0u) << "an address below 4 GiB, upper half zero";
  EXPECT_EQ(length >> 32, 0u);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(data));
  // A null data address leaves hashed empty.
  if (bytes != nullptr) {
    record.hashed.assign(bytes, bytes + length);
  }
  uint32_t size = 0;
  // Size is the first field of the event; memcpy reads it without needing alignment.
  memcpy(&size, event, sizeof size);
  EXPECT_LE(size, largest_event);
  // EXPECT_LE does not stop the function, so this test keeps an oversized Size from driving the
  // copy.
  if (size <= largest_event) {
    const uint8_t* start = static_cast<const uint8_t*>(event);
    record.event.assign(start, start + size);
  }
  for (const pool_allocation& pool : caller_pool()) {
    // Matches only an event at the very start of a pool block the caller still holds; for any
    // other address pool_size and pool_type stay 0.
    if (pool.address == reinterpret_cast<uintptr_t>(event)) {
      record.pool_size = pool.size;
      record.pool_type = pool.type;
    }
  }
  return record;
}

EFI_TCG2_PROTOCOL* install_tcg2() {
  install_protocol(nullptr, EFI_TCG2_PROTOCOL_GUID, &tcg2().protocol);
  return &tcg2().protocol;
}

const std::vector<measured_event>& tcg2_events() { return tcg2().events; }

}  // namespace fake
