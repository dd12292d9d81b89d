// Fake file protocols: volumes with the Simple File System and File protocols, Device Path From
// Text, and a Load File 2 provider of the initial RAM disk on its vendor media path. None is
// present after a reset; a test adds what it wants, or calls install_file_fakes() for all of
// them at once, which is also this file's part of the fully equipped machine.
//
// Volumes: each is a handle with a Simple File System and a device path of one node of its own
//   (a hardware vendor node), named by a text. ConvertTextToDevicePath, as the real firmware
//   does, makes one media file-path node of each '/'-separated part of a path text (empty parts
//   give none; a '\' stays inside its node): "TEXT" becomes the volume's node, "TEXT/a/b" that
//   node followed by file-path nodes "a" and "b", "TEXT\a\b" the node and one file-path node
//   "\a\b", and a text that names no volume file-path nodes only. convert_text_as() hands out
//   a given path for one text instead, for paths the text model never makes.
//   The loaded image's DeviceHandle is the volume image_volume() creates.
// Files: names are matched exactly (case and separators), a leading backslash from the root,
//   any other name in the folder Open was called on. Folders are those add_folder() adds and
//   those on the way to a file ("a\b" makes "a"); an empty name opens the folder itself. As the
//   firmware's FAT driver: GetInfo on a folder gives FileSize 2048 with EFI_FILE_DIRECTORY,
//   and each Read of a folder gives one whole EFI_FILE_INFO record of its next entry ("." and
//   ".." first, except in the root; EFI_BUFFER_TOO_SMALL with the size when it does not fit),
//   then success with 0 bytes. GetInfo on a file reports reported_size, which may differ from
//   the bytes it really holds: Read gives what remains of the bytes (at most read_chunk per
//   call), and past their end success with 0 bytes, as at the end of a file.
// Ledger: every open file and root directory is tracked("open file") until Closed. Converted
//   paths come from caller pool, but the front end keeps them for good: converted_paths() lists
//   them so that a ledger check can leave them out.
// Failures (fail_call and sweeps): "SFS.OpenVolume", "File.Open", "File.GetInfo", "File.Read",
//   "DevicePathFromText.ConvertTextToDevicePath" (null comes back), "LoadFile2.LoadFile".
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tests/uefi/fake/fake_firmware.h"
#include "uefi/efi/efi_device_path.h"
#include "uefi/efi/efi_file.h"
#include "uefi/efi/efi_load_file2.h"

namespace fake {

struct fake_file {
  std::u16string name;
  std::vector<uint8_t> bytes;
  uint64_t reported_size;
};

struct fake_volume;

// A volume named by its device-path text (for instance u"VenHw(7)").
fake_volume* add_volume(const std::u16string& path_text);
// The volume of the loaded image's DeviceHandle (created on first use).
fake_volume* image_volume();
EFI_HANDLE volume_handle(fake_volume* volume);
// Adds (or replaces) a file; reported_size is the size of bytes.
fake_file* add_file(fake_volume* volume, const std::u16string& name,
                    const std::vector<uint8_t>& bytes);
// A folder, also one that holds nothing ("a\\b" for b in a).
void add_folder(fake_volume* volume, const std::u16string& name);
// Read gives at most this many bytes per call on every volume (default: all that was asked).
void set_read_chunk(uint32_t bytes);

// Every name handed to File.Open, in call order, and the volume it was opened on.
struct open_call {
  fake_volume* volume;
  std::u16string name;
};
const std::vector<open_call>& open_calls();
// File.Read calls, with the byte count asked for (a folder's by its path, "" for the root).
struct read_call {
  std::u16string name;
  uint32_t asked;
  uint32_t given;
};
const std::vector<read_call>& read_calls();

// Device Path From Text, on a handle of its own.
EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* install_device_path_from_text();
std::vector<const void*> converted_paths();
// From now on ConvertTextToDevicePath (text) gives a copy of path (End node included).
void convert_text_as(const std::u16string& text, const std::vector<uint8_t>& path);

// The initial RAM disk through Load File 2, on a handle carrying the vendor media path.
struct initrd_provider {
  std::vector<uint8_t> bytes;
  // Answer to the size probe (BUFFER_TOO_SMALL as a provider must); a probe that answers
  // EFI_SUCCESS still stores the size.
  EFI_STATUS probe_answer = EFI_BUFFER_TOO_SMALL;
  // When set, the loading call reports this many bytes loaded instead of the true count.
  bool report_loaded_size = false;
  uint32_t loaded_size = 0;
};
initrd_provider& install_initrd_provider(const std::vector<uint8_t>& bytes);
// Calls of LoadFile: the BufferSize it was given and whether a buffer came with it.
struct load_file_call {
  uint32_t size_in;
  bool with_buffer;
  uint64_t buffer;
};
const std::vector<load_file_call>& load_file_calls();

// Everything above at once: the image's volume holding a file "initrd", Device Path From Text,
// and an initrd provider. Add files (a "dtb=" tree) with add_file(image_volume(), ...).
void install_file_fakes();

// Shared by the models: the volume whose text begins text (followed by its end or a separator)
// with the units it covers, or null; and a volume's own device path.
const fake_volume* volume_named_by(const std::u16string& text, size_t* covered);
const std::vector<uint8_t>& volume_device_path(const fake_volume* volume);

}  // namespace fake
