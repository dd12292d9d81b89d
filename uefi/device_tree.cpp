/*
 * Picks the device tree the kernel will boot with, rebuilds it in a fresh allocation and completes
 * it in two stages. The first runs while memory can still be allocated: it settles the source,
 * copies it or creates an empty tree, rewrites /chosen and packs the result. The second runs once
 * the final memory map is known and only replaces values whose space was reserved earlier, so both
 * stages must agree on the names and lengths of the memory-map properties.
 */
#include "uefi/device_tree.h"

#include <string.h>

#include "uefi/console.h"
#include "uefi/efi/efi_guids.h"
#include "uefi/files.h"
#include "uefi/firmware.h"
#include "uefi/memory.h"
#include "uefi/secure_boot.h"

#include <libfdt.h>

namespace uefi {
namespace {

constexpr uint32_t NO_LIMIT = 0xffffffff;
constexpr int ROOT_NODE = 0;
constexpr CHAR16 DTB_WORD[] = u"dtb=";

const uint8_t* bytes(const void* p) { return static_cast<const uint8_t*>(p); }

// Files named by "dtb=" are honoured only while Secure Boot is known to be off: a tree describes
// the machine to the kernel, and a signed boot must not take one from an unsigned file.
EFI_STATUS load_device_tree_files(EFI_LOADED_IMAGE_PROTOCOL* image, const char* command_line,
                                  device_tree_source* source) {
  // Any answer but SECURE_BOOT_DISABLED refuses the files, yet still returns success with the
  // source left empty, so the boot goes on with the firmware's tree or an empty one. The text
  // search only decides whether the message is printed.
  if (query_secure_boot_state() != SECURE_BOOT_DISABLED) {
    if (command_line != nullptr && strstr(command_line, "dtb=") != nullptr) {
      log_printf(MSG_ERROR "ERROR: Ignoring DTB from command line.\n");
    }
    return EFI_SUCCESS;
  }
  uint32_t address = 0;
  uint32_t size = 0;
  // The word's length is given in bytes without its terminator: five CHAR16 units take 10 bytes,
  // less 2 gives 8.
  EFI_STATUS status = load_option_files(image, DTB_WORD, sizeof(DTB_WORD) - sizeof(CHAR16),
                                        NO_LIMIT, NO_LIMIT, &address, &size);
  // EFI_NOT_READY counts as "no file was named" rather than as a failure; source keeps its zeroes.
  if (status == EFI_NOT_READY) {
    return EFI_SUCCESS;
  }
  if (status != EFI_SUCCESS) {
    log_printf(MSG_ERROR "ERROR: Failed to load device tree!\n");
    return status;
  }
  source->address = address;
  source->size = size;
  source->from_files = true;
  return EFI_SUCCESS;
}

// Expects a source that is either zeroed or filled from files. When the firmware has no usable
// tree either, address stays 0, which build_device_tree_into takes as the request for an empty
// one.
void choose_source(device_tree_source* source) {
  if (source->from_files) {
    log_printf(MSG_INFO "Using DTB from command line\n");
    return;
  }
  uint32_t size = 0;
  void* tree = find_firmware_device_tree(&size);
  if (tree == nullptr) {
    log_printf(MSG_INFO "Generating empty DTB\n");
    return;
  }
  log_printf(MSG_INFO "Using DTB from configuration table\n");
  source->address = reinterpret_cast<uintptr_t>(tree);
  source->size = size;
}

bool copy_source_tree(void* tree, const device_tree_source& source) {
  const void* from = reinterpret_cast<const void*>(static_cast<uintptr_t>(source.address));
  if (fdt_check_header(from) != 0) {
    log_printf(MSG_ERROR "ERROR: Device Tree header not valid!\n");
    return false;
  }
  // The copy trusts the header's totalsize, so a shorter buffer must be refused before
  // fdt_open_into reads past its end: 4096 bytes loaded with a totalsize of 5000 fail here. The
  // firmware's tree passes by construction, as its size was read from this same field.
  if (source.size < read_be32(bytes(from) + TOTALSIZE_OFFSET)) {
    log_printf(MSG_ERROR "ERROR: Truncated device tree! foo!\n");
    return false;
  }
  // Opening into the full buffer leaves spare room for the properties added later; a tree too
  // large for it gives an error.
  return fdt_open_into(from, tree, NEW_DEVICE_TREE_BYTES) == 0;
}

bool create_empty_tree(void* tree) {
  if (fdt_create_empty_tree(tree, NEW_DEVICE_TREE_BYTES) != 0) {
    return false;
  }
  const fdt32_t two_cells = cpu_to_fdt32(2);
  int root = fdt_path_offset(tree, "/");
  fdt_setprop(tree, root, "#address-cells", &two_cells, sizeof(two_cells));
  fdt_setprop(tree, root, "#size-cells", &two_cells, sizeof(two_cells));
  return true;
}

// The kernel reserves memory from the UEFI memory map; stale reservations from a tree made for
// another boot road would only hide memory from it.
void drop_memory_reservations(void* tree) {
  // Going from the last entry down keeps the remaining indexes valid, since a deletion moves later
  // entries forward: with three entries it removes 2, 1, then 0.
  for (int index = fdt_num_mem_rsv(tree) - 1; index >= 0; --index) {
    fdt_del_mem_rsv(tree, index);
  }
}

// The memory-map properties get their final lengths now, so that the in-place writes between
// GetMemoryMap and ExitBootServices always fit and never need to grow the tree.
int set_uefi_properties(void* tree, int chosen) {
  const fdt64_t system_table = cpu_to_fdt64(reinterpret_cast<uintptr_t>(uefi_system_table));
  // All ones mark values not known yet. The lengths taken from this buffer, 8 bytes for the start
  // and 4 for the others, must equal those in overwrite_memory_map_properties, because
  // fdt_setprop_inplace rejects a different length.
  uint8_t unknown[8];
  memset(unknown, 0xff, sizeof(unknown));
  int err =
      fdt_setprop(tree, chosen, "ovrel,uefi-system-table", &system_table, sizeof(system_table));
  if (err == 0) {
    err = fdt_setprop(tree, chosen, "ovrel,uefi-mmap-start", unknown, 8);
  }
  if (err == 0) {
    err = fdt_setprop(tree, chosen, "ovrel,uefi-mmap-size", unknown, 4);
  }
  if (err == 0) {
    err = fdt_setprop(tree, chosen, "ovrel,uefi-mmap-desc-size", unknown, 4);
  }
  if (err == 0) {
    err = fdt_setprop(tree, chosen, "ovrel,uefi-mmap-desc-ver", unknown, 4);
  }
  return err;
}

bool write_chosen(void* tree, const char* command_line) {
  int chosen = fdt_subnode_offset(tree, ROOT_NODE, "chosen");
  if (chosen < 0) {
    chosen = fdt_add_subnode(tree, ROOT_NODE, "chosen");
  }
  if (chosen < 0) {
    return false;
  }
  // A null or empty command line leaves any "bootargs" of the source tree as it was. Otherwise the
  // stored length includes the NUL, as tree strings are terminated.
  if (command_line != nullptr && command_line[0] != '\0') {
    if (fdt_setprop(tree, chosen, "bootargs", command_line, strlen(command_line) + 1) != 0) {
      return false;
    }
  }
  // Adding "bootargs" may have moved the node.
  chosen = fdt_subnode_offset(tree, ROOT_NODE, "chosen");
  return set_uefi_properties(tree, chosen) == 0;
}

// Stops at the first error, so a failure partway leaves the earlier properties already
// overwritten.
int overwrite_memory_map_properties(void* tree, int chosen, const memory_map_record& map) {
  const fdt64_t start = cpu_to_fdt64(reinterpret_cast<uintptr_t>(map.descriptors));
  const fdt32_t size = cpu_to_fdt32(map.map_size);
  const fdt32_t desc_size = cpu_to_fdt32(map.desc_size);
  const fdt32_t desc_version = cpu_to_fdt32(map.desc_version);
  int err = fdt_setprop_inplace(tree, chosen, "ovrel,uefi-mmap-start", &start, sizeof(start));
  if (err == 0) {
    err = fdt_setprop_inplace(tree, chosen, "ovrel,uefi-mmap-size", &size, sizeof(size));
  }
  if (err == 0) {
    err = fdt_setprop_inplace(tree, chosen, "ovrel,uefi-mmap-desc-size", &desc_size,
                              sizeof(desc_size));
  }
  if (err == 0) {
    err = fdt_setprop_inplace(tree, chosen, "ovrel,uefi-mmap-desc-ver", &desc_version,
                              sizeof(desc_version));
  }
  return err;
}

}  // namespace

// Assembles the word byte by byte, so p needs no alignment and the processor's byte order does not
// matter: 00 00 12 34 gives 0x1234.
uint32_t read_be32(const void* p) {
  const uint8_t* b = bytes(p);
  return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

EFI_STATUS build_device_tree_into(void* tree, const device_tree_source& source,
                                  const char* command_line) {
  if (source.address != 0) {
    if (!copy_source_tree(tree, source)) {
      return EFI_LOAD_ERROR;
    }
  } else if (!create_empty_tree(tree)) {
    return EFI_LOAD_ERROR;
  }
  drop_memory_reservations(tree);
  if (!write_chosen(tree, command_line)) {
    return EFI_LOAD_ERROR;
  }
  // Packing comes last because it gives up the spare room that adding nodes and properties needs.
  fdt_pack(tree);
  return EFI_SUCCESS;
}

void* find_firmware_device_tree(uint32_t* size) {
  void* tree = find_configuration_table(EFI_DTB_TABLE_GUID);
  if (tree == nullptr) {
    return nullptr;
  }
  // A damaged firmware tree is treated like a missing one and the boot continues, whereas a
  // damaged tree from a file makes copy_source_tree fail.
  if (fdt_check_header(tree) != 0) {
    log_printf(MSG_ERROR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
    return nullptr;
  }
  *size = read_be32(bytes(tree) + TOTALSIZE_OFFSET);
  return tree;
}

EFI_STATUS prepare_kernel_device_tree(EFI_LOADED_IMAGE_PROTOCOL* image, const char* command_line,
                                      device_tree_source* source, void** tree) {
  *source = device_tree_source{};
  EFI_STATUS status = load_device_tree_files(image, command_line, source);
  if (status != EFI_SUCCESS) {
    return status;
  }
  choose_source(source);
  // Printed ahead of the actual exit: the new tree still has to be allocated and built, and the
  // later callback must stay silent.
  log_printf(MSG_INFO "Exiting boot services...\n");
  uint32_t address = 0;
  status = allocate_pages_below(NEW_DEVICE_TREE_BYTES, &address, NO_LIMIT);
  if (status != EFI_SUCCESS) {
    log_printf(MSG_ERROR "ERROR: Unable to allocate memory for new device tree.\n");
    return status;
  }
  void* new_tree = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
  if (build_device_tree_into(new_tree, *source, command_line) != EFI_SUCCESS) {
    log_printf(MSG_ERROR "ERROR: Unable to construct new device tree.\n");
    free_pages_bytes(NEW_DEVICE_TREE_BYTES, address);
    return EFI_LOAD_ERROR;
  }
  *tree = new_tree;
  return EFI_SUCCESS;
}

// The map is stored in the context first, so it is there even when a tree write fails. The
// descriptors get their virtual addresses before the tree is touched, and an error does not undo
// that.
EFI_STATUS final_map_callback(memory_map_record* map, exit_boot_context* context) {
  context->final_map = map;
  assign_runtime_virtual_addresses(map->descriptors, map->map_size, map->desc_size,
                                   context->virtual_map, context->virtual_map_room,
                                   &context->virtual_count);
  int chosen = fdt_path_offset(context->device_tree, "/chosen");
  if (chosen < 0) {
    return EFI_LOAD_ERROR;
  }
  if (overwrite_memory_map_properties(context->device_tree, chosen, *map) != 0) {
    return EFI_LOAD_ERROR;
  }
  return EFI_SUCCESS;
}

}  // namespace uefi
