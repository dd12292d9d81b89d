// The confidential-computing measurement protocol: the TCG2 pattern with measurement-register
// indexes in place of PCRs.
#pragma once

#include "uefi/efi/efi_tcg2.h"

typedef UINT32 EFI_CC_MR_INDEX;
typedef UINT32 EFI_CC_EVENT_LOG_FORMAT;

constexpr EFI_CC_EVENT_LOG_FORMAT EFI_CC_EVENT_LOG_FORMAT_TCG_2 = 0x2;
// The two flags are separate bits, so HashLogExtendEvent can be given both at once as 0x11.
constexpr UINT64 EFI_CC_FLAG_EXTEND_ONLY = 0x1;
constexpr UINT64 EFI_CC_FLAG_PE_COFF_IMAGE = 0x10;
constexpr UINT16 EFI_CC_EVENT_HEADER_VERSION = 1;

// Packed because MrIndex starts at offset 6, after 4 + 2 bytes; natural alignment would move it to
// 8 and grow the header to 16 bytes.
struct __attribute__((packed)) EFI_CC_EVENT_HEADER {
  UINT32 HeaderSize;
  UINT16 HeaderVersion;
  EFI_CC_MR_INDEX MrIndex;
  UINT32 EventType;
};
static_assert(sizeof(EFI_CC_EVENT_HEADER) == 14, "CC event header is 14 bytes");

// The flexible Event array adds nothing to sizeof, so the fixed part is 4 + 14 = 18 bytes and the
// data follows directly. An event with 10 data bytes takes 28, and Size holds that total.
struct __attribute__((packed)) EFI_CC_EVENT {
  UINT32 Size;
  EFI_CC_EVENT_HEADER Header;
  UINT8 Event[];
};
static_assert(offsetof(EFI_CC_EVENT, Header.MrIndex) == 10, "MrIndex at 10");
static_assert(offsetof(EFI_CC_EVENT, Header.EventType) == 14, "EventType at 14");
static_assert(offsetof(EFI_CC_EVENT, Event) == 18, "Event at 18");

// Laid out as EFI_TCG2_FINAL_EVENTS_TABLE.
typedef EFI_TCG2_FINAL_EVENTS_TABLE EFI_CC_FINAL_EVENTS_TABLE;

// The capability record is passed through only; its contents are never read here.
struct EFI_CC_BOOT_SERVICE_CAPABILITY;

// Declared ahead because the function types below take a pointer to the protocol, while its
// members are of those types.
struct EFI_CC_MEASUREMENT_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_CC_GET_CAPABILITY)(
    EFI_CC_MEASUREMENT_PROTOCOL* This, EFI_CC_BOOT_SERVICE_CAPABILITY* ProtocolCapability);
typedef EFI_STATUS(EFIAPI* EFI_CC_GET_EVENT_LOG)(EFI_CC_MEASUREMENT_PROTOCOL* This,
                                                 EFI_CC_EVENT_LOG_FORMAT EventLogFormat,
                                                 EFI_PHYSICAL_ADDRESS* EventLogLocation,
                                                 EFI_PHYSICAL_ADDRESS* EventLogLastEntry,
                                                 BOOLEAN* EventLogTruncated);
// DataToHash is a 64-bit physical address rather than a pointer, so 32-bit code has to widen its
// pointer first.
typedef EFI_STATUS(EFIAPI* EFI_CC_HASH_LOG_EXTEND_EVENT)(EFI_CC_MEASUREMENT_PROTOCOL* This,
                                                         UINT64 Flags,
                                                         EFI_PHYSICAL_ADDRESS DataToHash,
                                                         UINT64 DataToHashLen,
                                                         EFI_CC_EVENT* EfiCcEvent);
// Register numbers need not equal PCR numbers, so the index for an event's MrIndex is obtained
// through this call.
typedef EFI_STATUS(EFIAPI* EFI_CC_MAP_PCR_TO_MR_INDEX)(EFI_CC_MEASUREMENT_PROTOCOL* This,
                                                       TCG_PCRINDEX PcrIndex,
                                                       EFI_CC_MR_INDEX* MrIndex);

// Calls go through these slots by offset, so the order is binding: four 4-byte pointers make 16
// bytes, with the last at 12.
struct EFI_CC_MEASUREMENT_PROTOCOL {
  EFI_CC_GET_CAPABILITY GetCapability;
  EFI_CC_GET_EVENT_LOG GetEventLog;
  EFI_CC_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
  EFI_CC_MAP_PCR_TO_MR_INDEX MapPcrToMrIndex;
};
static_assert(sizeof(EFI_CC_MEASUREMENT_PROTOCOL) == 16, "CC measurement is 16 bytes");
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, MapPcrToMrIndex) == 0x0C,
              "MapPcrToMrIndex at 0x0C");
