// The random-number protocol.
#pragma once

#include "uefi/efi/efi_types.h"

typedef EFI_GUID EFI_RNG_ALGORITHM;

struct EFI_RNG_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_RNG_GET_INFO)(EFI_RNG_PROTOCOL* This, UINTN* RNGAlgorithmListSize,
                                             EFI_RNG_ALGORITHM* RNGAlgorithmList);
// A null algorithm selects the firmware's default.
typedef EFI_STATUS(EFIAPI* EFI_RNG_GET_RNG)(EFI_RNG_PROTOCOL* This,
                                            const EFI_RNG_ALGORITHM* RNGAlgorithm,
                                            UINTN RNGValueLength, UINT8* RNGValue);

struct EFI_RNG_PROTOCOL {
  EFI_RNG_GET_INFO GetInfo;
  EFI_RNG_GET_RNG GetRNG;
};
static_assert(sizeof(EFI_RNG_PROTOCOL) == 8, "RNG protocol is 8 bytes");
static_assert(offsetof(EFI_RNG_PROTOCOL, GetRNG) == 4, "GetRNG at 4");
