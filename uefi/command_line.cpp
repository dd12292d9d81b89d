#include "uefi/command_line.h"

#include <string.h>

#include "uefi/console.h"
#include "uefi/firmware.h"
#include "uefi/format.h"
#include "uefi/graphics.h"
#include "uefi/measure.h"
#include "uefi/text.h"

namespace uefi {

// Initial values live in the image's data section; only the option parser writes them (and
// the boot flow raises option_novamap when the firmware cannot take a virtual map).
uint8_t option_nokaslr = 1;
uint8_t option_noinitrd = 0;
uint8_t option_nochunk = 0;
uint8_t option_novamap = 0;
uint8_t option_disable_early_pci_dma = 0;
uint8_t efi_option_flag = 0;

namespace {

// The line and its NUL fit into this many bytes: at most 1023 bytes before the NUL.
constexpr uint32_t command_line_limit = 1024;

// Bytes of UTF-8 the line takes from at most count units: up to the first NUL or line feed,
// cut back to the last white space outside double quotes once it would reach the limit.
uint32_t command_line_length(const CHAR16* units, uint32_t count) {
  uint32_t length = 0;
  uint32_t safe = 0;
  bool quoted = false;
  uint32_t i = 0;
  while (i < count) {
    const uint32_t unit = units[i];
    uint32_t used = 1;
    if (unit < 0x80) {
      if (unit == 0 || unit == '\n') {
        break;
      }
      if (unit == '"') {
        quoted = !quoted;
      } else if (!quoted && has_class(static_cast<char>(unit), CLASS_SPACE)) {
        safe = length;
      }
      length += 1;
    } else if (unit < 0x800) {
      length += 2;
    } else if (!is_high_surrogate(unit)) {
      length += 3;
    } else if (i + 1 == count) {
      // A high surrogate as the very last unit has no partner to wait for: dropped.
    } else if (is_low_surrogate(units[i + 1])) {
      length += 4;
      used = 2;
    } else {
      length += 3;
    }
    i += used;
    if (length >= command_line_limit) {
      log_printf(MSG_ERROR "ERROR: Command line is too long: truncated to %d bytes\n", safe);
      return safe;
    }
  }
  return length;
}

enum option_result : uint32_t { OPTION_CONTINUE, OPTION_STOP };

void apply_efi_list(const char* list) {
  option_nochunk = list_has_word(list, "nochunk") ? 1 : 0;
  if (list_has_word(list, "novamap")) {
    option_novamap = 1;
  }
  efi_option_flag = 0;
  if (list_has_word(list, "disable_early_pci_dma")) {
    option_disable_early_pci_dma = 1;
  }
  if (list_has_word(list, "no_disable_early_pci_dma")) {
    option_disable_early_pci_dma = 0;
  }
  if (list_has_word(list, "debug")) {
    message_level_limit = 10;
  }
}

// Words that match no option, and options whose value is missing or of the wrong form, are
// left for the kernel without a word.
option_result apply_option(const char* key, const char* value) {
  if (strcmp(key, "--") == 0 && value == nullptr) {
    return OPTION_STOP;
  }
  if (strcmp(key, "nokaslr") == 0) {
    option_nokaslr = 1;
  } else if (strcmp(key, "quiet") == 0) {
    message_level_limit = 4;
  } else if (strcmp(key, "noinitrd") == 0) {
    option_noinitrd = 1;
  } else if (strcmp(key, "efi") == 0 && value != nullptr) {
    apply_efi_list(value);
  } else if (strcmp(key, "video") == 0 && value != nullptr && strncmp(value, "efifb:", 6) == 0) {
    parse_efifb_request(value + 6);
  }
  return OPTION_CONTINUE;
}

// The last byte before end (the argument's end) when the argument is not empty.
bool ends_with_quote(const char* start, const char* end) { return end > start && end[-1] == '"'; }

}  // namespace

char* load_options_to_command_line(EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t* size) {
  const CHAR16* options = static_cast<const CHAR16*>(image->LoadOptions);
  const uint32_t options_size = image->LoadOptionsSize;
  // Null options with a size have no bytes to measure.
  if (options != nullptr && options_size != 0) {
    measure_boot_input(options, options_size, MEASURE_LOAD_OPTIONS);
  }
  const uint32_t length = options != nullptr ? command_line_length(options, options_size / 2) : 0;
  void* line = nullptr;
  if (boot_services()->AllocatePool(EfiLoaderData, length + 1, &line) != EFI_SUCCESS) {
    return nullptr;
  }
  // Null options print as nothing at precision 0: the empty line.
  snprintf(static_cast<char*>(line), length + 1, "%.*ls", length, options);
  *size = length + 1;
  return static_cast<char*>(line);
}

char* split_next_argument(char* position, char** key, char** value) {
  const bool quoted_start = *position == '"';
  char* start = quoted_start ? position + 1 : position;
  bool in_quotes = quoted_start;
  char* split = nullptr;
  char* p = start;
  for (; *p != 0; ++p) {
    if (!in_quotes && has_class(*p, CLASS_SPACE)) {
      break;
    }
    if (*p == '=' && split == nullptr && p != start) {
      split = p;
    }
    if (*p == '"') {
      in_quotes = !in_quotes;
    }
  }
  *key = start;
  *value = nullptr;
  if (split != nullptr) {
    *split = 0;
    *value = split + 1;
    if (**value == '"') {
      *value += 1;
      if (ends_with_quote(start, p)) {
        p[-1] = 0;
      }
    }
  }
  if (quoted_start && ends_with_quote(start, p)) {
    p[-1] = 0;
  }
  if (*p == 0) {
    return p;
  }
  *p = 0;
  return skip_white_space(p + 1);
}

EFI_STATUS apply_command_line_options(const char* text) {
  if (text == nullptr) {
    return EFI_SUCCESS;
  }
  const size_t length = strnlen(text, command_line_limit - 1);
  void* buffer = nullptr;
  const EFI_STATUS status = boot_services()->AllocatePool(EfiLoaderData, length + 1, &buffer);
  if (status != EFI_SUCCESS) {
    return status;
  }
  char* copy = static_cast<char*>(buffer);
  memcpy(copy, text, length);
  copy[length] = 0;
  char* position = skip_white_space(copy);
  while (*position != 0) {
    char* key = nullptr;
    char* value = nullptr;
    position = split_next_argument(position, &key, &value);
    if (apply_option(key, value) == OPTION_STOP) {
      break;
    }
  }
  boot_services()->FreePool(copy);
  return EFI_SUCCESS;
}

int is_efi_option_flag_clear() { return efi_option_flag == 0 ? 1 : 0; }

}  // namespace uefi
