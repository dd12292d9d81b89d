// The jump into the kernel, and the HYP exit vectors through which a kernel is entered in HYP
// mode: a hypervisor call from supervisor mode arrives at +0x14 (jump_to_kernel), one made in
// HYP mode at +0x08 (HYP MMU off first). Every other slot stops where it is.
#include "asm_macros.h"
#include "cp15.h"

  .section .startup.handoff, "ax", %progbits
  .arm
  .balign 32
  .global hyp_exit_vector_table
  .type hyp_exit_vector_table, %function
hyp_exit_vector_table:
  b .                                 @ +0x00 reset
  b .                                 @ +0x04 undefined instruction
  b hyp_mmu_off_then_jump             @ +0x08 hypervisor call from HYP mode
  b .                                 @ +0x0c prefetch abort
  b .                                 @ +0x10 data abort
  b jump_to_kernel                    @ +0x14 hypervisor call from a lower mode
  b .                                 @ +0x18 IRQ
  b .                                 @ +0x1c FIQ
  .size hyp_exit_vector_table, . - hyp_exit_vector_table

// jump_to_kernel: r4 = kernel_address (CACHES_OFF_BIT clear), r7 = machine_id,
// r8 = loader_data_pointer. Enters the kernel with r0 = 0, r1 = machine_id, r2 = the tree.
local_func jump_to_kernel
  mov r0, #0
  mov r1, r7
  mov r2, r8
  mov pc, r4
endfunc jump_to_kernel

// hyp_mmu_off_then_jump: HYP mode; turns the HYP translation regime and data cache off.
local_func hyp_mmu_off_then_jump
  .arch armv7-a
  read_cp15 r0, HSCTLR
  bic r0, r0, #(HSCTLR_M_BIT | HSCTLR_C_BIT)
  write_cp15 r0, HSCTLR
  isb
  .arch armv5te
  b jump_to_kernel
endfunc hyp_mmu_off_then_jump
