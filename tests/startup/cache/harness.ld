/*
 * The cache harness: linked at 0 and position independent like the image. The harness's own
 * code comes first, then the start-up sections under test in the image's order; the symbols
 * image_code_start and image_code_end bound the code as in the image.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(harness_entry)

SECTIONS
{
  . = 0;
  .text : {
    image_code_start = .;
    KEEP(*(.harness.entry))
    *(.text .text.*)
    KEEP(*(.startup.enable))
    KEEP(*(.startup.lookup))
    KEEP(*(.startup.disable))
    KEEP(*(.startup.clean))
    KEEP(*(.startup.hyp_stub))
    KEEP(*(.harness.vectors))
    image_code_end = .;
    *(.rodata .rodata.*)
  }
  .data : {
    *(.data .data.*)
    harness_got_start = .;
    *(.got .got.plt .igot.plt)
    harness_got_end = .;
    . = ALIGN(4);
    harness_file_end = .;
  }
  .bss (NOLOAD) : {
    harness_zero_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    harness_zero_end = .;
    . = ALIGN(16);
    . += 0x4000;
    harness_stack_top = .;
  }
  ASSERT(harness_got_end == harness_got_start, "the harness must not need a global offset table")
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.init_array*) *(.fini_array*) }
}
