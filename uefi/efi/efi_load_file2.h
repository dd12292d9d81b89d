// Load File 2: a provider that hands out a file's bytes (here the initial RAM disk).
#pragma once

#include "uefi/efi/efi_device_path.h"

struct EFI_LOAD_FILE2_PROTOCOL;

// BootPolicy must be FALSE. A null Buffer or a short BufferSize gives EFI_BUFFER_TOO_SMALL and
// the size needed.
typedef EFI_STATUS(EFIAPI* EFI_LOAD_FILE2)(EFI_LOAD_FILE2_PROTOCOL* This,
                                           EFI_DEVICE_PATH_PROTOCOL* FilePath, BOOLEAN BootPolicy,
                                           UINTN* BufferSize, VOID* Buffer);

struct EFI_LOAD_FILE2_PROTOCOL {
  EFI_LOAD_FILE2 LoadFile;
};
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 4, "load file 2 is 4 bytes");
