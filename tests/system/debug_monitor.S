// The debug monitor of the user-mode boots: a boot loader that hands the image over in user
// mode, behind a monitor that takes it back to supervisor mode on request.
//
// QEMU enters this file (through the runner's jump shim) in supervisor mode with the boot
// registers set. It points VBAR at its own vectors, drops to user mode with IRQ, FIQ and
// asynchronous aborts unmasked (masking them is the image's job) and jumps to the image with
// r0-r2 as QEMU set them. Its only service is supervisor call 0x123456 with reason 0x17 in r0:
// return to the caller in supervisor mode, every register kept. Anything else that reaches its
// vectors ends the run through semihosting with status MONITOR_STOP_STATUS + the vector's slot,
// so a stray exception fails at once instead of hanging until the timeout. Semihosting calls
// from privileged modes (the test kernel's exit among them) are taken by QEMU and never get here.
//
// Position independent, one section, ARMv7 with the Security Extensions (VBAR). The runner
// writes the image's entry address into the last word of the file; the word before it is
// MONITOR_TAIL_MAGIC, so the runner knows it patches the right file.
#include "include/asm_macros.h"
#include "include/cp15.h"
#include "tests/semihosting.h"

#define DM_VBAR                 p15, 0, c12, c0, 0
#define DM_SCTLR_V_BIT          (1 << 13)   // high vectors: VBAR would be ignored
#define DM_PSR_T_BIT            (1 << 5)
#define DM_SVC_IMMEDIATE_MASK   0x00ffffff
#define DM_REASON_ENTER_SVC     SEMIHOSTING_ENTER_SVC
#define DM_STACK_SIZE           64

// Shared with tools/qemu_boot.py.
#define MONITOR_TAIL_MAGIC      0x4d44564f  // "OVDM"
#define MONITOR_STOP_STATUS     0x70        // + slot: 0x71 undefined instruction, 0x72 a call
                                            // it does not serve, 0x73/0x74 aborts, 0x76/0x77
                                            // IRQ/FIQ, 0x70/0x75 reset and the unused slot

  .syntax unified
  .arch armv7-a

// monitor_entry: the file's first byte. In: supervisor mode, r0-r2 for the image. Out: never
// returns; the image runs in user mode with r0-r2 unchanged. Clobbers r12, lr, sp_svc (set to
// the monitor's stack) and the SPSR. MMU off.
func monitor_entry, .text.monitor
  adr r12, monitor_vectors
  write_cp15 r12, DM_VBAR
  read_cp15 r12, SCTLR
  bic r12, r12, #DM_SCTLR_V_BIT
  write_cp15 r12, SCTLR
  isb
  adr r12, monitor_stack_top
  mov sp, r12
  ldr lr, image_entry_address
  mov r12, #PSR_MODE_USR              @ ARM state, nothing masked
  msr spsr_cxsf, r12
  movs pc, lr
endfunc monitor_entry

// unexpected SLOT: the stub of a vector slot that the monitor does not serve.
.macro unexpected slot
.Lunexpected_\slot:
  mov r2, #\slot
  b monitor_stop
.endm

  .balign 32
monitor_vectors:
  b .Lunexpected_0                    @ reset
  b .Lunexpected_1                    @ undefined instruction
  b monitor_svc
  b .Lunexpected_3                    @ prefetch abort
  b .Lunexpected_4                    @ data abort
  b .Lunexpected_5                    @ unused
  b .Lunexpected_6                    @ IRQ
  b .Lunexpected_7                    @ FIQ
  unexpected 0
  unexpected 1
  unexpected 2
  unexpected 3
  unexpected 4
  unexpected 5
  unexpected 6
  unexpected 7

// monitor_svc: a supervisor call, in supervisor mode. Serves call 0x123456 from ARM state with
// r0 = 0x17: returns to the caller in supervisor mode, the caller's registers, flags and masks
// kept. Any other call ends the run. Stack: 8 bytes of the monitor's own.
func_here monitor_svc
  push {r0, r1}
  mrs r0, spsr
  tst r0, #DM_PSR_T_BIT
  bne .Lunexpected_2                  @ a Thumb caller: not the call we serve
  ldr r1, [lr, #-4]
  bic r1, r1, #~DM_SVC_IMMEDIATE_MASK @ r1 = the call's number
  ldr r0, =SEMIHOSTING_SVC
  cmp r1, r0
  bne .Lunexpected_2
  ldr r0, [sp]                        @ the caller's r0: the reason
  cmp r0, #DM_REASON_ENTER_SVC
  bne .Lunexpected_2
  mrs r0, spsr
  bic r0, r0, #PSR_MODE_MASK
  orr r0, r0, #PSR_MODE_SVC
  msr spsr_cxsf, r0
  pop {r0, r1}
  movs pc, lr
endfunc monitor_svc

// monitor_stop: ends the run with semihosting SYS_EXIT_EXTENDED, status
// MONITOR_STOP_STATUS + r2. In: r2 = vector slot, a privileged mode (QEMU takes the call).
// Never returns. Clobbers r0-r2.
func_here monitor_stop
  add r2, r2, #MONITOR_STOP_STATUS
  adr r1, monitor_exit_block
  semihosting_exit r1, r2
1:
  b 1b
endfunc monitor_stop

  .ltorg

  .balign 8
monitor_exit_block:
  .word 0, 0                          @ reason, status
monitor_stack:
  .space DM_STACK_SIZE
monitor_stack_top:
  .word MONITOR_TAIL_MAGIC
image_entry_address:
  .word 0                             @ written by the runner
