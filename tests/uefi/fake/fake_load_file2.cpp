// A Load File 2 provider of the initial RAM disk on its vendor media path, as a boot loader (or
// the firmware's own -initrd support) registers it; and install_file_fakes().
#include <string.h>

#include "tests/uefi/fake/fake_files.h"
#include "uefi/efi/efi_guids.h"

namespace fake {
namespace {

// Written out byte by byte, so that a fault in the front end's own copy of the path shows.
const std::vector<uint8_t> initrd_vendor_path = {0x04, 0x03, 20,   0,    0x27, 0xE4, 0x68, 0x55,
                                                 0xFC, 0x68, 0x3D, 0x4F, 0xAC, 0x74, 0xCA, 0x55,
                                                 0x52, 0x31, 0xCC, 0x68, 0x7F, 0xFF, 4,    0};

// The protocol table and the path bytes stay here because install_initrd_provider hands out their
// addresses; both have to outlive every handle that names them.
struct load_file_state {
  EFI_LOAD_FILE2_PROTOCOL protocol;
  initrd_provider provider;
  std::vector<uint8_t> path;
  std::vector<load_file_call> calls;
};

load_file_state& state() {
  static load_file_state s;
  return s;
}

// The whole range has to lie inside one page allocation. A range across two neighbouring
// allocations is refused, and so is pool, which page_allocations() does not list.
bool inside_caller_pages(uint64_t start, uint64_t length) {
  for (const page_allocation& p : page_allocations()) {
    if (start >= p.address && start + length <= p.address + p.pages * EFI_PAGE_SIZE) {
      return true;
    }
  }
  return false;
}

EFI_STATUS EFIAPI load_file(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* path,
                            BOOLEAN boot_policy, UINTN* size, VOID* buffer) {
  if (EFI_STATUS s = enter_service("LoadFile2.LoadFile", EFI_DEVICE_ERROR)) {
    return s;
  }
  load_file_state& s = state();
  EXPECT_EQ(self, &s.protocol);
  EXPECT_EQ(boot_policy, FALSE) << "Load File 2 takes no boot policy";
  if (path == nullptr || size == nullptr) {
    ADD_FAILURE() << "LoadFile without a path or a size";
    return EFI_INVALID_PARAMETER;
  }
  EXPECT_EQ(path->Type, END_DEVICE_PATH_TYPE) << "LoadFile gets the rest of the path: its End";
  EXPECT_EQ(path->SubType, END_ENTIRE_DEVICE_PATH_SUBTYPE);
  // Recorded before *size is overwritten, so the entry keeps the size the caller passed in, and a
  // call that ends in EFI_BUFFER_TOO_SMALL is listed too.
  s.calls.push_back({*size, buffer != nullptr, reinterpret_cast<uintptr_t>(buffer)});
  const initrd_provider& p = s.provider;
  const uint32_t length = static_cast<uint32_t>(p.bytes.size());
  // A null buffer is the size probe: it gets the length and whatever status the test put in
  // probe_answer.
  if (buffer == nullptr) {
    *size = length;
    return p.probe_answer;
  }
  if (*size < length) {
    *size = length;
    return EFI_BUFFER_TOO_SMALL;
  }
  const uint64_t start = reinterpret_cast<uintptr_t>(buffer);
  if (!inside_caller_pages(start, length)) {
    ADD_FAILURE() << "LoadFile into a buffer outside the caller's pages";
    return EFI_INVALID_PARAMETER;
  }
  // All the bytes are copied even when the provider is set to report another loaded_size, so the
  // reported size and the data can disagree on purpose.
  memcpy(buffer, p.bytes.data(), length);
  *size = p.report_loaded_size ? p.loaded_size : length;
  return EFI_SUCCESS;
}

void reset_load_file() {
  load_file_state& s = state();
  s.provider = {};
  s.calls.clear();
  s.path = initrd_vendor_path;
  s.protocol.LoadFile = load_file;
}
FAKE_RESET_HOOK(reset_load_file);

}  // namespace

// The returned provider is the one load_file reads on each call, so a test can change its answers
// after installing it. The handle from the first install goes into the second, which puts both
// protocols on one handle.
initrd_provider& install_initrd_provider(const std::vector<uint8_t>& bytes) {
  load_file_state& s = state();
  s.provider.bytes = bytes;
  EFI_HANDLE handle = install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, s.path.data());
  install_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &s.protocol);
  return s.provider;
}

const std::vector<load_file_call>& load_file_calls() { return state().calls; }

// The volume's file and the provider hold different bytes, so a test can tell which source an
// initrd came from.
void install_file_fakes() {
  fake_volume* volume = image_volume();
  add_file(volume, u"initrd", {'i', 'n', 'i', 't', 'r', 'd', '\n'});
  install_device_path_from_text();
  install_initrd_provider({'p', 'r', 'o', 'v', 'i', 'd', 'e', 'r'});
}
FAKE_FULL_MACHINE_PART(install_file_fakes);

}  // namespace fake
