// The first 4 KiB of the image: the boot-image header, which runs as ARM code from offset 0 and
// also opens a DOS/PE file, then the PE/COFF headers. Every size and offset marked as a build
// value comes from startup/image.ld.S.
#include "include/asm_macros.h"
#include "include/image_layout.h"

  .section .image.header, "ax", %progbits
  .arm
  .global boot_image_header
  .type boot_image_header, %object
boot_image_header:
  .word 0xe2255a4d                    @ "MZ"; as code: eor r5, r5, #0x4d000
  .word 0xe2255a4d                    @ the same again: r5 unchanged
  .rept 6
  .word 0xe1a00000                    @ mov r0, r0
  .endr
  b image_entry                       @ offset 0x20: to the start-up code
  .word 0x016f2818                    @ magic
  .word 0                             @ start_address: runs anywhere
  .word image_file_size               @ end_address
  .word 0x04030201                    @ endian_marker
  .word 0x45454545                    @ table_marker
  .word info_table_offset
  .word pe_header - boot_image_header @ pe_header_offset (DOS e_lfanew)
  .size boot_image_header, . - boot_image_header

pe_header:
  .ascii "PE\0\0"
  .hword 0x01c2                       @ Machine: 32-bit ARM, ARM and Thumb
  .hword 2                            @ NumberOfSections
  .word 0, 0, 0                       @ TimeDateStamp, PointerToSymbolTable, NumberOfSymbols
  .hword optional_header_end - optional_header
  .hword 0x0306                       @ executable, no line numbers, 32-bit, no debug data

optional_header:
  .hword 0x010b                       @ PE32
  .byte 2, 0x14                       @ linker version
  .word pe_text_size                  @ SizeOfCode
  .word pe_data_virtual_size          @ SizeOfInitializedData
  .word 0                             @ SizeOfUninitializedData
  .word pe_entry_point                @ AddressOfEntryPoint
  .word IMAGE_CODE_OFFSET             @ BaseOfCode
  .word pe_data_start                 @ BaseOfData
  .word 0                             @ ImageBase
  .word IMAGE_SECTION_ALIGN           @ SectionAlignment
  .word IMAGE_FILE_ALIGN              @ FileAlignment
  .hword 0, 0                         @ operating system version
  .hword 3, 0                         @ image version
  .hword 0, 0                         @ subsystem version
  .word 0                             @ Win32VersionValue
  .word pe_size_of_image              @ SizeOfImage
  .word IMAGE_CODE_OFFSET             @ SizeOfHeaders
  .word 0                             @ CheckSum
  .hword 10                           @ Subsystem: EFI application
  .hword 0                            @ DllCharacteristics
  .word 0, 0, 0, 0                    @ stack and heap reserve and commit
  .word 0                             @ LoaderFlags
  .word 6                             @ NumberOfRvaAndSizes
  .fill 6 * 2, 4, 0                   @ export, import, resource, exception, certificate, relocation
optional_header_end:

section_table:
  .ascii ".text\0\0\0"
  .word pe_text_size, IMAGE_CODE_OFFSET @ VirtualSize, VirtualAddress
  .word pe_text_size, IMAGE_CODE_OFFSET @ SizeOfRawData, PointerToRawData
  .word 0, 0                          @ PointerToRelocations, PointerToLinenumbers
  .hword 0, 0                         @ NumberOfRelocations, NumberOfLinenumbers
  .word 0x60000020                    @ code, execute, read
  .ascii ".data\0\0\0"
  .word pe_data_virtual_size, pe_data_start
  .word pe_data_raw_size, pe_data_start
  .word 0, 0
  .hword 0, 0
  .word 0xc0000040                    @ initialised data, read, write
  .word 0xe320f000, 0xe320f000        @ two no-ops (nop hint)
