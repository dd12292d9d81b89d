/*
 * Extends a measurement register with the hash of a boot input and has the firmware log a tagged
 * event that describes it. The kind selects a table row, which gives the register, the tag and the
 * description. The event is built in a temporary pool block, handed to whichever measurement
 * protocol was found, and freed before the result is examined. Nothing is kept between calls, and
 * a caller may carry on after a failure, which is at most logged as a warning.
 */
#include "uefi/measure.h"

#include <string.h>

#include "uefi/console.h"
#include "uefi/efi/efi_cc_measurement.h"
#include "uefi/efi/efi_guids.h"
#include "uefi/efi/efi_tcg2.h"
#include "uefi/firmware.h"

namespace uefi {
namespace {

struct measurement_kind_row {
  uint32_t pcr;
  uint32_t event_tag;
  // Must match the text in its row, since this many bytes are copied into the event: "Ovrel
  // initrd" is 12 characters, so 13.
  uint32_t description_size;  // NUL included
  char description[52];
};

// Indexed by measurement_kind.
constexpr measurement_kind_row measurement_kinds[] = {
    {9, 0x8f3b22ec, 13, "Ovrel initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};
static_assert(sizeof(measurement_kinds[0].description) >= 26, "descriptions fit their rows");

// One event layout serves both protocols: the measurement-register index sits where TCG2 has
// its PCR index.
static_assert(sizeof(EFI_CC_EVENT_HEADER) == sizeof(EFI_TCG2_EVENT_HEADER), "same header size");
static_assert(offsetof(EFI_CC_EVENT, Header.MrIndex) == offsetof(EFI_TCG2_EVENT, Header.PCRIndex),
              "MrIndex where PCRIndex is");
static_assert(offsetof(EFI_CC_EVENT, Event) == offsetof(EFI_TCG2_EVENT, Event), "same data start");

// The event's size word and header take 18 bytes, the tag's ID and data size 8 more.
constexpr uint32_t event_fixed_size =
    offsetof(EFI_TCG2_EVENT, Event) + offsetof(TCG_PCClientTaggedEvent, taggedEventData);
static_assert(event_fixed_size == 26, "a tagged event's fixed part is 26 bytes");

// The initrd row gives 26 + 13 = 39 bytes. A sum past 32 bits would wrap to a small number and
// fill_event would then write beyond its block, so the result stops at the largest value instead.
uint32_t event_size(const measurement_kind_row& row) {
  const uint32_t room = 0xffffffffu - event_fixed_size;
  return row.description_size > room ? 0xffffffffu : event_fixed_size + row.description_size;
}

// The event must have room for event_size(row) bytes. Size counts the whole event, its own field
// included, while taggedEventDataSize counts the description alone.
void fill_event(EFI_TCG2_EVENT* event, uint32_t size, uint32_t register_index,
                const measurement_kind_row& row) {
  event->Size = size;
  event->Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
  event->Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
  event->Header.PCRIndex = register_index;
  event->Header.EventType = EV_EVENT_TAG;
  TCG_PCClientTaggedEvent* tagged = reinterpret_cast<TCG_PCClientTaggedEvent*>(event->Event);
  tagged->taggedEventID = row.event_tag;
  tagged->taggedEventDataSize = row.description_size;
  memcpy(tagged->taggedEventData, row.description, row.description_size);
}

// Every failure gives null, so the caller treats a protocol that cannot be had as absent.
template <typename protocol>
protocol* locate(const EFI_GUID* guid) {
  void* interface = nullptr;
  if (boot_services()->LocateProtocol(guid, nullptr, &interface) != EFI_SUCCESS) {
    return nullptr;
  }
  return static_cast<protocol*>(interface);
}

EFI_STATUS warn_failed(uint32_t kind, EFI_STATUS status) {
  log_printf(MSG_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", kind, status);
  return status;
}

}  // namespace

// The kind indexes the table directly, so it must be a measurement_kind value.
EFI_STATUS measure_boot_input(const void* data, uint32_t size, uint32_t kind) {
  const measurement_kind_row& row = measurement_kinds[kind];
  const uint32_t bytes = event_size(row);
  // TCG2 always wins; the confidential-computing protocol is asked only on machines without it.
  EFI_TCG2_PROTOCOL* tcg2 = locate<EFI_TCG2_PROTOCOL>(&EFI_TCG2_PROTOCOL_GUID);
  EFI_CC_MEASUREMENT_PROTOCOL* cc = nullptr;
  // TCG2 takes the row's PCR number as it is; for the other protocol MapPcrToMrIndex replaces it
  // with that protocol's own register index.
  uint32_t register_index = row.pcr;
  if (tcg2 == nullptr) {
    cc = locate<EFI_CC_MEASUREMENT_PROTOCOL>(&EFI_CC_MEASUREMENT_PROTOCOL_GUID);
    if (cc == nullptr) {
      // A machine with neither protocol is an ordinary case, so this return gives no warning.
      return EFI_UNSUPPORTED;
    }
    const EFI_STATUS status = cc->MapPcrToMrIndex(cc, row.pcr, &register_index);
    if (status != EFI_SUCCESS) {
      return warn_failed(kind, status);
    }
  }
  void* buffer = nullptr;
  EFI_STATUS status = boot_services()->AllocatePool(EfiLoaderData, bytes, &buffer);
  if (status != EFI_SUCCESS) {
    return warn_failed(kind, status);
  }
  EFI_TCG2_EVENT* event = static_cast<EFI_TCG2_EVENT*>(buffer);
  fill_event(event, bytes, register_index, row);
  const EFI_PHYSICAL_ADDRESS address = reinterpret_cast<uintptr_t>(data);
  if (tcg2 != nullptr) {
    // The data is what gets hashed; the event only describes it in the log. Flags of 0 ask for
    // both the extend and the log entry.
    status = tcg2->HashLogExtendEvent(tcg2, 0, address, size, event);
  } else {
    // The cast relies on the layout assertions above, which keep the register index and the event
    // data at the same offsets.
    status = cc->HashLogExtendEvent(cc, 0, address, size, reinterpret_cast<EFI_CC_EVENT*>(event));
  }
  boot_services()->FreePool(buffer);
  if (status != EFI_SUCCESS) {
    return warn_failed(kind, status);
  }
  return EFI_SUCCESS;
}

}  // namespace uefi
