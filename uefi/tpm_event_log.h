// The firmware's TPM event log, copied into a record for the kernel.
#pragma once

#include <stdint.h>

namespace uefi {

void fetch_tpm_event_log();
void install_tpm_event_log_table(uint32_t format, uint64_t log_start, uint64_t last_event,
                                 const void* final_events);

}  // namespace uefi
