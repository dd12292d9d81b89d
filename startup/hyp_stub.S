// HYP-mode stub: when the image is entered in HYP mode, hyp_stub_setup puts the HYP registers
// into a neutral state and points HVBAR at hyp_stub_vector_table before the start-up code drops
// to supervisor mode. From there a hypervisor call (HVC 0) with a function code in r0 and its
// operand in r1 asks the stub to set HVBAR or to continue somewhere in HYP mode.
#include "include/asm_macros.h"
#include "include/cp15.h"
#include "include/startup_state.h"

#define SCTLR_HYP_STUB_CLEAR (SCTLR_ITD_BIT | SCTLR_SED_BIT)
#define SCTLR_HYP_STUB_CLEAR_WXN (SCTLR_WXN_BIT | SCTLR_UWXN_BIT)

// hyp_stub_setup: installs the stub when the current mode is HYP, else returns at once.
// In: nothing. Out: nothing. Changes only r0, r3, r12 and the flags (outside HYP only r12 and
// the flags): r1, r2, r4 and r9 hold live values at its call sites. Stack: none.
// HYP MMU off at entry; the stub leaves HSCTLR 0.
func hyp_stub_setup, .startup.hyp_stub
  mrs r12, cpsr
  and r12, r12, #PSR_MODE_MASK
  teq r12, #PSR_MODE_HYP
  movne pc, lr
  .arch armv7-a
  .arch_extension virt
  adr r0, hyp_stub_vector_table
  write_cp15 r0, HVBAR
  mov r0, #0
  write_cp15 r0, HCR                    @ no stage 2, no traps, no routing to HYP
  write_cp15 r0, HCPTR                  @ no coprocessor traps
  write_cp15 r0, HSTR                   @ no CP15 traps
  write_cp15 r0, HSCTLR                 @ HYP MMU and caches off, ARM, little-endian
  read_cp15 r0, HDCR
  and r0, r0, #HDCR_HPMN_MASK           @ keep the counters given to lower modes, no traps
  write_cp15 r0, HDCR
  read_cp15 r0, SCTLR
  orr r0, r0, #SCTLR_CP15BEN_BIT
  bic r0, r0, #SCTLR_HYP_STUB_CLEAR
  bic r0, r0, #SCTLR_HYP_STUB_CLEAR_WXN @ writable memory stays executable
  write_cp15 r0, SCTLR
  read_cp15 r0, MIDR
  write_cp15 r0, VPIDR                  @ lower modes see the real identity
  read_cp15 r0, MPIDR
  write_cp15 r0, VMPIDR
  read_cp15 r0, ID_PFR1
  tst r0, #ID_PFR1_GIC_MASK
  beq 1f
  read_cp15 r0, ICC_HSRE
  orr r0, r0, #(ICC_HSRE_SRE_BIT | ICC_HSRE_ENABLE_BIT)
  write_cp15 r0, ICC_HSRE
  isb
  read_cp15 r0, ICC_HSRE
  tst r0, #ICC_HSRE_SRE_BIT
  beq 1f                                @ no system-register interface after all
  mov r0, #0
  write_cp15 r0, ICH_HCR                @ the virtual CPU interface stays off
1:
  mov pc, lr
  .arch armv5te
endfunc hyp_stub_setup

// hyp_stub_hvc_handler: a hypervisor call from a lower mode, in HYP mode.
// In: r0 = function code, r1 = operand. Out: r0 = 0 for HYP_STUB_SET_VECTORS,
// HYP_STUB_BAD_CALL for an unknown code; HYP_STUB_JUMP does not return. Changes only r0 and
// HVBAR (the caller's flags come back with its status word). Stack: none.
func_here hyp_stub_hvc_handler
  .arch armv7-a
  .arch_extension virt
  teq r0, #HYP_STUB_SET_VECTORS
  bne 1f
  write_cp15 r1, HVBAR
  mov r0, #0
  eret
1:
  teq r0, #HYP_STUB_JUMP
  bxeq r1                               @ in HYP mode, ARM or Thumb by bit 0
  ldr r0, hyp_stub_bad_call
  eret
  .arch armv5te
endfunc hyp_stub_hvc_handler

// hyp_request_set_vbar: asks the stub, from supervisor mode, to set HVBAR.
// In: r0 = vector base (32-byte aligned). Out: r0 = the stub's result, ignored by the callers.
// Changes only r0 and r1. Stack: none. From HYP mode the call is taken at slot +0x08 of the
// table HVBAR names instead.
func_here hyp_request_set_vbar
  .arch armv7-a
  .arch_extension virt
  mov r1, r0
  mov r0, #HYP_STUB_SET_VECTORS
  hvc #0
  mov pc, lr
  .arch armv5te
endfunc hyp_request_set_vbar

// hyp_request_jump: asks the stub to continue at an address in HYP mode; does not come back.
// In: r0 = address (bit 0 set for Thumb). Stack: none.
func_here hyp_request_jump
  .arch armv7-a
  .arch_extension virt
  mov r1, r0
  mov r0, #HYP_STUB_JUMP
  hvc #0
  .arch armv5te
endfunc hyp_request_jump

// hyp_stub_vector_table: slot +0x14 takes hypervisor calls from lower modes; any other
// exception taken to HYP mode stops in its slot.
  .balignl 32, 0xe1a00000               @ mov r0, r0: HVBAR needs 32-byte alignment
  .global hyp_stub_vector_table
  .type hyp_stub_vector_table, %object
hyp_stub_vector_table:
  b .                                   @ +0x00 reset
  b .                                   @ +0x04 undefined instruction
  b .                                   @ +0x08 hypervisor call from HYP mode
  b .                                   @ +0x0c prefetch abort
  b .                                   @ +0x10 data abort
  b hyp_stub_hvc_handler                @ +0x14 HYP trap: hypervisor call from below
  b .                                   @ +0x18 IRQ
  b .                                   @ +0x1c FIQ
  .size hyp_stub_vector_table, . - hyp_stub_vector_table

  .global hyp_stub_bad_call
  .type hyp_stub_bad_call, %object
hyp_stub_bad_call:
  .word HYP_STUB_BAD_CALL
  .size hyp_stub_bad_call, 4
