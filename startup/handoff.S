// The jump into the kernel, and the HYP exit vectors through which a kernel is entered in HYP
// mode: a hypervisor call from supervisor mode arrives at +0x14 (jump_to_kernel), one made in
// HYP mode at +0x08 (HYP MMU off first). Every other slot stops where it is. Then the UEFI
// front end's way into the start-up code, which joins the spine at fixup_unpack_and_hand_off.
#include "include/asm_macros.h"
#include "include/cp15.h"
#include "include/startup_state.h"
#include "startup/leave_hyp.h"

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

// caches_off_then_enter_kernel: the spine's end, once the kernel is unpacked and cleaned.
// Switches MMU and data cache off and enters the kernel, from HYP mode through the exit vectors
// when boot_mode says HYP. Everything that runs from here on (this code, the disable request and
// its routines, the exit vectors, the HYP stub's vector request and handler) lies in the range
// that uefi_handoff_entry cleans first, so that none of it is fetched stale from memory once the
// firmware's caches are off; the linker script checks this.
// In: r4 = kernel_address (CACHES_OFF_BIT clear), r7 = machine_id, r8 = loader_data_pointer,
// boot_mode in the SPSR. Out: never returns. Clobbers everything else. Stack: none.
func_here caches_off_then_enter_kernel
  bl caches_disable
  mrs r0, spsr
  and r0, r0, #PSR_MODE_MASK
  cmp r0, #PSR_MODE_HYP
  bne jump_to_kernel
  adr r0, hyp_exit_vector_table
  bl hyp_request_set_vbar
  .arch armv7-a
  .arch_extension virt
  hvc #0                              @ arrives in HYP mode at jump_to_kernel
  .arch armv5te
endfunc caches_off_then_enter_kernel

// jump_to_kernel: r4 = kernel_address (CACHES_OFF_BIT clear), r7 = machine_id,
// r8 = loader_data_pointer. Enters the kernel with r0 = 0, r1 = machine_id, r2 = the tree.
func_here jump_to_kernel
  mov r0, #0
  mov r1, r7
  mov r2, r8
  mov pc, r4
endfunc jump_to_kernel

// hyp_mmu_off_then_jump: HYP mode; turns the HYP translation regime and data cache off.
func_here hyp_mmu_off_then_jump
  .arch armv7-a
  read_cp15 r0, HSCTLR
  bic r0, r0, #(HSCTLR_M_BIT | HSCTLR_C_BIT)
  write_cp15 r0, HSCTLR
  isb
  .arch armv5te
  b jump_to_kernel
endfunc hyp_mmu_off_then_jump

// uefi_handoff_entry(kernel_address, device_tree, tree_size): declared for C++, never returning,
// in include/uefi_handoff.h.
// Called by the UEFI front end once boot services are left, in supervisor or HYP mode, MMU and
// caches as the firmware left them. Brings the processor into the state the spine's second half
// expects and continues at fixup_unpack_and_hand_off; the image runs where it was loaded.
// In: r0 = kernel_address (bit 0 clear), r1 = device tree, r2 = its size in bytes.
// Out: never returns; joins with r4 = kernel_address (CACHES_OFF_BIT set when the image's own
// cache enable is wanted), r7 = MACHINE_ID_NONE, r8 = the tree, boot_mode in the current SPSR,
// sp = top of startup_stack. r5 keeps the tree size across the requests. Stack: none until the
// join.
//   SVC, MMU off:      CACHES_OFF_BIT set; the spine turns on its own section table.
//   SVC, MMU on:       the firmware's translation and caches serve until caches_disable.
//   HYP, HYP MMU off:  the HYP stub goes in, then supervisor mode; boot_mode says HYP.
//   HYP, HYP MMU on:   stays in HYP under the firmware's translation; HVBAR = the exit vectors,
//                      so the spine's hypervisor call for the hand-off lands at +0x08.
func_here uefi_handoff_entry
  mov r4, r0                          @ r4 = kernel_address
  mov r8, r1                          @ r8 = loader_data_pointer
  mov r5, r2                          @ r5 = tree size
  ldr r0, handoff_clean_start
.Lhandoff_clean_start_base:
  add r0, pc, r0                      @ from cpu_ops_lookup to the end of the HYP stub: the
  ldr r1, handoff_clean_end           @ table, the disable and clean requests, the spine's end,
.Lhandoff_clean_end_base:             @ the exit vectors, this code and the stub
  add r1, pc, r1
  bl caches_clean_range               @ CACHES_OFF_BIT is clear: the data cache is cleaned
  mrs r0, cpsr
  msr spsr_cxsf, r0                   @ boot_mode
  and r0, r0, #PSR_MODE_MASK
  cmp r0, #PSR_MODE_HYP
  bne .Lhandoff_not_hyp
  .arch armv7-a
  .arch_extension virt
  read_cp15 r0, HSCTLR
  tst r0, #HSCTLR_M_BIT
  beq .Lhandoff_hyp_mmu_off
  bic r0, r0, #HSCTLR_TE_BIT          @ exceptions to HYP mode in ARM state: the exit vectors
  write_cp15 r0, HSCTLR
  adr r0, hyp_exit_vector_table
  write_cp15 r0, HVBAR
  isb
  b .Lhandoff_clean_tree
.Lhandoff_hyp_mmu_off:
  .arch armv5te
  bl hyp_stub_setup                   @ keeps r4, r5 and r8
  svc_status_word r0
  leave_hyp_for_svc r0, r1, .Lhandoff_in_svc
.Lhandoff_in_svc:
  mov r0, #PSR_MODE_HYP
  msr spsr_cxsf, r0                   @ boot_mode: HYP, every other bit 0
  orr r4, r4, #CACHES_OFF_BIT
  b .Lhandoff_clean_tree
.Lhandoff_not_hyp:
  read_cp15 r0, SCTLR
  tst r0, #SCTLR_M_BIT
  orreq r4, r4, #CACHES_OFF_BIT       @ MMU off: the spine turns its own on
.Lhandoff_clean_tree:
  mov r0, r8
  add r1, r8, r5
  bl caches_clean_range               @ the whole tree, while the caches that hold it are on
  ldr r0, handoff_stack_top
.Lhandoff_stack_top_base:
  add sp, pc, r0
  mov r7, #MACHINE_ID_NONE            @ r7 = machine_id: none on this road
  b fixup_unpack_and_hand_off
handoff_stack_top:
  .word startup_stack_top - (.Lhandoff_stack_top_base + 8)
handoff_clean_start:
  .word cpu_ops_lookup - (.Lhandoff_clean_start_base + 8)
handoff_clean_end:
  .word handoff_clean_end_address - (.Lhandoff_clean_end_base + 8)
endfunc uefi_handoff_entry
