/*
 * Finds the firmware's event log, copies it into one pool block and publishes that block as a
 * configuration table. The TCG2 protocol is asked first, and the confidential-computing protocol
 * only where TCG2 is absent. Firmware reports where the log starts and where its last event
 * starts, so the length comes from measuring that last event. In the crypto-agile format this
 * needs the digest sizes listed in the log's first record, which is why that header is passed
 * along. Events in the separate final-events table are counted in bytes, not copied.
 */
#include "uefi/tpm_event_log.h"

#include <stddef.h>
#include <string.h>

#include "uefi/console.h"
#include "uefi/efi/efi_cc_measurement.h"
#include "uefi/efi/efi_guids.h"
#include "uefi/efi/efi_tcg2.h"
#include "uefi/firmware.h"
#include "uefi/kernel_records.h"
#include "uefi/memory.h"

namespace uefi {
namespace {

constexpr uint32_t TCG_1_2_LOG = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
constexpr uint32_t CRYPTO_AGILE_LOG = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
constexpr char SPEC_ID_SIGNATURE[SPEC_ID_SIGNATURE_SIZE] = "Spec ID Event03";
// Both offsets count from the start of the header record, not from its event data.
constexpr uint32_t SPEC_ID_ALGORITHMS =
    offsetof(TCG_PCR_EVENT, Event) + SPEC_ID_NUMBER_OF_ALGORITHMS_OFFSET;
constexpr uint32_t SPEC_ID_DIGEST_SIZES =
    offsetof(TCG_PCR_EVENT, Event) + SPEC_ID_DIGEST_SIZES_OFFSET;
constexpr uint32_t DIGEST_SIZE_PAIR = 4;  // u16 algorithm id, u16 digest size

// The log's records are packed: any field may sit at any alignment.
uint16_t read_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The top byte is widened before its shift; as an int, a value of 0x80 or more would be shifted
// into the sign bit.
uint32_t read_le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

const uint8_t* bytes_at(uint64_t address) {
  return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
}

// The first record of a crypto-agile log keeps the older TCG_PCR_EVENT layout and describes the
// events after it. Its digest sizes are used only when all these fields match.
bool is_spec_id_header(const uint8_t* header) {
  static constexpr uint8_t zero_digest[sizeof(TCG_PCR_EVENT::Digest)] = {};
  return read_le32(header + offsetof(TCG_PCR_EVENT, PCRIndex)) == 0 &&
         read_le32(header + offsetof(TCG_PCR_EVENT, EventType)) == EV_NO_ACTION &&
         memcmp(header + offsetof(TCG_PCR_EVENT, Digest), zero_digest, sizeof(zero_digest)) == 0 &&
         memcmp(header + offsetof(TCG_PCR_EVENT, Event), SPEC_ID_SIGNATURE,
                sizeof(SPEC_ID_SIGNATURE)) == 0 &&
         read_le32(header + SPEC_ID_ALGORITHMS) != 0;
}

// The digest size the header lists for an algorithm; false when it lists none.
bool listed_digest_size(const uint8_t* header, uint16_t algorithm, uint32_t* digest_size) {
  uint32_t count = read_le32(header + SPEC_ID_ALGORITHMS);
  const uint8_t* pair = header + SPEC_ID_DIGEST_SIZES;
  for (uint32_t i = 0; i < count; ++i, pair += DIGEST_SIZE_PAIR) {
    if (read_le16(pair) == algorithm) {
      *digest_size = read_le16(pair + 2);
      return true;
    }
  }
  return false;
}

}  // namespace

// An event is a fixed head, one algorithm id and digest per listed algorithm, a 32-bit data size
// and the data. With digests of 20 and 32 bytes, the middle part takes (2 + 20) + (2 + 32) = 56
// bytes. A result of 0 means that the event could not be measured.
uint64_t crypto_agile_event_size(const uint8_t* event, const uint8_t* header) {
  if (!is_spec_id_header(header)) {
    return 0;
  }
  uint32_t digests = read_le32(event + offsetof(TCG_PCR_EVENT2_HEAD, DigestCount));
  if (digests != read_le32(header + SPEC_ID_ALGORITHMS)) {
    return 0;
  }
  const uint8_t* at = event + sizeof(TCG_PCR_EVENT2_HEAD);
  for (uint32_t i = 0; i < digests; ++i) {
    uint32_t digest_size = 0;
    // The event does not state its digest lengths, so an unlisted algorithm leaves no way to find
    // the next field.
    if (!listed_digest_size(header, read_le16(at), &digest_size)) {
      return 0;
    }
    at += sizeof(uint16_t) + digest_size;
  }
  uint32_t event_size = read_le32(at);
  uint32_t event_type = read_le32(event + offsetof(TCG_PCR_EVENT2_HEAD, EventType));
  if (event_size == 0 && event_type == 0) {
    return 0;
  }
  // Summed in 64 bits, because the event's data size alone may be close to the 32-bit limit.
  return static_cast<uint64_t>(at - event) + sizeof(uint32_t) + event_size;
}

namespace {

// The last event's address is where it begins, so its own size is added. In the older format, a
// last event 100 bytes in, with a 32-byte head and 20 bytes of data, gives 152.
uint64_t log_size(uint32_t format, uint64_t log_start, uint64_t last_event) {
  // An empty log has no last event; it still gets a record, with size 0.
  if (last_event == 0) {
    return 0;
  }
  const uint8_t* last = bytes_at(last_event);
  if (format == TCG_1_2_LOG) {
    return (last_event - log_start) + offsetof(TCG_PCR_EVENT, Event) +
           read_le32(last + offsetof(TCG_PCR_EVENT, EventSize));
  }
  uint64_t last_size = crypto_agile_event_size(last, bytes_at(log_start));
  // An event that cannot be measured is not copied: the log ends before it.
  return (last_event - log_start) + last_size;
}

// The final-events table has no header of its own, so its events are measured with the main log's
// header.
uint32_t final_events_bytes(const void* final_events, const uint8_t* header) {
  if (final_events == nullptr) {
    return 0;
  }
  const auto* table = static_cast<const EFI_TCG2_FINAL_EVENTS_TABLE*>(final_events);
  // Only the low 32 bits count, and as a signed number: with the top bit set, the loop does not
  // run.
  int32_t count = static_cast<int32_t>(static_cast<uint32_t>(table->NumberOfEvents));
  const uint8_t* event = static_cast<const uint8_t*>(final_events) + sizeof(*table);
  uint32_t total = 0;
  for (int32_t i = 0; i < count; ++i) {
    uint32_t size = static_cast<uint32_t>(crypto_agile_event_size(event, header));
    // Without a size the next event cannot be found, so the total covers just the events before
    // this one.
    if (size == 0) {
      break;
    }
    total += size;
    event += size;
  }
  return total;
}

// Where GetEventLog put the log, in the firmware's own words.
struct event_log_location {
  // Zero stands for no log, also after a failed call.
  EFI_PHYSICAL_ADDRESS start;
  EFI_PHYSICAL_ADDRESS last;
  BOOLEAN truncated;  // handed over all the same
};

// The result tells whether the protocol exists, not whether it gave a log. The crypto-agile format
// is tried first, then the older one, which has no final-events table here.
bool tcg2_event_log(uint32_t* format, event_log_location* where, const void** final_events) {
  void* found = nullptr;
  if (boot_services()->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &found) != EFI_SUCCESS ||
      found == nullptr) {
    return false;
  }
  auto* tcg2 = static_cast<EFI_TCG2_PROTOCOL*>(found);
  EFI_STATUS status =
      tcg2->GetEventLog(tcg2, CRYPTO_AGILE_LOG, &where->start, &where->last, &where->truncated);
  // Success with a zero start address also leads to the older format.
  if (status == EFI_SUCCESS && where->start != 0) {
    *format = CRYPTO_AGILE_LOG;
    *final_events = find_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
    return true;
  }
  *where = {};
  *format = TCG_1_2_LOG;
  *final_events = nullptr;
  status = tcg2->GetEventLog(tcg2, TCG_1_2_LOG, &where->start, &where->last, &where->truncated);
  if (status != EFI_SUCCESS) {
    where->start = 0;
  }
  return true;
}

// Without the protocol the outputs stay as the caller set them, so the caller's zeroed start
// address still means no log.
void cc_event_log(uint32_t* format, event_log_location* where, const void** final_events) {
  void* found = nullptr;
  if (boot_services()->LocateProtocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr, &found) !=
          EFI_SUCCESS ||
      found == nullptr) {
    return;
  }
  auto* cc = static_cast<EFI_CC_MEASUREMENT_PROTOCOL*>(found);
  EFI_STATUS status = cc->GetEventLog(cc, EFI_CC_EVENT_LOG_FORMAT_TCG_2, &where->start,
                                      &where->last, &where->truncated);
  if (status != EFI_SUCCESS) {
    where->start = 0;
    return;
  }
  *format = CRYPTO_AGILE_LOG;
  *final_events = find_configuration_table(EFI_CC_FINAL_EVENTS_TABLE_GUID);
}

}  // namespace

void fetch_tpm_event_log() {
  uint32_t format = 0;
  event_log_location where = {};
  const void* final_events = nullptr;
  if (!tcg2_event_log(&format, &where, &final_events)) {
    cc_event_log(&format, &where, &final_events);
  }
  // Having no log is not an error: nothing is printed and no table is installed.
  if (where.start == 0) {
    return;
  }
  install_tpm_event_log_table(format, where.start, where.last, final_events);
}

void install_tpm_event_log_table(uint32_t format, uint64_t log_start, uint64_t last_event,
                                 const void* final_events) {
  uint64_t size = log_size(format, log_start, last_event);
  // A size whose block would not fit in 32 bits is no log to copy: the sum would wrap into a
  // small block that the copy overruns.
  uint64_t block_size = size + sizeof(tpm_log_record);
  void* block = nullptr;
  // Preset so that a log too large to copy takes the same error path as a failed allocation.
  EFI_STATUS status = EFI_OUT_OF_RESOURCES;
  // Both tests are needed: a last event below the log's start makes the size wrap to nearly 2^64,
  // and adding the record's head could then wrap it back to a small number. ACPI reclaim memory is
  // used because it outlives boot services.
  if (size <= UINT32_MAX && block_size <= UINT32_MAX) {
    status =
        boot_services()->AllocatePool(EfiACPIReclaimMemory, static_cast<UINTN>(block_size), &block);
  }
  if (status != EFI_SUCCESS) {
    log_printf(MSG_ERROR "ERROR: Unable to allocate memory for event log\n");
    return;
  }
  auto* record = static_cast<tpm_log_record*>(block);
  // Marks how far the final events reach now; any that the firmware appends later lie beyond this
  // count.
  uint32_t final_size = final_events_bytes(final_events, bytes_at(log_start));
  // Pool memory arrives with arbitrary contents, so bytes that are not set below would otherwise
  // reach the kernel.
  memset(record, 0, static_cast<size_t>(block_size));
  record->size = static_cast<uint32_t>(size);
  record->final_events_size = final_size;
  record->log_format = static_cast<uint8_t>(format);
  memcpy(record->log, bytes_at(log_start), static_cast<size_t>(size));
  // The firmware keeps the pointer, not a copy, so the block must stay allocated once this
  // succeeds.
  if (boot_services()->InstallConfigurationTable(&OVREL_TPM_LOG_RECORD_GUID, record) !=
      EFI_SUCCESS) {
    boot_services()->FreePool(record);
  }
}

}  // namespace uefi
