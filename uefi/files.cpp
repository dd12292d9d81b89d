#include "uefi/files.h"

#include <string.h>

#include "uefi/console.h"
#include "uefi/efi/efi_device_path.h"
#include "uefi/efi/efi_file.h"
#include "uefi/efi/efi_guids.h"
#include "uefi/firmware.h"
#include "uefi/memory.h"

namespace uefi {

EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* text_to_path_protocol = nullptr;

namespace {

constexpr uint32_t file_info_buffer_size = 0x250;
constexpr uint32_t longest_name = 255;  // units taken from the options, before the NUL
constexpr uint32_t name_room = (file_info_buffer_size - SIZE_OF_EFI_FILE_INFO) / sizeof(CHAR16);
static_assert(name_room == longest_name + 1, "the name and its NUL fill FileName");

// GetInfo fills the whole buffer; before that, its FileName holds the name to open.
union file_info_buffer {
  EFI_FILE_INFO info;
  uint8_t bytes[file_info_buffer_size];
};
static_assert(sizeof(file_info_buffer) == file_info_buffer_size, "file info buffer is 0x250");

CHAR16* name_in(file_info_buffer* buffer) {
  return reinterpret_cast<CHAR16*>(buffer->bytes + SIZE_OF_EFI_FILE_INFO);
}

// The options still ahead of the search, in units.
struct option_cursor {
  const CHAR16* next;
  uint32_t left;
};

struct address_limits {
  uint32_t soft;
  uint32_t hard;
};

// One page allocation holding the files loaded so far back to back; held is the byte count
// whose pages the allocation spans.
struct loaded_files {
  uint32_t base;
  uint32_t total;
  uint32_t held;
};

// Moves the cursor just past the next occurrence of the word. The word must leave at least one
// unit after it, so one at the very end of the options does not count.
bool skip_past_word(option_cursor* cursor, const CHAR16* word, uint32_t word_units) {
  for (uint32_t k = 0; word_units + k < cursor->left; ++k) {
    if (memcmp(cursor->next + k, word, word_units * sizeof(CHAR16)) == 0) {
      cursor->next += k + word_units;
      cursor->left -= k + word_units;
      return true;
    }
  }
  return false;
}

bool is_name_end(CHAR16 unit) { return unit == 0 || unit == u'\n' || unit == u' '; }

// Copies the name after the word into name, NUL-terminated, and moves the cursor past what it
// used up: leading separators, the name, and its terminating unit. A name cut at its longest
// leaves the rest for the next search.
void take_name(option_cursor* cursor, CHAR16* name) {
  while (cursor->left > 0 && (*cursor->next == u'/' || *cursor->next == u'\\')) {
    ++cursor->next;
    --cursor->left;
  }
  uint32_t length = 0;
  while (cursor->left > 0 && length < longest_name) {
    const CHAR16 unit = *cursor->next;
    ++cursor->next;
    --cursor->left;
    if (is_name_end(unit)) {
      break;
    }
    name[length++] = unit;
  }
  name[length] = 0;
}

uint32_t node_length(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return node->Length[0] | (node->Length[1] << 8);
}

bool is_file_path_node(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP;
}

// Device paths are packed: a node's text may lie at any byte.
CHAR16 unit_at(const uint8_t* bytes) { return static_cast<CHAR16>(bytes[0] | (bytes[1] << 8)); }

// A path being put together in the name's room; length counts its units, the NUL not included.
struct joined_path {
  CHAR16* name;
  uint32_t length;
};

void append_unit(joined_path* path, CHAR16 unit) {
  if (path->length < longest_name) {
    path->name[path->length++] = unit;
  }
}

// Appends the node's text up to its NUL or its end, after a backslash when neither side has
// one; an empty text adds nothing.
void append_node_text(const EFI_DEVICE_PATH_PROTOCOL* node, joined_path* path) {
  const uint8_t* text = reinterpret_cast<const uint8_t*>(node) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  const uint32_t units = (node_length(node) - sizeof(EFI_DEVICE_PATH_PROTOCOL)) / sizeof(CHAR16);
  uint32_t used = 0;
  while (used < units && unit_at(text + used * sizeof(CHAR16)) != 0) {
    ++used;
  }
  if (used == 0) {
    return;
  }
  if (path->length != 0 && path->name[path->length - 1] != u'\\' && unit_at(text) != u'\\') {
    append_unit(path, u'\\');
  }
  for (uint32_t i = 0; i < used; ++i) {
    append_unit(path, unit_at(text + i * sizeof(CHAR16)));
  }
}

// The firmware makes a file-path node of each folder of a path text, so the file's path is all
// consecutive file-path nodes, joined; it takes the name's place, cut to fit it with its NUL. A
// node too short for its own header leads nowhere and ends the path.
void take_file_path(const EFI_DEVICE_PATH_PROTOCOL* node, CHAR16* name) {
  joined_path path = {name, 0};
  while (is_file_path_node(node) && node_length(node) >= sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    append_node_text(node, &path);
    node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(
        reinterpret_cast<const uint8_t*>(node) + node_length(node));
  }
  name[path.length] = 0;
}

EFI_STATUS open_root(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* file_system, EFI_FILE_PROTOCOL** root) {
  const EFI_STATUS status = file_system->OpenVolume(file_system, root);
  if (status != EFI_SUCCESS) {
    log_printf(MSG_ERROR "ERROR: Failed to open volume\n");
  }
  return status;
}

bool have_text_to_path_protocol() {
  if (text_to_path_protocol == nullptr) {
    void* interface = nullptr;
    if (boot_services()->LocateProtocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr,
                                        &interface) != EFI_SUCCESS) {
      return false;
    }
    text_to_path_protocol = static_cast<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL*>(interface);
  }
  return true;
}

// The volume a device-path text names, with the file's path on it put in place of the name.
// EFI_UNSUPPORTED or EFI_NOT_FOUND when the text names no volume that has a file system.
EFI_STATUS open_volume_named(CHAR16* name, EFI_FILE_PROTOCOL** root) {
  if (!have_text_to_path_protocol()) {
    return EFI_UNSUPPORTED;
  }
  EFI_DEVICE_PATH_PROTOCOL* path = text_to_path_protocol->ConvertTextToDevicePath(name);
  EFI_HANDLE handle = nullptr;
  void* file_system = nullptr;
  if (path == nullptr ||
      boot_services()->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &path, &handle) !=
          EFI_SUCCESS ||
      boot_services()->HandleProtocol(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                      &file_system) != EFI_SUCCESS) {
    return EFI_NOT_FOUND;
  }
  if (!is_file_path_node(path)) {
    log_printf(MSG_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n", path->Type,
               path->SubType);
    return EFI_LOAD_ERROR;
  }
  take_file_path(path, name);
  return open_root(static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(file_system), root);
}

EFI_STATUS open_image_volume(EFI_LOADED_IMAGE_PROTOCOL* image, EFI_FILE_PROTOCOL** root) {
  void* file_system = nullptr;
  const EFI_STATUS status = boot_services()->HandleProtocol(
      image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &file_system);
  if (status != EFI_SUCCESS) {
    log_printf(MSG_ERROR "ERROR: Failed to handle fs_proto\n");
    return status;
  }
  return open_root(static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(file_system), root);
}

EFI_STATUS open_volume_for(EFI_LOADED_IMAGE_PROTOCOL* image, CHAR16* name,
                           EFI_FILE_PROTOCOL** root) {
  const EFI_STATUS status = open_volume_named(name, root);
  if (status == EFI_NOT_FOUND || status == EFI_UNSUPPORTED) {
    return open_image_volume(image, root);
  }
  return status;
}

EFI_STATUS open_file(EFI_FILE_PROTOCOL* root, CHAR16* name, EFI_FILE_PROTOCOL** file) {
  for (CHAR16* unit = name; *unit != 0; ++unit) {
    if (*unit == u'/') {
      *unit = u'\\';
    }
  }
  const EFI_STATUS status = root->Open(root, file, name, EFI_FILE_MODE_READ, 0);
  if (status != EFI_SUCCESS) {
    log_printf(MSG_ERROR "ERROR: Failed to open file: %ls\n", name);
  }
  return status;
}

EFI_STATUS read_file_size(EFI_FILE_PROTOCOL* file, file_info_buffer* buffer, uint64_t* size) {
  UINTN buffer_size = sizeof(*buffer);
  const EFI_STATUS status = file->GetInfo(file, &EFI_FILE_INFO_ID, &buffer_size, buffer);
  if (status != EFI_SUCCESS) {
    log_printf(MSG_ERROR "ERROR: Failed to get file info\n");
    return status;
  }
  *size = buffer->info.FileSize;
  return EFI_SUCCESS;
}

// A folder's information gives the size of its clusters, and each of its reads gives one
// directory record, not bytes: it is refused as a file that cannot be read, before a page or a
// read is spent on it.
EFI_STATUS refuse_folder(const file_info_buffer& buffer) {
  if ((buffer.info.Attribute & EFI_FILE_DIRECTORY) == 0) {
    return EFI_SUCCESS;
  }
  log_printf(MSG_ERROR "ERROR: Failed to read file\n");
  return EFI_ACCESS_DENIED;
}

EFI_STATUS allocate_below_limits(uint32_t bytes, address_limits limits, uint32_t* address) {
  if (limits.soft < limits.hard) {
    const EFI_STATUS status = allocate_pages_below(bytes, address, limits.soft);
    if (status != EFI_OUT_OF_RESOURCES) {
      return status;
    }
  }
  return allocate_pages_below(bytes, address, limits.hard);
}

// New pages only when the last page held has no room left; what was loaded moves along.
EFI_STATUS make_room(loaded_files* files, uint32_t new_total, address_limits limits) {
  if (pages_for_bytes(new_total) <= pages_for_bytes(files->held)) {
    return EFI_SUCCESS;
  }
  uint32_t base = 0;
  const EFI_STATUS status = allocate_below_limits(new_total, limits, &base);
  if (status != EFI_SUCCESS) {
    log_printf(MSG_ERROR "ERROR: Failed to allocate memory for files\n");
    return status;
  }
  if (files->held != 0) {
    memcpy(at_address(base), at_address(files->base), files->total);
    free_pages_bytes(files->held, files->base);
  }
  files->base = base;
  files->held = new_total;
  return EFI_SUCCESS;
}

// A Read that succeeds without a byte while bytes remain would be asked again for ever: the
// file ended before the size its information gave.
EFI_STATUS read_whole_file(EFI_FILE_PROTOCOL* file, uint8_t* destination, uint32_t size) {
  while (size != 0) {
    UINTN chunk = size;
    EFI_STATUS status = file->Read(file, &chunk, destination);
    if (status == EFI_SUCCESS && chunk == 0) {
      status = EFI_END_OF_FILE;
    }
    if (status != EFI_SUCCESS) {
      log_printf(MSG_ERROR "ERROR: Failed to read file\n");
      return status;
    }
    destination += chunk;
    size -= chunk;
  }
  return EFI_SUCCESS;
}

EFI_STATUS append_open_file(EFI_FILE_PROTOCOL* file, file_info_buffer* buffer,
                            address_limits limits, loaded_files* files) {
  uint64_t size = 0;
  EFI_STATUS status = read_file_size(file, buffer, &size);
  if (status == EFI_SUCCESS) {
    status = refuse_folder(*buffer);
  }
  if (status != EFI_SUCCESS) {
    return status;
  }
  // The total is a 32-bit count: past it, it would wrap and the file land beyond its pages.
  const uint64_t new_total = files->total + size;
  if (new_total > UINT32_MAX) {
    log_printf(MSG_ERROR "ERROR: Files add up to 4 GiB or more\n");
    return EFI_OUT_OF_RESOURCES;
  }
  status = make_room(files, static_cast<uint32_t>(new_total), limits);
  if (status != EFI_SUCCESS) {
    return status;
  }
  status =
      read_whole_file(file, at_address(files->base) + files->total, static_cast<uint32_t>(size));
  if (status != EFI_SUCCESS) {
    return status;
  }
  files->total = static_cast<uint32_t>(new_total);
  return EFI_SUCCESS;
}

EFI_STATUS append_named_file(EFI_LOADED_IMAGE_PROTOCOL* image, file_info_buffer* buffer,
                             address_limits limits, loaded_files* files) {
  EFI_FILE_PROTOCOL* root = nullptr;
  EFI_STATUS status = open_volume_for(image, name_in(buffer), &root);
  if (status != EFI_SUCCESS) {
    return status;
  }
  EFI_FILE_PROTOCOL* file = nullptr;
  status = open_file(root, name_in(buffer), &file);
  if (status == EFI_SUCCESS) {
    status = append_open_file(file, buffer, limits, files);
    file->Close(file);
  }
  root->Close(root);
  return status;
}

}  // namespace

void adjust_load_options_noop(void**, uint32_t*) {}

EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL* image, const CHAR16* word,
                             uint32_t word_bytes, uint32_t soft_limit, uint32_t hard_limit,
                             uint32_t* address, uint32_t* size) {
  if (address == nullptr || size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  void* options = image->LoadOptions;
  uint32_t options_size = image->LoadOptionsSize;
  adjust_load_options_noop(&options, &options_size);
  option_cursor cursor = {static_cast<const CHAR16*>(options), options_size / sizeof(CHAR16)};
  const uint32_t word_units = word_bytes / sizeof(CHAR16);
  const address_limits limits = {soft_limit, hard_limit};
  loaded_files files = {0, 0, 0};
  file_info_buffer buffer;
  while (skip_past_word(&cursor, word, word_units)) {
    take_name(&cursor, name_in(&buffer));
    const EFI_STATUS status = append_named_file(image, &buffer, limits, &files);
    if (status != EFI_SUCCESS) {
      free_pages_bytes(files.held, files.base);
      return status;
    }
  }
  *address = files.base;
  *size = files.total;
  return files.total != 0 ? EFI_SUCCESS : EFI_NOT_READY;
}

}  // namespace uefi
