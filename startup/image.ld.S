/*
 * The boot image: linked at 0, position independent, one file that is its own memory image
 * (file offsets equal addresses). The code order of the start-up sections is fixed: the
 * self-move, the UEFI hand-off clean and the no-move test rely on it. Run through the C
 * preprocessor for the geometry of include/image_layout.h.
 */
#include "include/image_layout.h"

OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(boot_image_header)

SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.image.header))
    . = IMAGE_CODE_OFFSET;
    image_code_start = .;
    /* Gaps in the start-up code are ARM no-ops: the fill is written most significant byte
       first, so these are the little-endian bytes of mov r0, r0 (0xe1a00000). */
    FILL(0x0000a0e1);
    KEEP(*(.startup.entry))
    /* After the spine, each part starts on a 32-byte boundary (a cache line of every
       processor served): the hand-off's exit vectors need it, the others keep their places. */
    . = ALIGN(32);
    KEEP(*(.startup.enable))
    . = ALIGN(32);
    KEEP(*(.startup.lookup))
    . = ALIGN(32);
    KEEP(*(.startup.disable))
    . = ALIGN(32);
    KEEP(*(.startup.clean))
    . = ALIGN(32);
    KEEP(*(.startup.handoff))
    . = ALIGN(32);
    KEEP(*(.startup.hyp_stub))
    handoff_clean_end_address = .;
    FILL(0);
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
    decompressed_size_word = kernel_payload_end - 4;
    . = ALIGN(IMAGE_SECTION_ALIGN);
    text_end = .;
  }

  .data : {
    global_offset_table_start = .;
    *(.got.plt) *(.igot.plt) *(.got) *(.igot)
    global_offset_table_end = .;
    KEEP(*(.data.got_fixup_offset))
    *(.data .data.*)
    . = ALIGN(IMAGE_FILE_ALIGN);
    file_data_end = .;
  }

  .bss (NOLOAD) : {
    zero_data_start = .;
    *(.bss .bss.* COMMON)
    zero_data_end = .;
    . = ALIGN(8);
    startup_stack = .;
    . += STARTUP_STACK_SIZE;
    startup_stack_top = .;
    arena = .;
    . += ARENA_SIZE;
    arena_limit = .;
  }

  /* Build values of the header and the PE/COFF headers (sizes, offsets: no addresses). */
  image_file_size = ABSOLUTE(file_data_end);
  info_table_offset = ABSOLUTE(boot_info_table);
  size_word_offset = ABSOLUTE(kernel_payload_end - 4);
  pe_text_size = ABSOLUTE(text_end - IMAGE_CODE_OFFSET);
  pe_data_start = ABSOLUTE(ADDR(.data));
  pe_data_raw_size = ABSOLUTE(file_data_end - ADDR(.data));
  pe_data_virtual_size = ABSOLUTE(ALIGN(arena_limit, IMAGE_SECTION_ALIGN) - ADDR(.data));
  pe_size_of_image = ABSOLUTE(ALIGN(arena_limit, IMAGE_SECTION_ALIGN));
  pe_entry_point = ABSOLUTE(uefi_pe_entry);

  ASSERT(image_code_start == IMAGE_CODE_OFFSET, "the header pages overrun the start-up code")
  ASSERT(kernel_payload_end > kernel_payload_start, "the image has no payload")
  ASSERT(SIZEOF(.data) > 0, "empty data section")

  /* Code that runs once the caches are off must lie in the range that uefi_handoff_entry
     cleans while the firmware's caches are still on, from cpu_ops_lookup to the HYP stub's
     end: with the firmware's caches on, code outside it could be fetched stale. */
#define CLEANED_FOR_HANDOFF(symbol) (symbol >= cpu_ops_lookup && symbol < handoff_clean_end_address)
  ASSERT(CLEANED_FOR_HANDOFF(caches_off_then_enter_kernel) && CLEANED_FOR_HANDOFF(caches_disable)
         && CLEANED_FOR_HANDOFF(hyp_exit_vector_table) && CLEANED_FOR_HANDOFF(jump_to_kernel)
         && CLEANED_FOR_HANDOFF(hyp_mmu_off_then_jump)
         && CLEANED_FOR_HANDOFF(hyp_request_set_vbar)
         && CLEANED_FOR_HANDOFF(hyp_stub_hvc_handler)
         && CLEANED_FOR_HANDOFF(hyp_stub_vector_table),
         "code run with the caches off lies outside the range uefi_handoff_entry cleans")

  /* Nothing may need running before the code does: no static constructors. */
  .constructors (NOLOAD) : { *(.init_array*) *(.fini_array*) *(.ctors*) *(.dtors*) }
  ASSERT(SIZEOF(.constructors) == 0, "static constructors are not allowed in the image")

  /DISCARD/ : {
    *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.ARM.attributes)
  }
}
