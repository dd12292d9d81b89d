// Published for boot loaders; nothing in the image reads it (the code has these built in).
#include "include/asm_macros.h"
#include "include/startup_state.h"

  .section .boot_info_table, "a", %progbits
  .balign 4
  .word 6                             @ entry_words: words before the terminator
  .word 0x5a534c4b                    @ tag
  .word size_word_offset              @ offset of decompressed_size_word
  .word kernel_extra_size             @ kernel's zero-initialised bytes after its image
  .word KERNEL_RAM_OFFSET             @ kernel_ram_offset
  .word ARENA_SIZE                    @ arena_size
  .word 0                             @ terminator
