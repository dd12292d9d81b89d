// The records at the head of the image file: the boot-image header, the boot info table and
// the PE/COFF headers behind them. All fields are little-endian.
#pragma once

#include <stddef.h>
#include <stdint.h>

// These values and the structs below describe bytes that loaders outside this image look up at
// fixed offsets, so fields may not be moved, resized or reordered. No struct is packed: each field
// falls on its natural alignment, which leaves no padding, and the assertions stop the build if a
// size or checked offset shifts.
constexpr uint32_t BOOT_IMAGE_MAGIC = 0x016f2818;
// Stored little-endian as the bytes 01 02 03 04, so a reader with the wrong byte order sees
// 0x01020304 instead.
constexpr uint32_t BOOT_IMAGE_ENDIAN_MARKER = 0x04030201;
constexpr uint32_t BOOT_IMAGE_TABLE_MARKER = 0x45454545;
constexpr uint32_t BOOT_INFO_TABLE_TAG = 0x5a534c4b;

// Nine code words take 0x24 bytes, which puts magic at 0x24; seven more words end the header at
// 0x40.
struct boot_image_header {
  uint32_t entry_code[9];  // "MZ" no-ops, six no-ops, the branch to IMAGE_CODE_OFFSET
  uint32_t magic;
  uint32_t start_address;
  uint32_t end_address;
  uint32_t endian_marker;
  uint32_t table_marker;
  uint32_t info_table_offset;
  uint32_t pe_header_offset;
};
static_assert(sizeof(boot_image_header) == 0x40, "the header is 64 bytes");
static_assert(offsetof(boot_image_header, magic) == 0x24, "magic at 0x24");
static_assert(offsetof(boot_image_header, end_address) == 0x2c, "end address at 0x2c");
static_assert(offsetof(boot_image_header, info_table_offset) == 0x38, "table offset at 0x38");
static_assert(offsetof(boot_image_header, pe_header_offset) == 0x3c, "e_lfanew at 0x3c");

struct boot_info_table {
  uint32_t entry_words;
  uint32_t tag;
  uint32_t size_word_offset;
  uint32_t kernel_extra_size;
  uint32_t kernel_ram_offset;
  uint32_t arena_size;
  uint32_t terminator;
};
static_assert(sizeof(boot_info_table) == 7 * 4, "seven words");

struct pe_coff_file_header {
  uint32_t signature;  // "PE\0\0"
  uint16_t machine;
  uint16_t number_of_sections;
  uint32_t time_date_stamp;
  uint32_t pointer_to_symbol_table;
  uint32_t number_of_symbols;
  uint16_t size_of_optional_header;
  uint16_t characteristics;
};
static_assert(sizeof(pe_coff_file_header) == 24, "signature and COFF header");

// This is the 32-bit form, with base_of_data present and a four-byte image_base. The fixed part
// takes 96 bytes and six directories of address and size add 48, giving 0x90.
struct pe32_optional_header {
  uint16_t magic;
  uint8_t major_linker_version;
  uint8_t minor_linker_version;
  uint32_t size_of_code;
  uint32_t size_of_initialized_data;
  uint32_t size_of_uninitialized_data;
  uint32_t address_of_entry_point;
  uint32_t base_of_code;
  uint32_t base_of_data;
  uint32_t image_base;
  uint32_t section_alignment;
  uint32_t file_alignment;
  uint16_t os_version[2];
  uint16_t image_version[2];
  uint16_t subsystem_version[2];
  uint32_t win32_version_value;
  uint32_t size_of_image;
  uint32_t size_of_headers;
  uint32_t check_sum;
  uint16_t subsystem;
  uint16_t dll_characteristics;
  uint32_t stack_and_heap[4];
  uint32_t loader_flags;
  uint32_t number_of_rva_and_sizes;
  uint32_t data_directories[6][2];
};
static_assert(sizeof(pe32_optional_header) == 0x90, "optional header with six directories");
// The offsets on the right are file offsets less 0x58, where this header starts: 0x40 plus the 24
// bytes before it.
static_assert(offsetof(pe32_optional_header, address_of_entry_point) == 0x68 - 0x58, "entry point");
static_assert(offsetof(pe32_optional_header, size_of_image) == 0x90 - 0x58, "size of image");

struct pe_section_header {
  // Padded with NULs; a name of all eight characters has no terminator.
  char name[8];
  uint32_t virtual_size;
  uint32_t virtual_address;
  uint32_t size_of_raw_data;
  uint32_t pointer_to_raw_data;
  uint32_t pointer_to_relocations;
  uint32_t pointer_to_linenumbers;
  uint16_t number_of_relocations;
  uint16_t number_of_linenumbers;
  uint32_t characteristics;
};
static_assert(sizeof(pe_section_header) == 40, "section table entry");

// Equals sizeof(boot_image_header), so the PE signature directly follows that header.
constexpr uint32_t PE_HEADER_OFFSET = 0x40;
// 0x40 + 0x18 + 0x90 = 0xe8. Adding a data directory would move the table by eight bytes.
constexpr uint32_t PE_SECTION_TABLE_OFFSET =
    PE_HEADER_OFFSET + sizeof(pe_coff_file_header) + sizeof(pe32_optional_header);
static_assert(PE_SECTION_TABLE_OFFSET == 0xe8, "section table at 0xe8");
