// Base types of the UEFI 32-bit ARM binding: integer widths, EFI_STATUS and its codes, handles,
// EFI_GUID and the table header. Pointers, handles and UINTN are 4 bytes; UINT64 is 8-aligned
// even inside structures. These definitions are compiled only for 32-bit ARM, where the
// static_asserts below hold.
//
// CHAR16 is char16_t, so u"..." literals are firmware strings as they stand. Pointer parameters
// that the firmware only reads (names, GUIDs) are declared const throughout these headers: the
// layout and the calling convention are unchanged, and constexpr GUIDs and literals can be passed
// without casts.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint8_t BOOLEAN;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef char CHAR8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef char16_t CHAR16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef int32_t INTN;
typedef uint32_t UINTN;
typedef void VOID;

typedef UINTN EFI_STATUS;
typedef VOID* EFI_HANDLE;
typedef VOID* EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;
typedef UINT64 EFI_LBA;

// EFIAPI is the plain AAPCS calling convention on this binding.
#define EFIAPI

constexpr BOOLEAN FALSE = 0;
constexpr BOOLEAN TRUE = 1;

constexpr EFI_STATUS EFI_ERROR_BIT = 0x80000000u;
constexpr bool EFI_ERROR(EFI_STATUS status) { return (status & EFI_ERROR_BIT) != 0; }

constexpr EFI_STATUS EFI_SUCCESS = 0x00000000u;
constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 0x00000001u;
constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 0x00000002u;
constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 0x00000003u;
constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 0x00000004u;
constexpr EFI_STATUS EFI_WARN_STALE_DATA = 0x00000005u;
constexpr EFI_STATUS EFI_WARN_FILE_SYSTEM = 0x00000006u;
constexpr EFI_STATUS EFI_WARN_RESET_REQUIRED = 0x00000007u;
constexpr EFI_STATUS EFI_LOAD_ERROR = 0x80000001u;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = 0x80000002u;
constexpr EFI_STATUS EFI_UNSUPPORTED = 0x80000003u;
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = 0x80000004u;
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = 0x80000005u;
constexpr EFI_STATUS EFI_NOT_READY = 0x80000006u;
constexpr EFI_STATUS EFI_DEVICE_ERROR = 0x80000007u;
constexpr EFI_STATUS EFI_WRITE_PROTECTED = 0x80000008u;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = 0x80000009u;
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = 0x8000000Au;
constexpr EFI_STATUS EFI_VOLUME_FULL = 0x8000000Bu;
constexpr EFI_STATUS EFI_NO_MEDIA = 0x8000000Cu;
constexpr EFI_STATUS EFI_MEDIA_CHANGED = 0x8000000Du;
constexpr EFI_STATUS EFI_NOT_FOUND = 0x8000000Eu;
constexpr EFI_STATUS EFI_ACCESS_DENIED = 0x8000000Fu;
constexpr EFI_STATUS EFI_NO_RESPONSE = 0x80000010u;
constexpr EFI_STATUS EFI_NO_MAPPING = 0x80000011u;
constexpr EFI_STATUS EFI_TIMEOUT = 0x80000012u;
constexpr EFI_STATUS EFI_NOT_STARTED = 0x80000013u;
constexpr EFI_STATUS EFI_ALREADY_STARTED = 0x80000014u;
constexpr EFI_STATUS EFI_ABORTED = 0x80000015u;
constexpr EFI_STATUS EFI_ICMP_ERROR = 0x80000016u;
constexpr EFI_STATUS EFI_TFTP_ERROR = 0x80000017u;
constexpr EFI_STATUS EFI_PROTOCOL_ERROR = 0x80000018u;
constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = 0x80000019u;
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = 0x8000001Au;
constexpr EFI_STATUS EFI_CRC_ERROR = 0x8000001Bu;
constexpr EFI_STATUS EFI_END_OF_MEDIA = 0x8000001Cu;
constexpr EFI_STATUS EFI_END_OF_FILE = 0x8000001Fu;
constexpr EFI_STATUS EFI_INVALID_LANGUAGE = 0x80000020u;
constexpr EFI_STATUS EFI_COMPROMISED_DATA = 0x80000021u;
constexpr EFI_STATUS EFI_IP_ADDRESS_CONFLICT = 0x80000022u;
constexpr EFI_STATUS EFI_HTTP_ERROR = 0x80000023u;

// In memory: Data1, Data2, Data3 little-endian, then Data4 in text order. 4-byte aligned, never
// more: configuration-table entries are 20 bytes apart.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID is 16 bytes");
static_assert(alignof(EFI_GUID) == 4, "EFI_GUID is 4-aligned");

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER is 24 bytes");
static_assert(alignof(EFI_TABLE_HEADER) == 8, "EFI_TABLE_HEADER is 8-aligned");
static_assert(offsetof(EFI_TABLE_HEADER, Revision) == 8, "Revision at 8");
static_assert(offsetof(EFI_TABLE_HEADER, CRC32) == 16, "CRC32 at 16");

// EFI_TIME, shared by the runtime services and EFI_FILE_INFO.
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16, "EFI_TIME is 16 bytes");
static_assert(offsetof(EFI_TIME, Nanosecond) == 8, "Nanosecond at 8");
static_assert(offsetof(EFI_TIME, TimeZone) == 12, "TimeZone at 12");

struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};
static_assert(sizeof(EFI_TIME_CAPABILITIES) == 12, "EFI_TIME_CAPABILITIES is 12 bytes");

static_assert(sizeof(void*) == 4, "the EFI definitions are for the 32-bit ARM binding only");
