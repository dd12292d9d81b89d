// Volumes with the Simple File System protocol and the File protocol over in-memory files.
#include <string.h>

#include <algorithm>
#include <memory>

#include "tests/uefi/fake/fake_files.h"
#include "uefi/efi/efi_guids.h"

namespace fake {

// Serves read-only volumes from memory through firmware-style protocol tables. A test adds
// volumes, files and folders; code under test finds a volume's interface on its handle, opens the
// root, opens names from there, and reads or closes what it got. Each routine maps the protocol
// pointer it receives back to a record in one shared state, which also logs opens and reads for
// tests. Folders have no tree behind them: they are worked out from the path names on every
// request. Each reset empties the state, so pointers to volumes, files and handles do not outlive
// it.
struct fake_volume {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL file_system;
  std::u16string text;
  std::vector<uint8_t> device_path;  // one hardware vendor node, then the End node
  // Held by pointer, so a fake_file* given to a test or kept in an open handle survives growth of
  // the list.
  std::vector<std::unique_ptr<fake_file>> files;
  std::vector<std::u16string> folders;  // added on their own; the folders of files are implied
  EFI_HANDLE handle;
};

namespace {

constexpr uint8_t HARDWARE_VENDOR_SUBTYPE = 0x04;
constexpr uint32_t VENDOR_NODE_LENGTH = 20;
// What the firmware's FAT driver gives as a folder's FileSize: the bytes of its clusters.
constexpr uint64_t FOLDER_SIZE = 2048;

// One handle given out by Open or OpenVolume. The caller holds the address of protocol, and
// file_of() finds the record again by comparing that address.
struct open_file {
  EFI_FILE_PROTOCOL protocol;
  fake_volume* volume;
  fake_file* file;      // null for a folder
  std::u16string path;  // a folder's, from the root without a leading '\' ("" for the root)
  uint64_t position;    // bytes of a file, entries of a folder
  // Close only sets this; the record stays until the reset, so a later call on the handle is
  // recognised and fails the test.
  bool closed;
};

struct file_system_state {
  std::vector<std::unique_ptr<fake_volume>> volumes;
  fake_volume* image = nullptr;
  std::vector<std::unique_ptr<open_file>> files;  // every handle handed out, closed ones too
  std::vector<open_call> opens;
  std::vector<read_call> reads;
  // The most one Read of a file gives; 0 means no limit. Reads of folders ignore it.
  uint32_t read_chunk = 0;
};

// Built on first use, so it does not depend on the order in which the program's static objects are
// initialized.
file_system_state& state() {
  static file_system_state s;
  return s;
}

fake_volume* volume_of(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self) {
  for (auto& v : state().volumes) {
    if (&v->file_system == self) {
      return v.get();
    }
  }
  return nullptr;
}

// Compares addresses without reading through self, so a stray pointer ends as a test failure and
// null, not as a crash here.
open_file* file_of(EFI_FILE_PROTOCOL* self) {
  for (auto& f : state().files) {
    if (&f->protocol == self) {
      return f.get();
    }
  }
  ADD_FAILURE() << "a File protocol call on a handle the fake never opened";
  return nullptr;
}

// The caller's own memory (its pages or its pool) must hold the whole range it hands over.
bool inside_caller_memory(uint64_t start, uint64_t length) {
  // The range must fit in one allocation; two that happen to touch do not count together. With 2
  // pages at 0x80000000, a start of 0x80001000 passes with length 0x1000 and fails with 0x1001.
  for (const page_allocation& p : page_allocations()) {
    if (start >= p.address && start + length <= p.address + p.pages * EFI_PAGE_SIZE) {
      return true;
    }
  }
  for (const pool_allocation& p : caller_pool()) {
    if (start >= p.address && start + length <= p.address + p.size) {
      return true;
    }
  }
  return false;
}

std::u16string name_of(const open_file& f) { return f.file == nullptr ? f.path : f.file->name; }

// The name one step below folder on the way to path, or empty when path lies elsewhere.
std::u16string child_on_way(const std::u16string& folder, const std::u16string& path) {
  // Skips the folder and its separator. For folder "a" and path "a\b\c", start is 2 and the result
  // is "b"; "ab\c" is rejected because a 'b' stands where the separator should be.
  const size_t start = folder.empty() ? 0 : folder.size() + 1;
  if (path.size() <= start || (!folder.empty() && (path.compare(0, folder.size(), folder) != 0 ||
                                                   path[folder.size()] != u'\\'))) {
    return u"";
  }
  // With no further separator, find gives npos, and the oversized count makes substr take the rest
  // of the path.
  return path.substr(start, path.find(u'\\', start) - start);
}

bool is_folder(const fake_volume* volume, const std::u16string& path) {
  if (path.empty()) {
    return true;
  }
  for (const std::u16string& folder : volume->folders) {
    if (folder == path) {
      return true;
    }
  }
  for (const auto& file : volume->files) {
    // The separator must follow directly: a file "a\b" makes "a" a folder, a file "ab" does not.
    if (file->name.size() > path.size() && file->name.compare(0, path.size(), path) == 0 &&
        file->name[path.size()] == u'\\') {
      return true;
    }
  }
  return false;
}

// A folder's entries in the order the firmware lists them: "." and ".." (not in the root), then
// what lies in it, each name once.
std::vector<std::u16string> entries_of(const fake_volume* volume, const std::u16string& folder) {
  std::vector<std::u16string> names;
  if (!folder.empty()) {
    names = {u".", u".."};
  }
  auto add = [&](const std::u16string& path) {
    const std::u16string child = child_on_way(folder, path);
    // Files "a\b" and "a\c" both lead to "a", which must be listed once. A linear search keeps the
    // order of insertion, on which a folder's read position depends.
    if (!child.empty() && std::find(names.begin(), names.end(), child) == names.end()) {
      names.push_back(child);
    }
  };
  for (const std::u16string& path : volume->folders) {
    add(path);
  }
  for (const auto& file : volume->files) {
    add(file->name);
  }
  return names;
}

// One EFI_FILE_INFO record, its name in place: what GetInfo gives and what a folder's Read
// gives for each entry.
std::vector<uint8_t> info_record(const std::u16string& name, uint64_t file_size,
                                 uint64_t attribute) {
  // The name follows the fixed part together with its NUL, so "ab" adds 3 units, 6 bytes.
  std::vector<uint8_t> record(SIZE_OF_EFI_FILE_INFO + (name.size() + 1) * sizeof(CHAR16), 0);
  EFI_FILE_INFO info{};
  info.Size = record.size();
  info.FileSize = file_size;
  // Rounds up to a multiple of 512: 0 stays 0, 1 and 512 give 512, 513 gives 1024.
  info.PhysicalSize = (file_size + 511) & ~uint64_t{511};
  info.Attribute = attribute;
  memcpy(record.data(), &info, SIZE_OF_EFI_FILE_INFO);
  memcpy(record.data() + SIZE_OF_EFI_FILE_INFO, name.c_str(), (name.size() + 1) * sizeof(CHAR16));
  return record;
}

std::vector<uint8_t> entry_record(const fake_volume* volume, const std::u16string& folder,
                                  const std::u16string& name) {
  const std::u16string path = folder.empty() ? name : folder + u"\\" + name;
  // The dot names are looked at first because is_folder() compares plain text and does not resolve
  // them.
  if (name == u"." || name == u".." || is_folder(volume, path)) {
    return info_record(name, FOLDER_SIZE, EFI_FILE_DIRECTORY);
  }
  for (const auto& file : volume->files) {
    if (file->name == path) {
      return info_record(name, file->reported_size, EFI_FILE_ARCHIVE);
    }
  }
  return {};
}

// Each Read of a folder gives its next entry's record, whole, or asks for the room it needs;
// past the last entry, success with 0 bytes.
EFI_STATUS read_folder(open_file* f, UINTN* size, VOID* buffer) {
  // The list is built anew for each Read and position is an index into it, so adding to the folder
  // between two Reads can shift what comes next.
  const std::vector<std::u16string> names = entries_of(f->volume, f->path);
  std::vector<uint8_t> record;
  if (f->position < names.size()) {
    record = entry_record(f->volume, f->path, names[f->position]);
  }
  // Position stays where it is, so a retry with a larger buffer gets the same entry. Past the last
  // entry the record is empty and this test cannot hold, even for a size of 0.
  if (*size < record.size()) {
    state().reads.push_back({f->path, static_cast<uint32_t>(*size), 0});
    *size = record.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  const uint64_t start = reinterpret_cast<uintptr_t>(buffer);
  EXPECT_TRUE(record.empty() || inside_caller_memory(start, record.size()))
      << "File.Read of a folder into 0x" << std::hex << start << ", outside the caller's memory";
  state().reads.push_back(
      {f->path, static_cast<uint32_t>(*size), static_cast<uint32_t>(record.size())});
  if (!record.empty()) {
    // The expectation above does not stop the routine, so the range is tested again to keep a bad
    // pointer from being written through.
    if (inside_caller_memory(start, record.size())) {
      memcpy(buffer, record.data(), record.size());
    }
    ++f->position;
  }
  *size = record.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** handle, const CHAR16* name,
                            UINT64 mode, UINT64 attributes);

EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL* self) {
  if (EFI_STATUS s = enter_service("File.Close", 0)) {
    return s;
  }
  open_file* f = file_of(self);
  if (f == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (f->closed) {
    ADD_FAILURE() << "File.Close on a handle closed before";
    return EFI_INVALID_PARAMETER;
  }
  // Marks the handle and takes it off the ledger in one go; the check above keeps a second Close
  // from reaching untrack(), which would fail the test again.
  f->closed = true;
  untrack("open file", f);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL* self, UINTN* size, VOID* buffer) {
  if (EFI_STATUS s = enter_service("File.Read", EFI_DEVICE_ERROR)) {
    return s;
  }
  open_file* f = file_of(self);
  if (f == nullptr || f->closed || size == nullptr) {
    ADD_FAILURE() << "File.Read on a closed handle or without a size";
    return EFI_INVALID_PARAMETER;
  }
  if (f->file == nullptr) {
    return read_folder(f, size, buffer);
  }
  const uint64_t start = reinterpret_cast<uintptr_t>(buffer);
  // Checks the whole size asked for, even when fewer bytes remain, since the caller claims room
  // for all of it. The copy further down depends only on the bytes really given.
  EXPECT_TRUE(inside_caller_memory(start, *size))
      << "File.Read into 0x" << std::hex << start << " for 0x" << *size
      << " bytes, outside the caller's allocations";
  // The min keeps the subtraction from wrapping when add_file() has replaced the contents with
  // fewer bytes than this handle has already read.
  const uint64_t left =
      f->file->bytes.size() - std::min<uint64_t>(f->position, f->file->bytes.size());
  uint32_t given = static_cast<uint32_t>(std::min<uint64_t>(*size, left));
  // With 10 bytes, position 4, 100 asked for and a chunk of 4, left is 6 and given is 4; the next
  // Read gives the last 2, and the one after it 0.
  if (state().read_chunk != 0) {
    given = std::min(given, state().read_chunk);
  }
  state().reads.push_back({f->file->name, *size, given});
  if (given != 0 && inside_caller_memory(start, given)) {
    memcpy(buffer, f->file->bytes.data() + f->position, given);
  }
  f->position += given;
  *size = given;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL* self, const EFI_GUID* type, UINTN* size,
                                VOID* buffer) {
  if (EFI_STATUS s = enter_service("File.GetInfo", EFI_DEVICE_ERROR)) {
    return s;
  }
  open_file* f = file_of(self);
  if (f == nullptr || f->closed || type == nullptr || size == nullptr) {
    ADD_FAILURE() << "File.GetInfo on a closed handle or without a type or size";
    return EFI_INVALID_PARAMETER;
  }
  if (memcmp(type, &EFI_FILE_INFO_ID, sizeof(EFI_GUID)) != 0) {
    report_unmodelled("EFI_FILE_PROTOCOL.GetInfo(other than EFI_FILE_INFO_ID)");
    return EFI_UNSUPPORTED;
  }
  const std::vector<uint8_t> record =
      f->file == nullptr ? info_record(name_of(*f), FOLDER_SIZE, EFI_FILE_DIRECTORY)
                         : info_record(name_of(*f), f->file->reported_size, EFI_FILE_ARCHIVE);
  // The needed size goes back to the caller, so a first call with size 0 serves as a probe and
  // needs no buffer.
  if (*size < record.size()) {
    *size = record.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(buffer, record.data(), record.size());
  *size = record.size();
  return EFI_SUCCESS;
}

// Creates the record behind a handle, for a file, or for a folder when file is null. Each call
// makes a new one, so two opens of the same name have separate positions and must each be closed.
open_file* new_handle(fake_volume* volume, fake_file* file, const std::u16string& folder) {
  auto f = std::make_unique<open_file>();
  f->volume = volume;
  f->file = file;
  f->path = file == nullptr ? folder : u"";
  EFI_FILE_PROTOCOL& p = f->protocol;
  p.Revision = EFI_FILE_PROTOCOL_REVISION;
  FAKE_UNMODELLED(EFI_FILE_PROTOCOL, p, Delete);
  FAKE_UNMODELLED(EFI_FILE_PROTOCOL, p, Write);
  FAKE_UNMODELLED(EFI_FILE_PROTOCOL, p, GetPosition);
  FAKE_UNMODELLED(EFI_FILE_PROTOCOL, p, SetPosition);
  FAKE_UNMODELLED(EFI_FILE_PROTOCOL, p, SetInfo);
  FAKE_UNMODELLED(EFI_FILE_PROTOCOL, p, Flush);
  FAKE_UNMODELLED(EFI_FILE_PROTOCOL, p, OpenEx);
  FAKE_UNMODELLED(EFI_FILE_PROTOCOL, p, ReadEx);
  FAKE_UNMODELLED(EFI_FILE_PROTOCOL, p, WriteEx);
  FAKE_UNMODELLED(EFI_FILE_PROTOCOL, p, FlushEx);
  p.Open = file_open;
  p.Close = file_close;
  p.Read = file_read;
  p.GetInfo = file_get_info;
  // The record lives on the heap, so its address, which the caller and the ledger keep, does not
  // change when the list grows.
  open_file* raw = f.get();
  state().files.push_back(std::move(f));
  const std::u16string& name = file == nullptr ? folder : file->name;
  track("open file", raw,
        (file == nullptr ? "folder " : "") + std::string(name.begin(), name.end()));
  return raw;
}

fake_file* find_file(fake_volume* volume, const std::u16string& name) {
  for (auto& file : volume->files) {
    if (file->name == name) {
      return file.get();
    }
  }
  return nullptr;
}

EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** handle, const CHAR16* name,
                            UINT64 mode, UINT64 attributes) {
  if (EFI_STATUS s = enter_service("File.Open", EFI_NOT_FOUND)) {
    return s;
  }
  open_file* dir = file_of(self);
  if (dir == nullptr || dir->closed || handle == nullptr || name == nullptr) {
    ADD_FAILURE() << "File.Open on a closed handle or without a name";
    return EFI_INVALID_PARAMETER;
  }
  if (dir->file != nullptr) {
    report_unmodelled("EFI_FILE_PROTOCOL.Open(relative to a file)");
    return EFI_UNSUPPORTED;
  }
  EXPECT_EQ(mode, EFI_FILE_MODE_READ);
  EXPECT_EQ(attributes, 0u);
  std::u16string wanted(name);
  // Logged before the name is changed, so tests see exactly what the caller passed, including
  // names that are not found.
  state().opens.push_back({dir->volume, wanted});
  // A leading backslash starts at the root, any other name in the folder opened from.
  const bool from_root = !wanted.empty() && wanted[0] == u'\\';
  // An empty name or one of backslashes only gives npos, which min turns into the full length, so
  // nothing is left of it.
  wanted.erase(0, std::min(wanted.find_first_not_of(u'\\'), wanted.size()));
  // Opened from folder "a", "b" becomes "a\b", "\b" becomes "b", an empty name stays at "a" and
  // "\" gives the root.
  if (!from_root && !dir->path.empty()) {
    wanted = wanted.empty() ? dir->path : dir->path + u"\\" + wanted;
  }
  // An exact file match wins over a folder of the same path.
  if (fake_file* file = find_file(dir->volume, wanted)) {
    *handle = &new_handle(dir->volume, file, u"")->protocol;
    return EFI_SUCCESS;
  }
  if (!is_folder(dir->volume, wanted)) {
    return EFI_NOT_FOUND;
  }
  *handle = &new_handle(dir->volume, nullptr, wanted)->protocol;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root) {
  if (EFI_STATUS s = enter_service("SFS.OpenVolume", EFI_DEVICE_ERROR)) {
    return s;
  }
  fake_volume* volume = volume_of(self);
  if (volume == nullptr || root == nullptr) {
    ADD_FAILURE() << "OpenVolume on an interface the fake does not know";
    return EFI_INVALID_PARAMETER;
  }
  *root = &new_handle(volume, nullptr, u"")->protocol;
  return EFI_SUCCESS;
}

// Runs at the end of each reset. It installs nothing, so a machine starts without volumes until a
// test asks for one.
void reset_file_system() {
  file_system_state& s = state();
  s.volumes.clear();
  s.image = nullptr;
  s.files.clear();
  s.opens.clear();
  s.reads.clear();
  s.read_chunk = 0;
}
FAKE_RESET_HOOK(reset_file_system);

}  // namespace

fake_volume* add_volume(const std::u16string& path_text) {
  file_system_state& s = state();
  auto v = std::make_unique<fake_volume>();
  v->text = path_text;
  v->file_system.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  v->file_system.OpenVolume = open_volume;
  // The number of volumes so far goes into the vendor GUID, which gives each volume a device path
  // of its own: the third gets 0xfa4e0002 in the first field.
  const uint32_t index = static_cast<uint32_t>(s.volumes.size());
  const EFI_GUID vendor = {0xfa4e0000u + index, 0x7a11, 0x4b0e, {0x80, 1, 2, 3, 4, 5, 6, 7}};
  // A 4-byte header and the 16-byte GUID make the 20 bytes of VENDOR_NODE_LENGTH; the End node
  // brings the path to 24.
  v->device_path = {HARDWARE_DEVICE_PATH, HARDWARE_VENDOR_SUBTYPE, VENDOR_NODE_LENGTH, 0};
  const uint8_t* g = reinterpret_cast<const uint8_t*>(&vendor);
  v->device_path.insert(v->device_path.end(), g, g + sizeof vendor);
  v->device_path.insert(v->device_path.end(),
                        {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  // The device path must be complete by now: its data pointer is installed as the interface, and a
  // later insert could move the bytes.
  v->handle = install_protocol(nullptr, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &v->file_system);
  install_protocol(v->handle, EFI_DEVICE_PATH_PROTOCOL_GUID, v->device_path.data());
  s.volumes.push_back(std::move(v));
  return s.volumes.back().get();
}

fake_volume* image_volume() {
  file_system_state& s = state();
  // Made only when asked for, so the loaded image's DeviceHandle is not this volume's until the
  // first call after a reset.
  if (s.image == nullptr) {
    s.image = add_volume(u"VenHw(image)");
    loaded_image()->DeviceHandle = s.image->handle;
  }
  return s.image;
}

EFI_HANDLE volume_handle(fake_volume* volume) { return volume->handle; }

fake_file* add_file(fake_volume* volume, const std::u16string& name,
                    const std::vector<uint8_t>& bytes) {
  // An existing file is overwritten in place, so earlier pointers and open handles see the new
  // contents, and a reported_size set by the test goes back to the true size.
  fake_file* file = find_file(volume, name);
  if (file == nullptr) {
    volume->files.push_back(std::make_unique<fake_file>());
    file = volume->files.back().get();
  }
  *file = {name, bytes, bytes.size()};
  return file;
}

void add_folder(fake_volume* volume, const std::u16string& name) {
  volume->folders.push_back(name);
}

void set_read_chunk(uint32_t bytes) { state().read_chunk = bytes; }

const std::vector<open_call>& open_calls() { return state().opens; }

const std::vector<read_call>& read_calls() { return state().reads; }

// For the path-from-text model: the volume whose text opens text, with the length it covers.
const fake_volume* volume_named_by(const std::u16string& text, size_t* covered) {
  for (auto& v : state().volumes) {
    const std::u16string& t = v->text;
    // The text must end or reach a separator right after the name: "VenHw(1)/a" matches "VenHw(1)"
    // with 8 units covered, "VenHw(1)x" does not. When no volume matches, covered is left
    // untouched.
    if (text.compare(0, t.size(), t) == 0 &&
        (text.size() == t.size() || text[t.size()] == u'/' || text[t.size()] == u'\\')) {
      *covered = t.size();
      return v.get();
    }
  }
  return nullptr;
}

const std::vector<uint8_t>& volume_device_path(const fake_volume* volume) {
  return volume->device_path;
}

}  // namespace fake
