// Layout shared by the test kernel's code and its build: the header words and the scratch
// area past the end of the image.
#pragma once

// Header: word 0 branches over the rest; the build patches `image_size` after padding.
#define TK_KERNEL_MAGIC             0x4b54564f  // "OVTK"
#define TK_KERNEL_MAGIC_OFFSET      0x04
#define TK_KERNEL_IMAGE_SIZE_OFFSET 0x08
#define TK_KERNEL_EXTRA_SIZE_OFFSET 0x0c

// The scratch area starts at the image end rounded up to TK_STATE_ALIGN.
#define TK_STATE_ALIGN 64

// State record: stored by one stmia of r0-r10 and r12, so its first words follow register order.
#define TK_ST_R0         0x00
#define TK_ST_R1         0x04
#define TK_ST_R2         0x08
#define TK_ST_CPSR       0x0c
#define TK_ST_ENTRY      0x10
#define TK_ST_SCTLR      0x14
#define TK_ST_HSCTLR     0x18
#define TK_ST_HVBAR      0x1c
#define TK_ST_MIDR       0x20
#define TK_ST_CNTVCT     0x24  // low word; high word at +4
#define TK_ST_FLAGS      0x2c
#define TK_ST_CRC        0x30
#define TK_ST_SIZE       0x34
#define TK_ST_TTBR0      0x38
#define TK_ST_DACR       0x3c
#define TK_ST_EXIT_BLOCK 0x40  // two words: reason, status
#define TK_ST_UART       0x48  // the PL011 the report goes to, 0 for semihosting
#define TK_ST_WAIT       0x4c  // nonzero: wait for a key before the exit
#define TK_STATE_SIZE    0x50

// TK_ST_FLAGS bits: which optional registers the processor had.
#define TK_HAVE_HYP_REGS 1
#define TK_HAVE_CNTVCT   2
#define TK_HAVE_MMU_REGS 4

#define TK_CRC_TABLE          0x100  // 256 words
#define TK_STACK_BOTTOM       0x500
#define TK_STACK_TOP          0x1500
#define TK_REPORT_BUFFER      0x1500
#define TK_REPORT_BUFFER_SIZE 0x10000  // worst case: 4096 one-entry runs of the table dump
#define TK_KERNEL_EXTRA_SIZE  (TK_STATE_ALIGN - 1 + TK_REPORT_BUFFER + TK_REPORT_BUFFER_SIZE)

#ifndef __ASSEMBLER__
#include <stdint.h>

// The device-tree part of the report (tree_report.cpp), written straight to the PL011 at `uart`;
// crc_table is the kernel's 256-entry CRC-32 table. Returns nonzero when /chosen "bootargs" asks
// the kernel to wait for a key before it ends the run.
extern "C" uint32_t tk_report_tree(uint32_t uart, uint32_t tree_address, const uint32_t* crc_table);

// Waits until a byte arrives on the PL011 at `uart` and takes it.
extern "C" void tk_wait_for_key(uint32_t uart);
#endif
