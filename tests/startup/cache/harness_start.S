// Bare-metal start and helpers of the cache harness. The harness is position independent: it
// is loaded wherever the board puts a raw kernel, copies itself so that the enable code starts
// exactly on a 1 MiB boundary (image code then lies on both sides of it), clears its zero data
// and runs harness_main in the mode it was entered in (supervisor, or HYP).
#include "include/asm_macros.h"
#include "include/cp15.h"
#include "tests/startup/cache/harness.h"
#include "tests/semihosting.h"


  .section .harness.entry, "ax", %progbits
  .arm
  .global harness_entry
harness_entry:
  adr r4, harness_entry                  @ r4 = where we were loaded
  mov r5, r4, lsr #20
  mov r5, r5, lsl #20
  add r5, r5, #HARNESS_SPLIT_OFFSET
  ldr r0, .Lsplit_offset
  sub r5, r5, r0                        @ r5 = where the copy goes
  cmp r4, r5
  beq .Lrelocated_entry
  ldr r6, .Lfile_size
  mov r0, r4
  mov r1, r5
  add r2, r4, r6
1:
  ldr r3, [r0], #4
  str r3, [r1], #4
  cmp r0, r2
  blo 1b
  ldr r0, .Lrelocated_offset
  add pc, r5, r0
.Lrelocated_entry:
  adr sp, harness_stack_top_word
  ldr r0, [sp]
  add sp, sp, r0                        @ sp = stack top
  adr r0, harness_zero_start_word
  ldr r1, [r0]
  add r1, r1, r0
  adr r0, harness_zero_end_word
  ldr r2, [r0]
  add r2, r2, r0
  mov r0, #0
2:
  cmp r1, r2
  strlo r0, [r1], #4
  blo 2b
  mov r0, r4, lsr #20
  mov r0, r0, lsl #20                   @ RAM start: the boards load a kernel 64 KiB above it
  bl harness_main
  // fall into harness_exit with the status in r0
  .global harness_exit
harness_exit:
  mov r2, r0
  adr r1, .Lexit_block
  semihosting_exit r1, r2
  b .
  .ltorg
.Lexit_block:
  .word 0, 0
.Lsplit_offset:
  .word caches_enable - harness_entry
.Lfile_size:
  .word harness_file_end - harness_entry
.Lrelocated_offset:
  .word .Lrelocated_entry - harness_entry
harness_stack_top_word:
  .word harness_stack_top - harness_stack_top_word
harness_zero_start_word:
  .word harness_zero_start - harness_zero_start_word
harness_zero_end_word:
  .word harness_zero_end - harness_zero_end_word

// semihost(op, arg): one semihosting call, result in r0.
func semihost
  svc SEMIHOSTING_SVC
  mov pc, lr
endfunc semihost

// call_with_registers(routine, frame): calls routine with r0-r12 and the SPSR taken from frame
// and stores what it left in r0-r12, sp, the SPSR and the CPSR, and how many of the words
// below sp it changed. Keeps its own state in words beside the code: the routine may have
// clobbered everything.
func call_with_registers
  stmfd sp!, {r4-r11, lr}
  str r0, .Lcall_routine
  str r1, .Lcall_frame
  str sp, .Lcall_sp
  ldr r2, [r1, #FRAME_SPSR_IN]
  msr spsr_cxsf, r2
  mrs r2, spsr
  str r2, [r1, #FRAME_SPSR_SEEN]
  str sp, [r1, #FRAME_SP_BEFORE]
  ldr r2, =STACK_MARK
  sub r3, sp, #(STACK_MARK_WORDS * 4)
1:
  str r2, [r3], #4
  cmp r3, sp
  blo 1b
  ldmia r1, {r0-r12}
  mov lr, pc
  ldr pc, .Lcall_routine
  str r12, .Lcall_r12
  ldr r12, .Lcall_frame
  add r12, r12, #FRAME_OUT
  stmia r12, {r0-r11}
  ldr r12, .Lcall_frame
  ldr r0, .Lcall_r12
  str r0, [r12, #(FRAME_OUT + 48)]
  str sp, [r12, #FRAME_SP_AFTER]
  mrs r0, spsr
  str r0, [r12, #FRAME_SPSR_OUT]
  mrs r0, cpsr
  str r0, [r12, #FRAME_CPSR_OUT]
  ldr sp, .Lcall_sp
  ldr r2, =STACK_MARK
  sub r3, sp, #(STACK_MARK_WORDS * 4)
  mov r0, #0
2:
  ldr r1, [r3], #4
  cmp r1, r2
  addne r0, r0, #1
  cmp r3, sp
  blo 2b
  str r0, [r12, #FRAME_STACK_HITS]
  ldmfd sp!, {r4-r11, pc}
.Lcall_routine: .word 0
.Lcall_frame:   .word 0
.Lcall_sp:      .word 0
.Lcall_r12:     .word 0
  .ltorg
endfunc call_with_registers

// Readers and writers of single registers: uint32_t read_NAME(), void write_NAME(value).
.macro reader name, cp, opc1, crn, crm, opc2
func read_\name
  mrc \cp, \opc1, r0, \crn, \crm, \opc2
  mov pc, lr
endfunc read_\name
.endm
.macro writer name, cp, opc1, crn, crm, opc2
func write_\name
  mcr \cp, \opc1, r0, \crn, \crm, \opc2
  mov pc, lr
endfunc write_\name
.endm

  reader midr, MIDR
  reader ctr, CTR
  reader mpidr, MPIDR
  reader id_pfr1, ID_PFR1
  reader id_mmfr0, ID_MMFR0
  reader id_isar4, ID_ISAR4
  reader sctlr, SCTLR
  writer sctlr, SCTLR
  reader ttbr0, TTBR0
  reader ttbcr, TTBCR
  reader dacr, DACR
  reader mpu_region7_data, MPU_REGION7_DATA
  reader mpu_region7_insn, MPU_REGION7_INSN
  reader mpu_dcacheable, MPU_DCACHEABLE
  reader mpu_icacheable, MPU_ICACHEABLE
  reader mpu_bufferable, MPU_BUFFERABLE
  reader mpu_data_ap, MPU_DATA_AP
  reader mpu_insn_ap, MPU_INSN_AP
  reader hvbar, HVBAR
  writer hvbar, HVBAR
  reader hcr, HCR
  reader hcptr, HCPTR
  reader hstr, HSTR
  reader hsctlr, HSCTLR
  reader hdcr, HDCR
  writer hdcr, HDCR
  writer hcr, HCR
  writer hcptr, HCPTR
  writer hstr, HSTR
  writer vpidr, VPIDR
  writer vmpidr, VMPIDR
  reader vpidr, VPIDR
  reader vmpidr, VMPIDR
  reader icc_hsre, ICC_HSRE
  reader ich_hcr, ICH_HCR

func read_cpsr
  mrs r0, cpsr
  mov pc, lr
endfunc read_cpsr

// Exceptions in supervisor mode end the run with status 100 + vector number after a message.
// install_vectors(ram_start, has_vbar): VBAR where the processor has it, else address 0 (the
// boards without VBAR have RAM there).
func install_vectors
  ldr r2, .Lvectors_offset
.Lvectors_base:
  add r2, pc, r2                        @ r2 = harness_vectors
  cmp r1, #0
  beq 1f
  mcr p15, 0, r2, c12, c0, 0            @ VBAR
  mov pc, lr
1:
  cmp r0, #0
  movne pc, lr                          @ no RAM at 0: no vectors
  adr r3, harness_vectors_low
  mov r1, #0
2:
  ldr r12, [r3], #4                     @ ldr pc, [pc, #0x18]
  str r12, [r1], #4
  cmp r1, #0x20
  blo 2b
3:
  str r2, [r1], #4                      @ absolute address of the slot's handler
  add r2, r2, #4
  cmp r1, #0x40
  blo 3b
  mov pc, lr
.Lvectors_offset:
  .word harness_vectors - (.Lvectors_base + 8)
harness_vectors_low:
  .rept 8
  ldr pc, [pc, #0x18]
  .endr
endfunc install_vectors

// The vectors and their handler lie above the 1 MiB boundary, next to the code under test, so
// that a fault still reports when the code below the boundary has become execute-never. The
// handler prints the vector and the return address and ends the run with 100 + vector.
  .section .harness.vectors, "ax", %progbits
  .balign 32
harness_vectors:
  .irp vector, 0, 1, 2, 3, 4, 5, 6, 7
  b harness_vector_\vector
  .endr
  .irp vector, 0, 1, 2, 3, 4, 5, 6, 7
harness_vector_\vector:
  mov r4, #\vector
  b harness_fault
  .endr
harness_fault:
  mov r5, lr
  adr r6, .Lfault_text
  add r0, r4, #'0'
  strb r0, [r6, #.Lfault_vector - .Lfault_text]
  add r7, r6, #(.Lfault_lr - .Lfault_text)
  mov r8, #8
1:
  mov r0, r5, lsr #28
  cmp r0, #10
  addlo r0, r0, #'0'
  addhs r0, r0, #('a' - 10)
  strb r0, [r7], #1
  mov r5, r5, lsl #4
  subs r8, r8, #1
  bne 1b
  mov r0, #SEMIHOSTING_SYS_WRITE0
  mov r1, r6
  svc SEMIHOSTING_SVC
  add r2, r4, #100
  adr r1, .Lfault_exit_block
  semihosting_exit r1, r2
  b .
  .ltorg
.Lfault_exit_block:
  .word 0, 0
.Lfault_text:
  .ascii "FAIL exception, vector "
.Lfault_vector:
  .ascii "? lr "
.Lfault_lr:
  .asciz "????????\n"
  .balign 4

// The HYP side of the harness.
  .arch armv7-a
  .arch_extension virt

// drop_to_svc: from HYP mode to supervisor mode with the same stack and return address, IRQ,
// FIQ and asynchronous aborts masked.
func drop_to_svc
  mov r1, lr
  mov r2, sp
  mrs r0, cpsr
  bic r0, r0, #PSR_MODE_MASK
  orr r0, r0, #(PSR_MODE_SVC | PSR_I_BIT | PSR_F_BIT)
  orr r0, r0, #PSR_A_BIT
  msr spsr_cxsf, r0
  adr r0, 1f
  msr elr_hyp, r0
  eret
1:
  mov sp, r2
  mov pc, r1
endfunc drop_to_svc

// hvc_call_routine: a hypervisor call with the registers as they are (for call_with_registers).
func hvc_call_routine
  hvc #0
  mov pc, lr
endfunc hvc_call_routine

// harness_hyp_vectors: a second HYP vector table. A hypervisor call from below answers with
// r0 = 0x600dca11 and r1 = HVBAR as it found it, and puts the stub's table back into HVBAR.
  .section .text.harness_hyp_vectors, "ax", %progbits
  .balign 32
  .global harness_hyp_vectors
harness_hyp_vectors:
  .rept 5
  b .
  .endr
  b 1f                                  @ +0x14: hypervisor call from below
  b .
  b .
1:
  mrc p15, 4, r1, c12, c0, 0            @ HVBAR as found
  ldr r0, 3f
2:
  add r0, pc, r0                        @ r0 = hyp_stub_vector_table
  mcr p15, 4, r0, c12, c0, 0
  ldr r0, 4f
  eret
3:
  .word hyp_stub_vector_table - (2b + 8)
4:
  .word 0x600dca11

// hyp_jump_and_back(thumb, mode_seen, marker): through hyp_request_jump to a landing in HYP
// mode, which records the status word and returns to supervisor mode right after the call.
func hyp_jump_and_back
  stmfd sp!, {r4-r11, lr}
  mov r4, r1
  mov r5, r2
  adr r3, 1f                            @ r3 = where the landing returns to
  cmp r0, #0
  adreq r0, hyp_landing_arm
  adrne r0, hyp_landing_thumb
  orrne r0, r0, #1
  mov r12, #0
  bl hyp_request_jump
  b .                                   @ not reached
1:
  str r2, [r4]
  str r12, [r5]
  ldmfd sp!, {r4-r11, pc}
hyp_landing_arm:
  mrs r2, cpsr
  mov r12, #0xa0
  msr elr_hyp, r3                       @ back after the call, to the mode of the call
  eret
  .thumb
  .balign 4
hyp_landing_thumb:
  mrs r2, cpsr
  movw r12, #0x7b
  msr elr_hyp, r3
  eret
  .arm
endfunc hyp_jump_and_back

// Code that the harness writes and runs after a clean (kept inside the image code range).
  .section .text.harness_code_buffer, "ax", %progbits
  .balign 32
  .global harness_code_buffer
harness_code_buffer:
  .fill 128, 4, 0xe1a0f00e              @ mov pc, lr
