// Leveled messages and the console writers. A message's format may begin with one of the
// MSG_* heads (the byte 0x01 and a level digit), concatenated with the text:
//   log_printf(MSG_ERROR "ERROR: Failed to read file\n");
#pragma once

#include "uefi/efi/efi_types.h"

#define MSG_ERROR "\x01" "3"
#define MSG_WARNING "\x01" "4"
#define MSG_INFO "\x01" "6"
#define MSG_DEBUG "\x01" "7"

namespace uefi {

int log_printf(const char* format, ...);
void console_out_utf8(const char* text);
EFI_STATUS console_out_utf16(const CHAR16* text);

}  // namespace uefi
