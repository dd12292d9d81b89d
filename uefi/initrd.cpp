/*
 * Looks for an initrd first at a Load File 2 provider, which is asked for the size and then for
 * the data, and turns to the files of the "initrd=" options only when that attempt ends in
 * EFI_NOT_FOUND. Either source fills an initrd_pages, which publish turns into a pool record
 * installed as a configuration table. Until the installation succeeds the pages still belong to
 * this code, so a failed publish frees them. Finding no initrd at all counts as success.
 */
#include "uefi/initrd.h"

#include "uefi/command_line.h"
#include "uefi/console.h"
#include "uefi/efi/efi_device_path.h"
#include "uefi/efi/efi_guids.h"
#include "uefi/efi/efi_load_file2.h"
#include "uefi/files.h"
#include "uefi/firmware.h"
#include "uefi/measure.h"
#include "uefi/memory.h"

namespace uefi {
namespace {

// The vendor media path on which a boot loader registers its Load File 2 provider.
struct __attribute__((packed)) initrd_media_path {
  VENDOR_DEVICE_PATH vendor;
  EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(sizeof(initrd_media_path) == 24, "the initrd media path is 24 bytes");

constexpr initrd_media_path initrd_media_device_path = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}},
     OVREL_EFI_INITRD_MEDIA_GUID},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {END_DEVICE_PATH_LENGTH, 0}},
};

constexpr CHAR16 initrd_word[] = u"initrd=";
// Seven characters of two bytes each: the array's 16 bytes less the 2 of its NUL.
constexpr uint32_t initrd_word_bytes = sizeof(initrd_word) - sizeof(CHAR16);
static_assert(initrd_word_bytes == 14, "the word without its NUL");

// An initrd in pages: where it lies, its size, and the bytes whose pages were allocated for it.
struct initrd_pages {
  uint32_t base;
  uint32_t size;
  // Kept apart from size because the provider's second LoadFile call may change size, while the
  // pages must be freed by the count they were allocated with: 5000 bytes take two pages, even if
  // only 4000 are then delivered.
  uint32_t allocated;
};

// On success *rest points at the end node, the part of the path left after the vendor node
// matched. LoadFile takes that remainder as its file path, so the caller needs both results.
EFI_STATUS locate_provider(EFI_DEVICE_PATH_PROTOCOL** rest, EFI_LOAD_FILE2_PROTOCOL** provider) {
  // The firmware only reads the path, and moves the pointer past the part it matched.
  *rest = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(&initrd_media_device_path.vendor.Header);
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status =
      boot_services()->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, rest, &handle);
  if (status != EFI_SUCCESS) {
    return status;
  }
  void* interface = nullptr;
  status = boot_services()->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, &interface);
  *provider = static_cast<EFI_LOAD_FILE2_PROTOCOL*>(interface);
  return status;
}

// EFI_NOT_FOUND only when there is no provider, or no pages for its initrd below the limit.
EFI_STATUS load_from_provider(uint32_t hard_limit, initrd_pages* initrd) {
  EFI_DEVICE_PATH_PROTOCOL* rest = nullptr;
  EFI_LOAD_FILE2_PROTOCOL* provider = nullptr;
  EFI_STATUS status = locate_provider(&rest, &provider);
  if (status != EFI_SUCCESS) {
    return status;
  }
  UINTN size = 0;
  // With size 0 and no buffer, a provider that has data answers EFI_BUFFER_TOO_SMALL and stores
  // the size needed. Any other answer, even success, becomes EFI_LOAD_ERROR, so a provider's own
  // EFI_NOT_FOUND cannot send obtain_initrd on to the files.
  if (provider->LoadFile(provider, rest, FALSE, &size, nullptr) != EFI_BUFFER_TOO_SMALL) {
    return EFI_LOAD_ERROR;
  }
  const uint32_t allocated = size;
  uint32_t base = 0;
  status = allocate_pages_below(allocated, &base, hard_limit);
  if (status != EFI_SUCCESS) {
    return status;
  }
  if (provider->LoadFile(provider, rest, FALSE, &size, at_address(base)) != EFI_SUCCESS) {
    free_pages_bytes(allocated, base);
    return EFI_LOAD_ERROR;
  }
  *initrd = {base, size, allocated};
  return EFI_SUCCESS;
}

void report_provider_initrd(const initrd_pages& initrd) {
  log_printf(MSG_INFO "Loaded initrd from OVREL_EFI_INITRD_MEDIA_GUID device path\n");
  // The measurement's status only decides whether the next line is logged; the initrd is used
  // either way.
  if (initrd.size != 0 &&
      measure_boot_input(at_address(initrd.base), initrd.size, MEASURE_INITRD) == EFI_SUCCESS) {
    log_printf(MSG_INFO "Measured initrd data into PCR 9\n");
  }
}

EFI_STATUS load_from_files(EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t soft_limit,
                           uint32_t hard_limit, initrd_pages* initrd) {
  uint32_t base = 0;
  uint32_t size = 0;
  const EFI_STATUS status = load_option_files(image, initrd_word, initrd_word_bytes, soft_limit,
                                              hard_limit, &base, &size);
  // Only one size comes back, so it also serves as the byte count for freeing, which
  // free_pages_bytes rounds up to whole pages.
  if (status == EFI_SUCCESS) {
    *initrd = {base, size, size};
  }
  return status;
}

EFI_STATUS failed(EFI_STATUS status) {
  log_printf(MSG_ERROR "ERROR: Failed to load initrd: 0x%lx\n", status);
  return status;
}

// Hands the pages to the kernel through the configuration table; on failure they go back.
EFI_STATUS publish(const initrd_pages& initrd, initrd_record** out) {
  // The configuration table keeps just the record's address, so the record must outlive this call
  // and cannot be a local variable.
  void* pool = nullptr;
  EFI_STATUS status = boot_services()->AllocatePool(EfiLoaderData, sizeof(initrd_record), &pool);
  if (status != EFI_SUCCESS) {
    free_pages_bytes(initrd.allocated, initrd.base);
    return failed(status);
  }
  initrd_record* record = static_cast<initrd_record*>(pool);
  record->base = initrd.base;
  record->size = initrd.size;
  status = boot_services()->InstallConfigurationTable(&OVREL_EFI_INITRD_MEDIA_GUID, record);
  if (status != EFI_SUCCESS) {
    boot_services()->FreePool(record);
    free_pages_bytes(initrd.allocated, initrd.base);
    return failed(status);
  }
  if (out != nullptr) {
    *out = record;
  }
  return EFI_SUCCESS;
}

}  // namespace

// EFI_SUCCESS does not prove that there is an initrd: *record is written only when one was
// published, so a caller that must know sets it to null first. The soft limit applies to the files
// alone; the provider's pages obey the hard limit.
EFI_STATUS obtain_initrd(EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t soft_limit, uint32_t hard_limit,
                         initrd_record** record) {
  if (option_noinitrd) {
    return EFI_SUCCESS;
  }
  initrd_pages initrd = {0, 0, 0};
  EFI_STATUS status = load_from_provider(hard_limit, &initrd);
  if (status == EFI_SUCCESS) {
    report_provider_initrd(initrd);
    return publish(initrd, record);
  }
  // A provider that exists but fails ends the search here, rather than being silently replaced by
  // the files.
  if (status != EFI_NOT_FOUND) {
    return failed(status);
  }
  // No provider (or no room below the limit for its initrd): the "initrd=" files instead.
  if (image == nullptr) {
    return EFI_SUCCESS;
  }
  status = load_from_files(image, soft_limit, hard_limit, &initrd);
  // These two statuses count as having no initrd from files, so nothing is logged or published.
  if (status == EFI_NOT_READY || status == EFI_UNSUPPORTED) {
    return EFI_SUCCESS;
  }
  if (status != EFI_SUCCESS) {
    return failed(status);
  }
  log_printf(MSG_INFO "Loaded initrd from command line option\n");
  return publish(initrd, record);
}

}  // namespace uefi
