// The handle database: handles, their protocol interfaces, opens, device-path lookup and
// controller disconnects; and the image's own handle with its loaded-image protocol.
#include <stdio.h>
#include <string.h>

#include <memory>

#include "tests/uefi/fake/fake_internal.h"
#include "uefi/efi/efi_device_path.h"
#include "uefi/efi/efi_guids.h"

namespace fake {
namespace {

// A handle holds at most one entry per GUID: the boot service refuses a duplicate, and
// install_protocol overwrites the existing entry.
struct interface_entry {
  EFI_GUID guid;
  void* interface;
  bool by_caller;  // installed by the code under test, so on the ledger
};

// The record's address is the EFI_HANDLE value given out, so records are held by pointer and stay
// put while the list grows or shrinks.
struct handle_record {
  std::vector<interface_entry> interfaces;
};

struct handle_state {
  std::vector<std::unique_ptr<handle_record>> handles;  // creation order
  std::vector<open_protocol_record> opens;
  std::vector<disconnect_record> disconnects;
  EFI_HANDLE image;
  EFI_LOADED_IMAGE_PROTOCOL loaded_image;
  // Backing storage for loaded_image.LoadOptions, so it must live as long as that pointer is in
  // use.
  std::u16string load_options;
};

// The state is built on first use, so a caller running during static initialization still finds it
// constructed.
handle_state& handles() {
  static handle_state state;
  return state;
}

bool same_guid(const EFI_GUID& a, const EFI_GUID& b) { return memcmp(&a, &b, sizeof(a)) == 0; }

// The text is 36 characters plus the terminator, which fits the 40-byte buffer.
std::string guid_text(const EFI_GUID& g) {
  char text[40];
  snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
           static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
           g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// Searches by address without dereferencing the argument, so null, removed or made-up handles
// yield nullptr. The services rely on this to validate handles.
handle_record* find_handle(EFI_HANDLE handle) {
  for (auto& record : handles().handles) {
    if (record.get() == handle) {
      return record.get();
    }
  }
  return nullptr;
}

// The result points into the record's vector and is invalid once an interface is added to or
// erased from that record.
interface_entry* find_interface(handle_record* record, const EFI_GUID& guid) {
  for (interface_entry& entry : record->interfaces) {
    if (same_guid(entry.guid, guid)) {
      return &entry;
    }
  }
  return nullptr;
}

// Destroys the record, so the caller's pointer and the handle value are dead afterwards. The
// remaining handles keep their creation order.
void remove_handle(handle_record* record) {
  auto& list = handles().handles;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].get() == record) {
      list.erase(list.begin() + i);
      return;
    }
  }
}

// The length is a little-endian 16-bit field at offset 2, covering the header too: bytes 0x0c 0x00
// mean 12. Reading single bytes avoids any alignment demand on packed paths.
uint32_t node_length(const uint8_t* node) { return node[2] | (node[3] << 8); }

// Only the node ending the entire path counts; an End node with another subtype is walked over
// like any other node.
bool is_end_node(const uint8_t* node) {
  return node[0] == END_DEVICE_PATH_TYPE && node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

// Bytes of path that the handle's own path matches node for node (its End node excluded), or
// -1 when it is not a prefix.
int matched_prefix(const uint8_t* own, const uint8_t* path) {
  int matched = 0;
  while (!is_end_node(own)) {
    uint32_t length = node_length(own);
    // A length below 4 cannot hold the node header, and a length of 0 would loop forever. The
    // lengths are compared before memcmp so that it stays within both nodes.
    if (length < 4 || is_end_node(path) || node_length(path) != length ||
        memcmp(own, path, length) != 0) {
      return -1;
    }
    own += length;
    path += length;
    matched += length;
  }
  // With own nodes of 12 and 6 bytes that both match, this is 18. An own path holding just its End
  // node matches anything with length 0, which differs from the -1 of a mismatch.
  return matched;
}

// Results come in creation order. guid is dereferenced only for searches other than AllHandles, so
// it may be null for that type.
std::vector<EFI_HANDLE> search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid) {
  std::vector<EFI_HANDLE> found;
  for (auto& record : handles().handles) {
    if (type == AllHandles || find_interface(record.get(), *guid) != nullptr) {
      found.push_back(record.get());
    }
  }
  return found;
}

// Checks the search arguments both lookups share; 0 when they are usable.
EFI_STATUS check_search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, const char* service) {
  if (type == ByRegisterNotify) {
    report_unmodelled(service);
    return EFI_UNSUPPORTED;
  }
  // AllHandles ignores guid, so a null one passes; ByProtocol needs it, and any other type is
  // rejected.
  if (type != AllHandles && (type != ByProtocol || guid == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// The boot-service form of install_protocol: stricter about its arguments, and it puts the
// interface on the ledger. A null *handle requests a new handle, which is written back through the
// same pointer.
EFI_STATUS EFIAPI install_protocol_interface(EFI_HANDLE* handle, const EFI_GUID* guid,
                                             EFI_INTERFACE_TYPE type, VOID* interface) {
  if (EFI_STATUS s = enter_service("InstallProtocolInterface", EFI_OUT_OF_RESOURCES)) {
    return s;
  }
  if (handle == nullptr || guid == nullptr || type != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  handle_record* record = nullptr;
  if (*handle != nullptr) {
    // Duplicates must be refused here because install_protocol would silently replace the existing
    // interface.
    record = find_handle(*handle);
    if (record == nullptr || find_interface(record, *guid) != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  }
  *handle = install_protocol(*handle, *guid, interface);
  // install_protocol adds entries with by_caller false, so the flag is set afterwards. The lookup
  // is repeated because the handle may be new and the vector may have moved.
  find_interface(find_handle(*handle), *guid)->by_caller = true;
  track("protocol interface", interface, guid_text(*guid));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI uninstall_protocol_interface(EFI_HANDLE handle, const EFI_GUID* guid,
                                               VOID* interface) {
  if (EFI_STATUS s = enter_service("UninstallProtocolInterface", 0)) {
    return s;
  }
  handle_record* record = find_handle(handle);
  if (record == nullptr || guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The GUID alone is not enough: the interface pointer must equal the installed one, otherwise
  // nothing is removed.
  interface_entry* entry = find_interface(record, *guid);
  if (entry == nullptr || entry->interface != interface) {
    return EFI_NOT_FOUND;
  }
  // Interfaces placed by the test were never tracked, so only the caller's own are taken off the
  // ledger. The flag has to be read before the erase below invalidates entry.
  if (entry->by_caller) {
    untrack("protocol interface", interface);
  }
  record->interfaces.erase(record->interfaces.begin() + (entry - record->interfaces.data()));
  // A handle ceases to exist with its last interface, whoever created it, and later calls with its
  // value get EFI_INVALID_PARAMETER.
  if (record->interfaces.empty()) {
    remove_handle(record);
  }
  return EFI_SUCCESS;
}

// Unlike open_protocol, this leaves no open record, so there is nothing for CloseProtocol to
// match.
EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE handle, const EFI_GUID* guid, VOID** interface) {
  if (EFI_STATUS s = enter_service("HandleProtocol", EFI_UNSUPPORTED)) {
    return s;
  }
  handle_record* record = find_handle(handle);
  if (record == nullptr || guid == nullptr || interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  interface_entry* entry = find_interface(record, *guid);
  if (entry == nullptr) {
    *interface = nullptr;
    return EFI_UNSUPPORTED;
  }
  *interface = entry->interface;
  return EFI_SUCCESS;
}

// Callers normally call twice, first to learn the size and then to fetch. With three matches and
// 8-byte handles, a *size of 16 is raised to 24 and EFI_BUFFER_TOO_SMALL returned. The unnamed
// search key is ignored.
EFI_STATUS EFIAPI locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, VOID*,
                                UINTN* size, EFI_HANDLE* buffer) {
  if (EFI_STATUS s = enter_service("LocateHandle", EFI_NOT_FOUND)) {
    return s;
  }
  if (EFI_STATUS s = check_search(type, guid, "EFI_BOOT_SERVICES.LocateHandle(ByRegisterNotify)")) {
    return s;
  }
  if (size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HANDLE> found = search(type, guid);
  // Tested before the size, so a search without matches never looks like a buffer that is too
  // small, and *size stays as it was.
  if (found.empty()) {
    return EFI_NOT_FOUND;
  }
  uint32_t needed = found.size() * sizeof(EFI_HANDLE);
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Checked only after the size, because a null buffer with a *size of 0 is the usual way to ask
  // for the needed size.
  if (buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  memcpy(buffer, found.data(), needed);
  *size = needed;
  return EFI_SUCCESS;
}

// Runs the same search as locate_handle but returns the list in caller pool, which the caller has
// to free. The count is in handles, not bytes, and both outputs are written only on success.
EFI_STATUS EFIAPI locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, VOID*,
                                       UINTN* count, EFI_HANDLE** buffer) {
  if (EFI_STATUS s = enter_service("LocateHandleBuffer", EFI_NOT_FOUND)) {
    return s;
  }
  if (EFI_STATUS s =
          check_search(type, guid, "EFI_BOOT_SERVICES.LocateHandleBuffer(ByRegisterNotify)")) {
    return s;
  }
  if (count == nullptr || buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HANDLE> found = search(type, guid);
  if (found.empty()) {
    return EFI_NOT_FOUND;
  }
  uint32_t bytes = found.size() * sizeof(EFI_HANDLE);
  auto* list = static_cast<EFI_HANDLE*>(allocate_caller_pool(EfiBootServicesData, bytes));
  if (list == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  memcpy(list, found.data(), bytes);
  *count = found.size();
  *buffer = list;
  return EFI_SUCCESS;
}

// Finds the handle that carries guid and whose own device path is the longest prefix of *path,
// then advances *path past the matched part. If prefixes of 12 and 18 bytes match, the 18-byte one
// wins and *path moves 18 bytes; after an exact match it points at the End node.
EFI_STATUS EFIAPI locate_device_path(const EFI_GUID* guid, EFI_DEVICE_PATH_PROTOCOL** path,
                                     EFI_HANDLE* device) {
  if (EFI_STATUS s = enter_service("LocateDevicePath", EFI_NOT_FOUND)) {
    return s;
  }
  if (guid == nullptr || path == nullptr || *path == nullptr || device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const auto* wanted = reinterpret_cast<const uint8_t*>(*path);
  handle_record* best = nullptr;
  // Starting at -1 lets a zero-length match win while a mismatch, also -1, never does.
  int best_length = -1;
  for (auto& record : handles().handles) {
    interface_entry* own = find_interface(record.get(), EFI_DEVICE_PATH_PROTOCOL_GUID);
    if (own == nullptr || find_interface(record.get(), *guid) == nullptr) {
      continue;
    }
    int length = matched_prefix(static_cast<const uint8_t*>(own->interface), wanted);
    // The strict comparison leaves ties with the handle created first.
    if (length > best_length) {
      best = record.get();
      best_length = length;
    }
  }
  if (best == nullptr) {
    return EFI_NOT_FOUND;
  }
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<uint8_t*>(wanted) + best_length);
  *device = best;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI open_protocol(EFI_HANDLE handle, const EFI_GUID* guid, VOID** interface,
                                EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes) {
  if (EFI_STATUS s = enter_service("OpenProtocol", EFI_UNSUPPORTED)) {
    return s;
  }
  handle_record* record = find_handle(handle);
  // A test-only open just asks whether the protocol is there, so it may pass a null interface, and
  // neither writes the output nor records an open.
  bool test_only = attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
  if (record == nullptr || guid == nullptr || (interface == nullptr && !test_only)) {
    return EFI_INVALID_PARAMETER;
  }
  interface_entry* entry = find_interface(record, *guid);
  if (entry == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (!test_only) {
    *interface = entry->interface;
    // The attributes are kept for tests to inspect; apart from the test-only value they do not
    // affect the result.
    handles().opens.push_back({handle, *guid, agent, controller, attributes});
  }
  return EFI_SUCCESS;
}

// Removes one record matching handle, GUID, agent and controller, so a protocol opened twice with
// the same four values needs two closes. Attributes play no part in the match.
EFI_STATUS EFIAPI close_protocol(EFI_HANDLE handle, const EFI_GUID* guid, EFI_HANDLE agent,
                                 EFI_HANDLE controller) {
  if (EFI_STATUS s = enter_service("CloseProtocol", 0)) {
    return s;
  }
  if (find_handle(handle) == nullptr || guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto& opens = handles().opens;
  for (size_t i = 0; i < opens.size(); ++i) {
    const open_protocol_record& o = opens[i];
    if (o.handle == handle && same_guid(o.guid, *guid) && o.agent == agent &&
        o.controller == controller) {
      opens.erase(opens.begin() + i);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI locate_protocol(const EFI_GUID* guid, VOID*, VOID** interface) {
  if (EFI_STATUS s = enter_service("LocateProtocol", EFI_NOT_FOUND)) {
    return s;
  }
  if (guid == nullptr || interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // When several handles carry the protocol, the one created first supplies the interface.
  std::vector<EFI_HANDLE> found = search(ByProtocol, guid);
  if (found.empty()) {
    *interface = nullptr;
    return EFI_NOT_FOUND;
  }
  *interface = protocol_on(found.front(), *guid);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver,
                                        EFI_HANDLE child) {
  if (EFI_STATUS s = enter_service("DisconnectController", EFI_DEVICE_ERROR)) {
    return s;
  }
  if (find_handle(controller) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Only the request is recorded; the controller's interfaces and open records stay as they are.
  handles().disconnects.push_back({controller, driver, child});
  return EFI_SUCCESS;
}

// Must run after the handle list is cleared, since it installs the image's handle into it. On
// reset that makes the image the first handle in creation order.
void reset_loaded_image(handle_state& h) {
  h.load_options.clear();
  // Also nulls LoadOptions, so it does not keep pointing at the text of an earlier test.
  h.loaded_image = {};
  h.loaded_image.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  h.loaded_image.SystemTable = system_table();
  // The image sits 240 MiB above the start of RAM and, with the size below, spans 4 MiB.
  h.loaded_image.ImageBase = reinterpret_cast<void*>(DEFAULT_RAM_START + 240 * (1u << 20));
  h.loaded_image.ImageSize = 0x400000;
  h.loaded_image.ImageCodeType = EfiLoaderCode;
  h.loaded_image.ImageDataType = EfiLoaderData;
  h.image = install_protocol(nullptr, EFI_LOADED_IMAGE_PROTOCOL_GUID, &h.loaded_image);
}

}  // namespace

// The new handle has no interfaces yet, so an AllHandles search lists it but a protocol search
// does not.
EFI_HANDLE create_handle() {
  handles().handles.push_back(std::make_unique<handle_record>());
  return handles().handles.back().get();
}

// The test-side install: it bypasses enter_service and the ledger. A null handle creates one, and
// a GUID already present has its interface replaced while its by_caller flag stays unchanged.
EFI_HANDLE install_protocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
  if (handle == nullptr) {
    handle = create_handle();
  }
  handle_record* record = find_handle(handle);
  if (record == nullptr) {
    ADD_FAILURE() << "install_protocol on a handle the fake does not know";
    return handle;
  }
  if (interface_entry* entry = find_interface(record, guid)) {
    entry->interface = interface;
  } else {
    record->interfaces.push_back({guid, interface, false});
  }
  return handle;
}

// Returns nullptr both for an unknown handle and for a handle without the protocol, without
// recording a test failure.
void* protocol_on(EFI_HANDLE handle, const EFI_GUID& guid) {
  handle_record* record = find_handle(handle);
  interface_entry* entry = record == nullptr ? nullptr : find_interface(record, guid);
  return entry == nullptr ? nullptr : entry->interface;
}

std::vector<EFI_HANDLE> handles_with(const EFI_GUID& guid) { return search(ByProtocol, &guid); }

EFI_HANDLE image_handle() { return handles().image; }

// This is the live structure installed on the image's handle, so a test's edits are visible to the
// code under test.
EFI_LOADED_IMAGE_PROTOCOL* loaded_image() { return &handles().loaded_image; }

// Keeps its own copy because LoadOptions points into it; a later call or a reset can invalidate
// pointers taken earlier.
void set_load_options(const std::u16string& text) {
  handle_state& h = handles();
  h.load_options = text;
  h.loaded_image.LoadOptions = &h.load_options[0];
  // The size is in bytes and includes the terminating null: a two-character text gives (2 + 1) * 2
  // = 6.
  h.loaded_image.LoadOptionsSize = (text.size() + 1) * sizeof(CHAR16);
}

// A snapshot of the opens not yet closed, in the order they were made; later calls do not change
// it.
std::vector<open_protocol_record> open_protocols() { return handles().opens; }

std::vector<disconnect_record> disconnected_controllers() { return handles().disconnects; }

// Handles from before the reset become invalid. The old handles go first, because
// reset_loaded_image adds the image's new handle and a later clear would destroy it.
void internal::reset_handles(EFI_BOOT_SERVICES& boot) {
  handle_state& h = handles();
  h.handles.clear();
  h.opens.clear();
  h.disconnects.clear();
  reset_loaded_image(h);
  boot.InstallProtocolInterface = install_protocol_interface;
  boot.UninstallProtocolInterface = uninstall_protocol_interface;
  boot.HandleProtocol = handle_protocol;
  boot.LocateHandle = locate_handle;
  boot.LocateHandleBuffer = locate_handle_buffer;
  boot.LocateDevicePath = locate_device_path;
  boot.OpenProtocol = open_protocol;
  boot.CloseProtocol = close_protocol;
  boot.LocateProtocol = locate_protocol;
  boot.DisconnectController = disconnect_controller;
}

}  // namespace fake
