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
  /DISCARD/ : { *(.ARM.attributes) *(.ARM.exidx*) *(.comment) *(.note*) }
  ASSERT(SIZEOF(.text) > 0, "empty test kernel")
}
