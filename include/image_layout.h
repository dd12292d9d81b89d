// The boot image's geometry: the one place that the linker script (startup/image.ld.S, run
// through the preprocessor), the start-up assembly, C++ and the tests take it from. Plain
// #defines without casts or suffixes, because the linker script reads them too.
#pragma once

// The boot-image header and the PE/COFF headers fill the first page; the start-up code follows.
#define IMAGE_CODE_OFFSET 0x1000
// PE/COFF section and file alignment: the sections start on a page, the file ends on 512 bytes.
#define IMAGE_SECTION_ALIGN 0x1000
#define IMAGE_FILE_ALIGN    0x200

// Above the zero-initialised data: the start-up stack, then the decompressor's arena.
#define STARTUP_STACK_SIZE 0x1000
#define ARENA_SIZE         0x10000

// Kernel run address minus RAM start, and the room for the section table below the kernel.
#define KERNEL_RAM_OFFSET  0x8000
#define SECTION_TABLE_SIZE 0x4000

// A kernel run address above the running code but below the end of the zero-initialised data
// plus this bound waits for the self-move before the caches go on (1 MiB + 16 KiB less 8 bytes).
#define EARLY_CACHE_BOUND 0x103ff8

// image_layout_words (startup/entry.S), by byte offset. Words up to LAYOUT_ADDRESS_WORDS are
// link-time addresses, which the global offset table fix-up's load offset applies to; the
// words from there on are distances from a run-time address.
#define LAYOUT_SELF              0  // its own link-time address
#define LAYOUT_ZERO_START        4  // zero-initialised data
#define LAYOUT_ZERO_END          8
#define LAYOUT_GOT_START         12  // global offset table
#define LAYOUT_GOT_END           16
#define LAYOUT_STACK_TOP         20  // from this word
#define LAYOUT_DATA_END          24  // end of the file data, from this word
#define LAYOUT_EARLY_CACHE_BOUND 28  // from the instruction that adds it
#define LAYOUT_SIZE_WORD         32  // decompressed_size_word, from this word
#define LAYOUT_WORDS             9
#define LAYOUT_ADDRESS_WORDS     5
