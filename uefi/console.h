// Leveled messages and the console writers. A message's format may begin with one of the
// MSG_* heads (the byte 0x01 and a level digit), concatenated with the text:
//   log_printf(MSG_ERROR "ERROR: Failed to read file\n");
#pragma once

#include <stdint.h>

#include "uefi/efi/efi_types.h"

// The byte that opens a head; a level digit or 'c' (no level) follows it.
#define MSG_LEVEL_MARK "\x01"
#define MSG_ERROR      MSG_LEVEL_MARK "3"
#define MSG_WARNING    MSG_LEVEL_MARK "4"
#define MSG_INFO       MSG_LEVEL_MARK "6"
#define MSG_DEBUG      MSG_LEVEL_MARK "7"

namespace uefi {

// A leveled message is shown when its level is below this limit: 7 (errors, warnings and
// information) as the image is loaded; the command line's "quiet" and "efi=debug" set it.
extern int32_t message_level_limit;

int log_printf(const char* format, ...);
void console_out_utf8(const char* text);
EFI_STATUS console_out_utf16(const CHAR16* text);

}  // namespace uefi
