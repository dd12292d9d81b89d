// The memory attribute protocol over per-page attributes.
#include <map>

#include "tests/uefi/fake/fake_platform.h"
#include "uefi/efi/efi_guids.h"

namespace fake {
namespace {

// Stores access attributes page by page in a map and serves the protocol's Get, Set and Clear from
// it. A page without an entry has no attributes. Calls that pass the checks are recorded with
// their range and attributes, while set_page_attributes changes pages without leaving a record, so
// a test can prepare a state first. The reset hook fills in the protocol's functions and empties
// both the map and the record.
constexpr uint64_t PAGE = EFI_PAGE_SIZE;
constexpr uint64_t ACCESS_ATTRIBUTES = EFI_MEMORY_RP | EFI_MEMORY_XP | EFI_MEMORY_RO;

struct attribute_state {
  EFI_MEMORY_ATTRIBUTE_PROTOCOL protocol;
  std::map<uint64_t, uint64_t> pages;  // page address -> attributes
  std::vector<memory_attribute_call> calls;
};

attribute_state& attrs() {
  static attribute_state state;
  return state;
}

// The last test refuses a range whose end wraps past 64 bits, for which the page loops would not
// run.
bool usable_range(uint64_t base, uint64_t length) {
  return length != 0 && base % PAGE == 0 && length % PAGE == 0 && base + length > base;
}

void check_this(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self) {
  EXPECT_EQ(&attrs().protocol, self) << "a memory attribute call with This other than the protocol";
}

EFI_STATUS EFIAPI get_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base,
                                 UINT64 length, UINT64* attributes) {
  if (EFI_STATUS s = enter_service("MemoryAttribute.Get", EFI_NO_MAPPING)) {
    return s;
  }
  check_this(self);
  if (!usable_range(base, length) || attributes == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t first = page_attributes(base);
  // One answer has to hold for the whole range, so a single page that differs from the first gives
  // EFI_NO_MAPPING, and the call is not recorded.
  for (uint64_t page = base; page < base + length; page += PAGE) {
    if (page_attributes(page) != first) {
      return EFI_NO_MAPPING;
    }
  }
  *attributes = first;
  attrs().calls.push_back({'G', base, length, first});
  return EFI_SUCCESS;
}

// Set and Clear differ only in the operation letter. Everything is checked before the first page
// changes, so a refused call leaves neither a record nor a partial change.
EFI_STATUS change(char operation, uint64_t base, uint64_t length, uint64_t attributes) {
  if (!usable_range(base, length) || attributes == 0 || (attributes & ~ACCESS_ATTRIBUTES) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  attrs().calls.push_back({operation, base, length, attributes});
  for (uint64_t page = base; page < base + length; page += PAGE) {
    uint64_t& value = attrs().pages[page];
    value = operation == 'S' ? (value | attributes) : (value & ~attributes);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base,
                                 UINT64 length, UINT64 attributes) {
  if (EFI_STATUS s = enter_service("MemoryAttribute.Set", EFI_UNSUPPORTED)) {
    return s;
  }
  check_this(self);
  return change('S', base, length, attributes);
}

EFI_STATUS EFIAPI clear_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base,
                                   UINT64 length, UINT64 attributes) {
  if (EFI_STATUS s = enter_service("MemoryAttribute.Clear", EFI_UNSUPPORTED)) {
    return s;
  }
  check_this(self);
  return change('C', base, length, attributes);
}

void reset_memory_attribute() {
  attribute_state& a = attrs();
  a.pages.clear();
  a.calls.clear();
  a.protocol.GetMemoryAttributes = get_attributes;
  a.protocol.SetMemoryAttributes = set_attributes;
  a.protocol.ClearMemoryAttributes = clear_attributes;
}
FAKE_RESET_HOOK(reset_memory_attribute);

}  // namespace

EFI_MEMORY_ATTRIBUTE_PROTOCOL* install_memory_attribute() {
  install_protocol(nullptr, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &attrs().protocol);
  return &attrs().protocol;
}

void set_page_attributes(uint64_t base, uint64_t length, uint64_t attributes) {
  // Every page the range touches is covered, and its old value replaced: base 0x1800 with length
  // 0x1000 sets the pages at 0x1000 and 0x2000.
  for (uint64_t page = base & ~(PAGE - 1); page < base + length; page += PAGE) {
    attrs().pages[page] = attributes;
  }
}

uint64_t page_attributes(uint64_t address) {
  auto found = attrs().pages.find(address & ~(PAGE - 1));
  return found == attrs().pages.end() ? 0 : found->second;
}

const std::vector<memory_attribute_call>& memory_attribute_calls() { return attrs().calls; }

}  // namespace fake
