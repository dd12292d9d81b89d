// Device Path From Text over the fake volumes: a volume's text becomes its node, and each
// '/'-separated part of the rest a media file-path node, as the firmware converts path texts.
#include <string.h>

#include <algorithm>
#include <map>

#include "tests/uefi/fake/fake_files.h"
#include "uefi/efi/efi_guids.h"

namespace fake {
namespace {

// Turns path text into a binary device path and hands the caller a pool copy. A conversion first
// looks for bytes that convert_text_as set for exactly that text; otherwise path_for builds the
// nodes from the fake volumes and the text's parts. The address of each copy is kept so that tests
// can recognise the paths made here, and a reset forgets both addresses and given bytes.
struct path_text_state {
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL protocol;
  std::vector<const void*> converted;
  std::map<std::u16string, std::vector<uint8_t>> given;  // convert_text_as()
};

path_text_state& state() {
  static path_text_state s;
  return s;
}

void append_file_path_node(std::vector<uint8_t>& path, const std::u16string& text) {
  // Four header bytes plus the text with its terminator: "a.efi" gives 4 + 6 * 2 = 16. The length
  // is stored low byte first.
  const uint32_t length = 4 + (text.size() + 1) * sizeof(CHAR16);
  path.insert(path.end(), {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, static_cast<uint8_t>(length),
                           static_cast<uint8_t>(length >> 8)});
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.c_str());
  path.insert(path.end(), bytes, bytes + (text.size() + 1) * sizeof(CHAR16));
}

std::vector<uint8_t> path_for(const std::u16string& text) {
  std::vector<uint8_t> path;
  size_t covered = 0;
  std::u16string rest = text;
  if (const fake_volume* volume = volume_named_by(text, &covered)) {
    const std::vector<uint8_t>& own = volume_device_path(volume);
    // The End node is four bytes; left in place, it would end the path before the file nodes.
    path.assign(own.begin(), own.end() - 4);  // without its End node
    rest = text.substr(covered);
  }
  // Empty parts yield no node. For "/EFI/x" the part at 0 is empty, then come "EFI" from 1 to 4
  // and "x" from 5 to 6, and start = 7 ends the loop.
  for (size_t start = 0; start <= rest.size();) {
    const size_t end = std::min(rest.find(u'/', start), rest.size());
    if (end > start) {
      append_file_path_node(path, rest.substr(start, end - start));
    }
    start = end + 1;
  }
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return path;
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI convert_text_to_path(const CHAR16* text) {
  // The protocol returns a pointer and no status, so each failure becomes null.
  if (enter_service("DevicePathFromText.ConvertTextToDevicePath", EFI_OUT_OF_RESOURCES)) {
    return nullptr;
  }
  if (text == nullptr) {
    return nullptr;
  }
  const auto given = state().given.find(text);
  const std::vector<uint8_t> path = given != state().given.end() ? given->second : path_for(text);
  void* copy = allocate_caller_pool(EfiBootServicesData, path.size());
  if (copy == nullptr) {
    return nullptr;
  }
  memcpy(copy, path.data(), path.size());
  // Only an address: the entry stays after the caller frees the pool.
  state().converted.push_back(copy);
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(copy);
}

void reset_path_text() {
  path_text_state& s = state();
  s.converted.clear();
  s.given.clear();
  FAKE_UNMODELLED(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, s.protocol, ConvertTextToDeviceNode);
  s.protocol.ConvertTextToDevicePath = convert_text_to_path;
}
FAKE_RESET_HOOK(reset_path_text);

}  // namespace

EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* install_device_path_from_text() {
  install_protocol(nullptr, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &state().protocol);
  return &state().protocol;
}

std::vector<const void*> converted_paths() { return state().converted; }

// The bytes are used as they are, with no End node added; a second call for the same text replaces
// the first.
void convert_text_as(const std::u16string& text, const std::vector<uint8_t>& path) {
  state().given[text] = path;
}

}  // namespace fake
