// Volumes with the Simple File System protocol and the File protocol over in-memory files.
#include <string.h>

#include <algorithm>
#include <memory>

#include "tests/uefi/fake/fake_files.h"
#include "uefi/efi/efi_guids.h"

namespace fake {

struct fake_volume {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL file_system;
  std::u16string text;
  std::vector<uint8_t> device_path;  // one hardware vendor node, then the End node
  std::vector<std::unique_ptr<fake_file>> files;
  EFI_HANDLE handle;
};

namespace {

constexpr uint8_t HARDWARE_VENDOR_SUBTYPE = 0x04;
constexpr uint32_t VENDOR_NODE_LENGTH = 20;

struct open_file {
  EFI_FILE_PROTOCOL protocol;
  fake_volume* volume;
  fake_file* file;  // null for a directory
  uint64_t position;
  bool closed;
};

struct file_system_state {
  std::vector<std::unique_ptr<fake_volume>> volumes;
  fake_volume* image = nullptr;
  std::vector<std::unique_ptr<open_file>> files;  // every handle handed out, closed ones too
  std::vector<open_call> opens;
  std::vector<read_call> reads;
  uint32_t read_chunk = 0;
};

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

std::u16string name_of(const open_file& f) { return f.file == nullptr ? u"" : f.file->name; }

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
    report_unmodelled("EFI_FILE_PROTOCOL.Read(directory)");
    return EFI_UNSUPPORTED;
  }
  const uint64_t start = reinterpret_cast<uintptr_t>(buffer);
  EXPECT_TRUE(inside_caller_memory(start, *size))
      << "File.Read into 0x" << std::hex << start << " for 0x" << *size
      << " bytes, outside the caller's allocations";
  const uint64_t left =
      f->file->bytes.size() - std::min<uint64_t>(f->position, f->file->bytes.size());
  uint32_t given = static_cast<uint32_t>(std::min<uint64_t>(*size, left));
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
  const std::u16string name = name_of(*f);
  const uint32_t needed = SIZE_OF_EFI_FILE_INFO + (name.size() + 1) * sizeof(CHAR16);
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  uint8_t* out = static_cast<uint8_t*>(buffer);
  memset(out, 0, needed);
  EFI_FILE_INFO info{};
  info.Size = needed;
  info.FileSize = f->file == nullptr ? 0 : f->file->reported_size;
  info.PhysicalSize = (info.FileSize + 511) & ~uint64_t{511};
  info.Attribute = f->file == nullptr ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE;
  memcpy(out, &info, SIZE_OF_EFI_FILE_INFO);
  memcpy(out + SIZE_OF_EFI_FILE_INFO, name.c_str(), (name.size() + 1) * sizeof(CHAR16));
  *size = needed;
  return EFI_SUCCESS;
}

open_file* new_handle(fake_volume* volume, fake_file* file) {
  auto f = std::make_unique<open_file>();
  f->volume = volume;
  f->file = file;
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
  open_file* raw = f.get();
  state().files.push_back(std::move(f));
  track("open file", raw,
        file == nullptr ? "directory" : std::string(file->name.begin(), file->name.end()));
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
  state().opens.push_back({dir->volume, wanted});
  wanted.erase(0, std::min(wanted.find_first_not_of(u'\\'), wanted.size()));
  if (wanted.empty()) {
    *handle = &new_handle(dir->volume, nullptr)->protocol;
    return EFI_SUCCESS;
  }
  fake_file* file = find_file(dir->volume, wanted);
  if (file == nullptr) {
    return EFI_NOT_FOUND;
  }
  *handle = &new_handle(dir->volume, file)->protocol;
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
  *root = &new_handle(volume, nullptr)->protocol;
  return EFI_SUCCESS;
}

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
  const uint32_t index = static_cast<uint32_t>(s.volumes.size());
  const EFI_GUID vendor = {0xfa4e0000u + index, 0x7a11, 0x4b0e, {0x80, 1, 2, 3, 4, 5, 6, 7}};
  v->device_path = {HARDWARE_DEVICE_PATH, HARDWARE_VENDOR_SUBTYPE, VENDOR_NODE_LENGTH, 0};
  const uint8_t* g = reinterpret_cast<const uint8_t*>(&vendor);
  v->device_path.insert(v->device_path.end(), g, g + sizeof vendor);
  v->device_path.insert(v->device_path.end(),
                        {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  v->handle = install_protocol(nullptr, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &v->file_system);
  install_protocol(v->handle, EFI_DEVICE_PATH_PROTOCOL_GUID, v->device_path.data());
  s.volumes.push_back(std::move(v));
  return s.volumes.back().get();
}

fake_volume* image_volume() {
  file_system_state& s = state();
  if (s.image == nullptr) {
    s.image = add_volume(u"VenHw(image)");
    loaded_image()->DeviceHandle = s.image->handle;
  }
  return s.image;
}

EFI_HANDLE volume_handle(fake_volume* volume) { return volume->handle; }

fake_file* add_file(fake_volume* volume, const std::u16string& name,
                    const std::vector<uint8_t>& bytes) {
  fake_file* file = find_file(volume, name);
  if (file == nullptr) {
    volume->files.push_back(std::make_unique<fake_file>());
    file = volume->files.back().get();
  }
  *file = {name, bytes, bytes.size()};
  return file;
}

void set_read_chunk(uint32_t bytes) { state().read_chunk = bytes; }

const std::vector<open_call>& open_calls() { return state().opens; }

const std::vector<read_call>& read_calls() { return state().reads; }

// For the path-from-text model: the volume whose text opens text, with the length it covers.
const fake_volume* volume_named_by(const std::u16string& text, size_t* covered) {
  for (auto& v : state().volumes) {
    const std::u16string& t = v->text;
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
