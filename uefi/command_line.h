// The kernel command line: load options to an 8-bit line, and the options it sets.
#pragma once

#include <stdint.h>

#include "uefi/efi/efi_loaded_image.h"

namespace uefi {

char* load_options_to_command_line(EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t* size);
EFI_STATUS apply_command_line_options(const char* text);

// Cuts the argument at position out in place; returns the position of the next argument.
char* split_next_argument(char* position, char** key, char** value);
int is_efi_option_flag_clear();

extern uint8_t option_nokaslr;
extern uint8_t option_noinitrd;
extern uint8_t option_nochunk;
extern uint8_t option_novamap;
extern uint8_t option_disable_early_pci_dma;
extern uint8_t efi_option_flag;

}  // namespace uefi
