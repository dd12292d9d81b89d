// The firmware's TPM event log, copied into a record for the kernel.
#pragma once

#include <stdint.h>

namespace uefi {

void fetch_tpm_event_log();
void install_tpm_event_log_table(uint32_t format, uint64_t log_start, uint64_t last_event,
                                 const void* final_events);

// Bytes of the crypto-agile event at event, measured against the Spec ID header that opens its
// log (header, the log's first byte): 0 when the header is not one, when the event's digests do
// not match the header's algorithms, or for an all-zero event.
uint64_t crypto_agile_event_size(const uint8_t* event, const uint8_t* header);

}  // namespace uefi
