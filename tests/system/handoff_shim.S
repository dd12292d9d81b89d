// The UEFI hand-off shim: stands in for the UEFI front end at its last step, so that the
// image's uefi_handoff_entry can be tested without firmware. QEMU enters this file (with
// -kernel, virt) through its boot protocol: supervisor mode, or HYP mode with
// virtualization=on, MMU and caches off, r2 = the device tree. The image lies elsewhere in RAM.
//
// The shim sets up the processor state of one case and calls the entry with the kernel's run
// address, the tree and the tree's size (the big-endian word at offset 4 of its header):
//   - supervisor mode: IRQ masked, FIQ and asynchronous aborts not (the kernel must find that);
//     with SHIM_MMU_ON, a flat section table (RAM cacheable, the rest device) and MMU, data and
//     instruction caches on.
//   - HYP mode: with SHIM_MMU_ON, a long-descriptor HYP translation (1 GiB blocks: the one
//     holding RAM start normal write-back, the rest device), HYP MMU and caches on, and HSCTLR.TE
//     set, which the entry must clear.
// Registers the entry must not rely on get marker values. Should the entry ever return, the run
// ends at once through semihosting with status SHIM_RETURNED_STATUS.
//
// Position independent, one section, ARMv7 with the virtualisation extensions. The runner
// writes the parameters into the words after SHIM_TAIL_MAGIC at the end of the file.
#include "include/asm_macros.h"
#include "include/cp15.h"
#include "tests/semihosting.h"

#define SHIM_MMU_ON             (1 << 0)    // flags word: turn the current mode's MMU on first
#define SHIM_RETURNED_STATUS    0x6f

#define SHIM_TLBIALLH           p15, 4, c8, c7, 0
#define SHIM_HTCR               p15, 4, c2, c0, 2
#define SHIM_HMAIR0             p15, 4, c10, c2, 0

// Short descriptors: full access, domain 0. RAM: write-back (C, B); the rest strongly ordered
// and never executed.
#define SHIM_SECTION_SIZE       0x100000
#define SHIM_SECTION_NORMAL     (SECTION_AP_FULL | SECTION_C_BIT | SECTION_B_BIT | SECTION_TYPE)
#define SHIM_SECTION_DEVICE     (SECTION_AP_FULL | SECTION_BIT4 | SECTION_TYPE)
#define SHIM_TABLE_SIZE         0x4000
#define SHIM_DACR_CLIENT_ALL    0x55555555
#define SHIM_SCTLR_ON           (SCTLR_M_BIT | SCTLR_C_BIT)  // and SCTLR_I_BIT, a second orr

// Long descriptors, first level with HTCR.T0SZ = 0: four 1 GiB blocks. Attribute index 0 is
// device memory, 1 normal write-back memory (HMAIR0). AP[2:1] = 01, AF set, inner shareable.
#define SHIM_BLOCK_SHIFT        30
#define SHIM_BLOCKS             4
#define SHIM_BLOCK_DEVICE       0x441
#define SHIM_BLOCK_NORMAL       0x745
#define SHIM_HMAIR0_VALUE       0x0000ff00
#define SHIM_HTCR_VALUE         0x80803500  // RES1 bits, T0SZ 0, walks write-back, inner shareable

#define SHIM_MARKER             0x5ca1ab1e

// Shared with tests/system/uefi_handoff_test.py.
#define SHIM_TAIL_MAGIC         0x53484f56  // "OVHS"

  .syntax unified
  .arch armv7-a

// shim_entry: the file's first byte. In: supervisor or HYP mode, MMU off, r2 = device tree.
// Out: never returns. Stack: none.
func shim_entry, .text.shim
  mov r8, r2                          @ r8 = device tree
  ldr r9, shim_flags
  mrs r0, cpsr
  and r0, r0, #PSR_MODE_MASK
  cmp r0, #PSR_MODE_HYP
  beq 1f
  mrs r0, cpsr
  bic r0, r0, #(PSR_A_BIT | PSR_I_BIT | PSR_F_BIT)
  orr r0, r0, #PSR_I_BIT
  msr cpsr_cx, r0                     @ masks that only a kept status word keeps
  tst r9, #SHIM_MMU_ON
  blne svc_mmu_on
  b 2f
1:
  tst r9, #SHIM_MMU_ON
  blne hyp_mmu_on
2:
  ldr r0, kernel_address
  mov r1, r8
  ldr r2, [r8, #4]
  rev r2, r2                          @ r2 = tree size
  ldr r12, handoff_entry
  ldr r3, =SHIM_MARKER
  mov r4, r3
  mov r5, r3
  mov r6, r3
  mov r7, r3                          @ not a machine number: the entry must set its own
  mov r8, r3
  mov r9, r3
  mov r10, r3
  mov r11, r3
  blx r12
  mov r2, #SHIM_RETURNED_STATUS       @ the entry came back
  adr r1, shim_exit_block
  semihosting_exit r1, r2
3:
  b 3b
endfunc shim_entry

// svc_mmu_on: a flat section table at shim_table, then MMU and caches on.
// In: supervisor mode, MMU off. Clobbers r0-r3, r10, r11, flags. Stack: none.
func_here svc_mmu_on
  ldr r0, shim_table
  ldr r1, ram_start
  ldr r2, ram_end                     @ exclusive
  mov r3, #0                          @ r3 = section address
1:
  cmp r3, r1
  ldrlo r10, =SHIM_SECTION_DEVICE
  ldrhs r10, =SHIM_SECTION_NORMAL
  cmp r3, r2
  ldrhs r10, =SHIM_SECTION_DEVICE
  orr r10, r10, r3
  str r10, [r0], #4
  adds r3, r3, #SHIM_SECTION_SIZE
  bne 1b                              @ until the address wraps: 4096 entries
  sub r0, r0, #SHIM_TABLE_SIZE
  mov r11, #0
  write_cp15 r11, TTBCR
  write_cp15 r0, TTBR0
  ldr r10, =SHIM_DACR_CLIENT_ALL
  write_cp15 r10, DACR
  write_cp15 r11, TLBIALL
  write_cp15 r11, ICIALLU
  dsb
  isb
  read_cp15 r10, SCTLR
  orr r10, r10, #SHIM_SCTLR_ON
  orr r10, r10, #SCTLR_I_BIT
  write_cp15 r10, SCTLR
  isb
  mov pc, lr
endfunc svc_mmu_on

// hyp_mmu_on: a first-level block table at shim_table (32-byte aligned), then the HYP MMU and
// caches on, exceptions to HYP mode in Thumb state. In: HYP mode, HYP MMU off.
// Clobbers r0-r3, r10, r11, flags. Stack: none.
func_here hyp_mmu_on
  ldr r0, shim_table
  ldr r1, ram_start
  mov r1, r1, lsr #SHIM_BLOCK_SHIFT   @ r1 = the RAM block's index
  mov r3, #0                          @ r3 = block index
  mov r11, #0
1:
  cmp r3, r1
  ldreq r10, =SHIM_BLOCK_NORMAL
  ldrne r10, =SHIM_BLOCK_DEVICE
  orr r10, r10, r3, lsl #SHIM_BLOCK_SHIFT
  str r10, [r0], #4
  str r11, [r0], #4                   @ upper half: output address above 4 GiB, XN: none
  add r3, r3, #1
  cmp r3, #SHIM_BLOCKS
  blo 1b
  sub r0, r0, #(SHIM_BLOCKS * 8)
  ldr r10, =SHIM_HMAIR0_VALUE
  write_cp15 r10, SHIM_HMAIR0
  ldr r10, =SHIM_HTCR_VALUE
  write_cp15 r10, SHIM_HTCR
  mcrr p15, 4, r0, r11, c2            @ HTTBR
  isb
  write_cp15 r11, SHIM_TLBIALLH
  write_cp15 r11, ICIALLU
  dsb
  isb
  read_cp15 r10, HSCTLR
  orr r10, r10, #SHIM_SCTLR_ON
  orr r10, r10, #SCTLR_I_BIT
  orr r10, r10, #HSCTLR_TE_BIT
  write_cp15 r10, HSCTLR
  isb
  mov pc, lr
endfunc hyp_mmu_on

  .ltorg

  .balign 8
shim_exit_block:
  .word 0, 0                          @ reason, status

// Written by the runner, in this order after the magic word.
  .word SHIM_TAIL_MAGIC
handoff_entry:
  .word 0                             @ run-time address of the image's uefi_handoff_entry
kernel_address:
  .word 0
shim_flags:
  .word 0
shim_table:
  .word 0                             @ where the translation table goes (SHIM_MMU_ON)
ram_start:
  .word 0
ram_end:
  .word 0
