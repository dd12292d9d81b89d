/*
 * The boot image: linked at 0, position independent, one file that is its own memory image
 * (file offsets equal addresses). The code order of the start-up sections is fixed: the
 * self-move, the UEFI hand-off clean and the no-move test rely on it.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(boot_image_header)

SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.image.header))
    . = 0x1000;
    image_code_start = .;
    KEEP(*(.startup.entry))
    KEEP(*(.startup.enable))
    KEEP(*(.startup.lookup))
    KEEP(*(.startup.disable))
    KEEP(*(.startup.clean))
    KEEP(*(.startup.handoff))
    KEEP(*(.startup.hyp_stub))
    *(.text .text.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
    image_code_end = .;
    . = ALIGN(4);
    boot_info_table = .;
    KEEP(*(.boot_info_table))
    *(.rodata .rodata.* .gnu.linkonce.r.*)
    kernel_payload_start = .;
    KEEP(*(.kernel_payload))
    kernel_payload_end = .;
    . = ALIGN(0x1000);
    text_end = .;
  }

  .data : {
    global_offset_table_start = .;
    *(.got.plt) *(.igot.plt) *(.got) *(.igot)
    global_offset_table_end = .;
    KEEP(*(.data.got_fixup_offset))
    *(.data .data.*)
    . = ALIGN(512);
    file_data_end = .;
  }

  .bss (NOLOAD) : {
    zero_data_start = .;
    *(.bss .bss.* COMMON)
    zero_data_end = .;
    . = ALIGN(8);
    startup_stack = .;
    . += 0x1000;
    startup_stack_top = .;
    arena = .;
    . += 0x10000;
    arena_limit = .;
  }

  /* Build values of the header and the PE/COFF headers (sizes, offsets: no addresses). */
  image_file_size = ABSOLUTE(file_data_end);
  info_table_offset = ABSOLUTE(boot_info_table);
  size_word_offset = ABSOLUTE(kernel_payload_end - 4);
  pe_text_size = ABSOLUTE(text_end - 0x1000);
  pe_data_start = ABSOLUTE(ADDR(.data));
  pe_data_raw_size = ABSOLUTE(file_data_end - ADDR(.data));
  pe_data_virtual_size = ABSOLUTE(ALIGN(arena_limit, 0x1000) - ADDR(.data));
  pe_size_of_image = ABSOLUTE(ALIGN(arena_limit, 0x1000));
  pe_entry_point = ABSOLUTE(uefi_app_entry);

  ASSERT(image_code_start == 0x1000, "the start-up code must begin at offset 0x1000")
  ASSERT(kernel_payload_end > kernel_payload_start, "the image has no payload")
  ASSERT(SIZEOF(.data) > 0, "empty data section")

  /* Nothing may need running before the code does: no static constructors. */
  .constructors (NOLOAD) : { *(.init_array*) *(.fini_array*) *(.ctors*) *(.dtors*) }
  ASSERT(SIZEOF(.constructors) == 0, "static constructors are not allowed in the image")

  /DISCARD/ : {
    *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.ARM.attributes)
  }
}
