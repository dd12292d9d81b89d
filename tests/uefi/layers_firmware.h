// A small stand-in firmware for the console, command-line and measurement tests: a recording
// console, pool from the C heap with a ledger and one injectable failure, and LocateProtocol
// over a short list of installed interfaces.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "uefi/efi/efi_system_table.h"

namespace layers_firmware {

// Installs a fresh system table in uefi_system_table.
void reset();

// Every OutputString call's text, in order.
const std::vector<std::u16string>& output_calls();
std::u16string console_text();
void set_output_status(EFI_STATUS status);

// The next AllocatePool fails with status.
void fail_next_pool_allocation(EFI_STATUS status);
uint32_t live_pool_allocations();
struct pool_allocation {
  EFI_MEMORY_TYPE type;
  uint32_t size;
  void* address;
};
const std::vector<pool_allocation>& pool_allocations();
const std::vector<void*>& pool_frees();

void install_protocol(const EFI_GUID& guid, void* interface);
uint32_t locate_protocol_calls(const EFI_GUID& guid);

}  // namespace layers_firmware
