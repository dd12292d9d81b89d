// The "video=efifb:" request, the choice of graphics device and mode, and the key wait after a
// mode listing.
#pragma once

#include <stdint.h>

#include "uefi/efi/efi_console.h"
#include "uefi/kernel_records.h"

namespace uefi {

enum efifb_request_kind : uint32_t {
  EFIFB_REQUEST_NONE = 0,
  EFIFB_REQUEST_MODE = 1,
  EFIFB_REQUEST_RESOLUTION = 2,
  EFIFB_REQUEST_AUTO = 3,
  EFIFB_REQUEST_LIST = 4,
};

// What "video=efifb:" asked for. Each kind writes only its own fields; the others keep older
// values, which no other kind reads.
struct efifb_request {
  uint32_t kind;         // efifb_request_kind
  uint32_t mode_number;  // a mode request's number; a resolution request's width
  uint32_t height;       // resolution request
  int32_t pixel_format;  // resolution request: -1 any, else the EFI pixel format wanted
  uint8_t depth;         // resolution request: bits per pixel wanted, 0 any
};

// All zero at load (no request); written only while the command line is parsed.
extern efifb_request graphics_request;

void parse_efifb_request(const char* text);
EFI_STATUS setup_framebuffer(framebuffer_record* record, const EFI_GUID* gop_guid,
                             uint32_t handles_size);
EFI_STATUS wait_for_key_or_timeout(uint32_t microseconds, EFI_INPUT_KEY* key);

}  // namespace uefi
