/* The test kernel: linked at 0, one section, entered at its first byte. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(kernel_entry)

SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.text.entry))
    *(.text .text.* .rodata .rodata.*)
  }
  /* The kernel never writes its own image: no writable data may exist at all. */
  .writable : { *(.data .data.* .bss .bss.* COMMON .got .got.*) }
  /DISCARD/ : { *(.ARM.attributes) *(.ARM.exidx*) *(.comment) *(.note*) }
  ASSERT(SIZEOF(.text) > 0, "empty test kernel")
  ASSERT(SIZEOF(.writable) == 0, "the test kernel has writable data")
}
