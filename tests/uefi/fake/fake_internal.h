// What the modelled areas of the fake firmware share among themselves; tests use
// fake_firmware.h only.
#pragma once

#include <stdint.h>

#include "tests/uefi/fake/fake_firmware.h"

namespace fake::internal {

// Each area clears its state and sets its slots; the core calls them in this order on reset.
void reset_memory(EFI_BOOT_SERVICES& boot);
void reset_tables(EFI_SYSTEM_TABLE& system, EFI_BOOT_SERVICES& boot);
void reset_handles(EFI_BOOT_SERVICES& boot);
void reset_events(EFI_BOOT_SERVICES& boot);
void reset_console(EFI_SYSTEM_TABLE& system);
void reset_variables(EFI_RUNTIME_SERVICES& runtime);
void reset_exit(EFI_BOOT_SERVICES& boot, EFI_RUNTIME_SERVICES& runtime);
void reset_cpu();
// The image's records as the sample image has them; the front end's globals, so reset directly
// rather than through a hook (they must be linked whenever the front end's placement is).
void reset_kernel_image();

// Clock, in the 100 ns units of SetTimer.
uint64_t now_ticks();
void advance_to(uint64_t ticks);

// An event the firmware owns (the code under test must not close it).
EFI_EVENT create_firmware_event();

// Console input as seen by the events: the WaitForKey event, and when the next key is due.
EFI_EVENT key_event();
bool key_due();
uint64_t next_key_due_ticks();  // UINT64_MAX when no key is queued

void check_pool_canaries();
void mark_exited();

constexpr uint64_t NEVER = UINT64_MAX;

}  // namespace fake::internal
