// TCG2 (TPM 2.0) protocol, its event record, the final-events table and the TCG event-log
// records that the firmware's log is made of. Everything the TPM sees is byte-packed.
#pragma once

#include "uefi/efi/efi_types.h"

// Describes the firmware's TCG2 interface in memory: a table of entry points, the records a caller
// hands in, and the two log layouts that come back. A caller reads the capability first to learn
// whether a TPM is present and which formats exist, then measures data by passing an event record
// to HashLogExtendEvent. Reading a log starts from GetEventLog, and a format-2 log opens with a
// Spec ID event whose digest sizes are needed to step through the later records.
typedef UINT32 EFI_TCG2_EVENT_LOG_BITMAP;
typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
typedef UINT32 EFI_TCG2_EVENT_ALGORITHM_BITMAP;
typedef UINT32 TCG_PCRINDEX;
typedef UINT32 TCG_EVENTTYPE;

constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x1;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x2;

// Flag bits for HashLogExtendEvent: the first extends the PCR without adding a log entry, the
// second hashes the data as a PE/COFF image rather than as flat bytes.
constexpr UINT64 EFI_TCG2_EXTEND_ONLY = 0x1;
constexpr UINT64 PE_COFF_IMAGE = 0x10;

// Mask bits, not TPM algorithm identifiers: SHA-256 is 0x2 here but 0x000B as TPM_ALG_SHA256. A
// bank mask of 0x3 means SHA-1 and SHA-256.
constexpr UINT32 EFI_TCG2_BOOT_HASH_ALG_SHA1 = 0x1;
constexpr UINT32 EFI_TCG2_BOOT_HASH_ALG_SHA256 = 0x2;
constexpr UINT32 EFI_TCG2_BOOT_HASH_ALG_SHA384 = 0x4;
constexpr UINT32 EFI_TCG2_BOOT_HASH_ALG_SHA512 = 0x8;
constexpr UINT32 EFI_TCG2_BOOT_HASH_ALG_SM3_256 = 0x10;

constexpr UINT16 EFI_TCG2_EVENT_HEADER_VERSION = 1;

// Logged but not extended into a PCR, so replaying a log to recompute PCR values must skip these
// events.
constexpr TCG_EVENTTYPE EV_NO_ACTION = 0x00000003;
constexpr TCG_EVENTTYPE EV_EVENT_TAG = 0x00000006;

// Identifiers stored ahead of each digest in a crypto-agile record and in the Spec ID event's size
// list.
constexpr UINT16 TPM_ALG_SHA1 = 0x0004;
constexpr UINT16 TPM_ALG_SHA256 = 0x000B;
constexpr UINT16 TPM_ALG_SHA384 = 0x000C;
constexpr UINT16 TPM_ALG_SHA512 = 0x000D;
constexpr UINT16 TPM_ALG_SM3_256 = 0x0012;

struct EFI_TCG2_VERSION {
  UINT8 Major;
  UINT8 Minor;
};

// Naturally aligned, not packed; set Size to sizeof before GetCapability.
struct EFI_TCG2_BOOT_SERVICE_CAPABILITY {
  UINT8 Size;
  EFI_TCG2_VERSION StructureVersion;
  EFI_TCG2_VERSION ProtocolVersion;
  // The five bytes before this are padded to offset 8; packing the structure would shift every
  // field from here on.
  EFI_TCG2_EVENT_ALGORITHM_BITMAP HashAlgorithmBitmap;
  EFI_TCG2_EVENT_LOG_BITMAP SupportedEventLogs;
  // The protocol can be installed without a TPM behind it, so finding the protocol is not enough.
  BOOLEAN TPMPresentFlag;
  UINT16 MaxCommandSize;
  UINT16 MaxResponseSize;
  UINT32 ManufacturerID;
  UINT32 NumberOfPCRBanks;
  EFI_TCG2_EVENT_ALGORITHM_BITMAP ActivePcrBanks;
};
static_assert(sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY) == 36, "TCG2 capability is 36 bytes");
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, HashAlgorithmBitmap) == 8,
              "HashAlgorithmBitmap at 8");
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag) == 16,
              "TPMPresentFlag at 16");
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, MaxCommandSize) == 18,
              "MaxCommandSize at 18");
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ActivePcrBanks) == 32,
              "ActivePcrBanks at 32");

struct __attribute__((packed)) EFI_TCG2_EVENT_HEADER {
  UINT32 HeaderSize;  // 14
  UINT16 HeaderVersion;
  // Sits at 6 only because of the packing; natural alignment would move it to 8.
  TCG_PCRINDEX PCRIndex;
  TCG_EVENTTYPE EventType;
};
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14, "TCG2 event header is 14 bytes");
static_assert(offsetof(EFI_TCG2_EVENT_HEADER, PCRIndex) == 6, "PCRIndex at 6 of the header");
static_assert(offsetof(EFI_TCG2_EVENT_HEADER, EventType) == 10, "EventType at 10 of the header");

struct __attribute__((packed)) EFI_TCG2_EVENT {
  // For a tagged event with 5 bytes of tagged data, the event data is 8 + 5 = 13 and Size is 31.
  UINT32 Size;  // the whole record: 18 + event data
  EFI_TCG2_EVENT_HEADER Header;
  UINT8 Event[];
};
static_assert(offsetof(EFI_TCG2_EVENT, Header) == 4, "Header at 4");
static_assert(offsetof(EFI_TCG2_EVENT, Header.PCRIndex) == 10, "PCRIndex at 10");
static_assert(offsetof(EFI_TCG2_EVENT, Header.EventType) == 14, "EventType at 14");
static_assert(offsetof(EFI_TCG2_EVENT, Event) == 18, "Event at 18");

// Event data of an EV_EVENT_TAG event.
struct __attribute__((packed)) TCG_PCClientTaggedEvent {
  UINT32 taggedEventID;
  // Counts taggedEventData alone, without the 8 bytes of this head.
  UINT32 taggedEventDataSize;
  UINT8 taggedEventData[];
};
static_assert(offsetof(TCG_PCClientTaggedEvent, taggedEventData) == 8, "tagged data at 8");

struct EFI_TCG2_FINAL_EVENTS_TABLE {
  UINT64 Version;
  // The table carries no byte length, so its end is found by walking this many records.
  UINT64 NumberOfEvents;
  // TCG_PCR_EVENT2 records follow from offset 16, back to back.
};
static_assert(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) == 16, "final-events fixed part is 16 bytes");
constexpr UINT64 EFI_TCG2_FINAL_EVENTS_TABLE_VERSION = 1;

// Every event of a format-1 log, and the first (Spec ID) event of a format-2 log.
struct __attribute__((packed)) TCG_PCR_EVENT {
  TCG_PCRINDEX PCRIndex;
  TCG_EVENTTYPE EventType;
  UINT8 Digest[20];
  // The next record starts at 32 + EventSize with no padding: after 33 bytes of data it lies at
  // 65, hence unaligned.
  UINT32 EventSize;
  UINT8 Event[];
};
static_assert(offsetof(TCG_PCR_EVENT, EventSize) == 28, "EventSize at 28");
static_assert(offsetof(TCG_PCR_EVENT, Event) == 32, "Event at 32");

// The fixed head of a crypto-agile TCG_PCR_EVENT2: the digests, EventSize and the data follow
// at offsets that depend on the algorithms.
struct __attribute__((packed)) TCG_PCR_EVENT2_HEAD {
  TCG_PCRINDEX PCRIndex;
  TCG_EVENTTYPE EventType;
  // Each digest is a UINT16 algorithm followed by its bytes, with no length. One SHA-256 digest
  // puts EventSize at 12 + 2 + 32 = 46 and the data at 50.
  UINT32 DigestCount;
};
static_assert(sizeof(TCG_PCR_EVENT2_HEAD) == 12, "crypto-agile event head is 12 bytes");

// Offsets inside the Spec ID event (TCG_EfiSpecIDEventStruct), counted from its event data.
constexpr UINT32 SPEC_ID_SIGNATURE_SIZE = 16;  // "Spec ID Event03" and a NUL
constexpr UINT32 SPEC_ID_UINTN_SIZE_OFFSET = 23;
constexpr UINT32 SPEC_ID_NUMBER_OF_ALGORITHMS_OFFSET = 24;
// Entries are 4 bytes, a UINT16 algorithm and a UINT16 digest size; with two algorithms the list
// ends at 36.
constexpr UINT32 SPEC_ID_DIGEST_SIZES_OFFSET = 28;

struct EFI_TCG2_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_TCG2_GET_CAPABILITY)(
    EFI_TCG2_PROTOCOL* This, EFI_TCG2_BOOT_SERVICE_CAPABILITY* ProtocolCapability);
// EventLogLastEntry is the start of the last record, not the end of the log; that record must be
// measured to find the end.
typedef EFI_STATUS(EFIAPI* EFI_TCG2_GET_EVENT_LOG)(EFI_TCG2_PROTOCOL* This,
                                                   EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                                   EFI_PHYSICAL_ADDRESS* EventLogLocation,
                                                   EFI_PHYSICAL_ADDRESS* EventLogLastEntry,
                                                   BOOLEAN* EventLogTruncated);
// The data at DataToHash is what gets hashed; EfiTcgEvent only describes it in the log. Flags must
// stay 64-bit, since the width decides which argument registers it takes.
typedef EFI_STATUS(EFIAPI* EFI_TCG2_HASH_LOG_EXTEND_EVENT)(EFI_TCG2_PROTOCOL* This, UINT64 Flags,
                                                           EFI_PHYSICAL_ADDRESS DataToHash,
                                                           UINT64 DataToHashLen,
                                                           EFI_TCG2_EVENT* EfiTcgEvent);
typedef EFI_STATUS(EFIAPI* EFI_TCG2_SUBMIT_COMMAND)(EFI_TCG2_PROTOCOL* This,
                                                    UINT32 InputParameterBlockSize,
                                                    UINT8* InputParameterBlock,
                                                    UINT32 OutputParameterBlockSize,
                                                    UINT8* OutputParameterBlock);
typedef EFI_STATUS(EFIAPI* EFI_TCG2_GET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL* This,
                                                          UINT32* ActivePcrBanks);
// A change of banks takes effect after a restart; GetResultOfSetActivePcrBanks then reports how it
// went.
typedef EFI_STATUS(EFIAPI* EFI_TCG2_SET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL* This,
                                                          UINT32 ActivePcrBanks);
typedef EFI_STATUS(EFIAPI* EFI_TCG2_GET_RESULT_OF_SET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL* This,
                                                                        UINT32* OperationPresent,
                                                                        UINT32* Response);

struct EFI_TCG2_PROTOCOL {
  // Firmware fills this table by position, so the order of the members is the interface: seven
  // 4-byte pointers make 28 bytes.
  EFI_TCG2_GET_CAPABILITY GetCapability;
  EFI_TCG2_GET_EVENT_LOG GetEventLog;
  EFI_TCG2_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
  EFI_TCG2_SUBMIT_COMMAND SubmitCommand;
  EFI_TCG2_GET_ACTIVE_PCR_BANKS GetActivePcrBanks;
  EFI_TCG2_SET_ACTIVE_PCR_BANKS SetActivePcrBanks;
  EFI_TCG2_GET_RESULT_OF_SET_ACTIVE_PCR_BANKS GetResultOfSetActivePcrBanks;
};
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 28, "TCG2 protocol is 28 bytes");
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 0x04, "GetEventLog at 0x04");
static_assert(offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 0x08,
              "HashLogExtendEvent at 0x08");
