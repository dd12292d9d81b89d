/*
 * Puts a small recording firmware behind uefi_system_table. Its services are plain function
 * pointers with no context argument, so they all reach their data through the one current state.
 * reset() has to run before any other function here, and again to start a test afresh. Code under
 * test then calls the services, and the accessors read back what was recorded.
 */
#include "tests/uefi/layers_firmware.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "uefi/efi/efi_console.h"
#include "uefi/firmware.h"

namespace layers_firmware {
namespace {

struct installed_protocol {
  EFI_GUID guid;
  void* interface;
};

// Value-initialised by reset(), so services it does not fill in stay null.
struct state {
  EFI_SYSTEM_TABLE system_table;
  EFI_BOOT_SERVICES boot_services;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL console;
  std::vector<std::u16string> output_calls;
  EFI_STATUS output_status = EFI_SUCCESS;
  EFI_STATUS pool_failure = EFI_SUCCESS;
  std::vector<pool_allocation> allocations;
  std::vector<void*> frees;
  std::vector<installed_protocol> protocols;
  std::vector<EFI_GUID> located;
};

state* current = nullptr;

bool same_guid(const EFI_GUID& a, const EFI_GUID& b) { return memcmp(&a, &b, sizeof a) == 0; }

// Copies the text, so the caller may reuse its buffer. The call is recorded even when the status
// returned is a failure.
EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16* text) {
  current->output_calls.emplace_back(text);
  return current->output_status;
}

// An armed failure is used up by one call and leaves both the buffer pointer and the ledger
// untouched. Size 0 still yields a real block, but is recorded as 0.
EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  if (current->pool_failure != EFI_SUCCESS) {
    const EFI_STATUS status = current->pool_failure;
    current->pool_failure = EFI_SUCCESS;
    return status;
  }
  *buffer = malloc(size == 0 ? 1 : size);
  // The filler makes code that wrongly expects zeroed pool show itself.
  memset(*buffer, 0xa5, size);
  current->allocations.push_back({type, size, *buffer});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI free_pool(VOID* buffer) {
  current->frees.push_back(buffer);
  free(buffer);
  return EFI_SUCCESS;
}

// Lookups are logged before the search, so misses count too. If a GUID was installed twice, the
// first entry wins.
EFI_STATUS EFIAPI locate_protocol(const EFI_GUID* guid, VOID*, VOID** interface) {
  current->located.push_back(*guid);
  for (const installed_protocol& p : current->protocols) {
    if (same_guid(p.guid, *guid)) {
      *interface = p.interface;
      return EFI_SUCCESS;
    }
  }
  *interface = nullptr;
  return EFI_NOT_FOUND;
}

}  // namespace

// Ends the life of the old state, and with it the vectors that the accessors returned by
// reference.
void reset() {
  delete current;
  current = new state{};
  current->console.OutputString = output_string;
  current->boot_services.AllocatePool = allocate_pool;
  current->boot_services.FreePool = free_pool;
  current->boot_services.LocateProtocol = locate_protocol;
  current->system_table.ConOut = &current->console;
  current->system_table.BootServices = &current->boot_services;
  uefi_system_table = &current->system_table;
}

const std::vector<std::u16string>& output_calls() { return current->output_calls; }

std::u16string console_text() {
  std::u16string text;
  for (const std::u16string& call : current->output_calls) {
    text += call;
  }
  return text;
}

void set_output_status(EFI_STATUS status) { current->output_status = status; }

void fail_next_pool_allocation(EFI_STATUS status) { current->pool_failure = status; }

// Ledger entries are never removed, so three allocations and one free leave 2.
uint32_t live_pool_allocations() {
  return static_cast<uint32_t>(current->allocations.size() - current->frees.size());
}

const std::vector<pool_allocation>& pool_allocations() { return current->allocations; }

const std::vector<void*>& pool_frees() { return current->frees; }

void install_protocol(const EFI_GUID& guid, void* interface) {
  current->protocols.push_back({guid, interface});
}

uint32_t locate_protocol_calls(const EFI_GUID& guid) {
  return static_cast<uint32_t>(
      std::count_if(current->located.begin(), current->located.end(),
                    [&](const EFI_GUID& g) { return same_guid(g, guid); }));
}

}  // namespace layers_firmware
