// The memory attribute protocol: page protections (EFI_MEMORY_RP, _XP, _RO) on a range.
#pragma once

#include "uefi/efi/efi_system_table.h"

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_GET_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* This,
                                                      EFI_PHYSICAL_ADDRESS BaseAddress,
                                                      UINT64 Length, UINT64* Attributes);
typedef EFI_STATUS(EFIAPI* EFI_SET_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* This,
                                                      EFI_PHYSICAL_ADDRESS BaseAddress,
                                                      UINT64 Length, UINT64 Attributes);
typedef EFI_STATUS(EFIAPI* EFI_CLEAR_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* This,
                                                        EFI_PHYSICAL_ADDRESS BaseAddress,
                                                        UINT64 Length, UINT64 Attributes);

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
  EFI_GET_MEMORY_ATTRIBUTES GetMemoryAttributes;
  EFI_SET_MEMORY_ATTRIBUTES SetMemoryAttributes;
  EFI_CLEAR_MEMORY_ATTRIBUTES ClearMemoryAttributes;
};
static_assert(sizeof(EFI_MEMORY_ATTRIBUTE_PROTOCOL) == 12, "memory attribute is 12 bytes");
static_assert(offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, ClearMemoryAttributes) == 8,
              "ClearMemoryAttributes at 8");
