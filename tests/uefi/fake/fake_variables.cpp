// Runtime variables: GetVariable and SetVariable over a store the test can fill and read.
#include <string.h>

#include <map>
#include <utility>

#include "tests/uefi/fake/fake_internal.h"

namespace fake {
namespace {

using variable_key = std::pair<std::u16string, std::string>;

// Backs GetVariable and SetVariable with one map, which the test's own set_variable and
// find_variable reach directly. The map is shared by all of them and emptied by reset_variables,
// which also puts the two services into the runtime table.
std::map<variable_key, variable>& store() {
  static std::map<variable_key, variable> variables;
  return variables;
}

// The GUID becomes a string of explicit length, so zero bytes inside it do not cut it short and
// the pair gets the ordering std::map needs.
variable_key key_of(const std::u16string& name, const EFI_GUID& guid) {
  return {name, std::string(reinterpret_cast<const char*>(&guid), sizeof(guid))};
}

EFI_STATUS EFIAPI get_variable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                               UINTN* size, VOID* data) {
  if (EFI_STATUS s = enter_runtime_service("GetVariable", EFI_DEVICE_ERROR)) {
    return s;
  }
  if (name == nullptr || guid == nullptr || size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto found = store().find(key_of(name, *guid));
  if (found == store().end()) {
    return EFI_NOT_FOUND;
  }
  const variable& v = found->second;
  // Reports the needed size and copies nothing: for a 32-byte variable and *size 16 the caller
  // gets EFI_BUFFER_TOO_SMALL and *size 32, and attributes stay untouched.
  if (*size < v.data.size()) {
    *size = v.data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr && !v.data.empty()) {
    return EFI_INVALID_PARAMETER;
  }
  if (!v.data.empty()) {
    memcpy(data, v.data.data(), v.data.size());
  }
  *size = v.data.size();
  if (attributes != nullptr) {
    *attributes = v.attributes;
  }
  return EFI_SUCCESS;
}

// No attributes means deletion whatever the size. An empty write deletes too, unless it is an
// append or a time-based authenticated write: an append of 0 bytes keeps the variable.
bool deletes(uint32_t attributes, UINTN size) {
  uint32_t keeps = EFI_VARIABLE_APPEND_WRITE | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  return attributes == 0 || (size == 0 && (attributes & keeps) == 0);
}

EFI_STATUS EFIAPI set_variable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                               UINTN size, const VOID* data) {
  if (EFI_STATUS s = enter_runtime_service("SetVariable", EFI_DEVICE_ERROR)) {
    return s;
  }
  if (name == nullptr || name[0] == 0 || guid == nullptr || (size != 0 && data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  variable_key key = key_of(name, *guid);
  auto found = store().find(key);
  if (deletes(attributes, size)) {
    if (found == store().end()) {
      return EFI_NOT_FOUND;
    }
    store().erase(found);
    return EFI_SUCCESS;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // Creates the variable if it is absent, so an append to a missing name acts as a first write.
  variable& v = store()[key];
  if ((attributes & EFI_VARIABLE_APPEND_WRITE) == 0) {
    v.data.clear();
  }
  // Append describes this one write, so it is not stored and GetVariable does not report it.
  v.attributes = attributes & ~EFI_VARIABLE_APPEND_WRITE;
  v.data.insert(v.data.end(), bytes, bytes + size);
  return EFI_SUCCESS;
}

}  // namespace

void set_variable(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                  const std::vector<uint8_t>& data) {
  // Replaces the entry without the service's checks or fault injection, so a test can store an
  // empty variable, which the service would treat as a deletion.
  store()[key_of(name, guid)] = {attributes, data};
}

const variable* find_variable(const std::u16string& name, const EFI_GUID& guid) {
  auto found = store().find(key_of(name, guid));
  // Points into the map: good until that variable is erased or the store is reset.
  return found == store().end() ? nullptr : &found->second;
}

void internal::reset_variables(EFI_RUNTIME_SERVICES& runtime) {
  store().clear();
  runtime.GetVariable = get_variable;
  // set_variable is overloaded here; the slot's type selects the service version.
  runtime.SetVariable = set_variable;
}

}  // namespace fake
