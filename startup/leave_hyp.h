// The switch from HYP mode to supervisor mode that both entries of the start-up code make:
// HYP mode cannot write its mode field with msr, so the switch is an exception return.
#pragma once

#include "include/cp15.h"

#ifdef __ASSEMBLER__
// clang-format off

// svc_status_word RD: RD = the current status word with the mode field set to supervisor mode
// and IRQ and FIQ masked.
.macro svc_status_word rd
  mrs \rd, cpsr
  bic \rd, \rd, #PSR_MODE_MASK
  orr \rd, \rd, #(PSR_MODE_SVC | PSR_I_BIT | PSR_F_BIT)
.endm

// leave_hyp_for_svc RS, RT, RESUME: in HYP mode, continues at RESUME in supervisor mode with
// the status word RS (from svc_status_word) and asynchronous aborts masked as well.
// Changes RS and RT; the HYP mode's SPSR and ELR are overwritten. Stack: none.
.macro leave_hyp_for_svc rs, rt, resume
  .arch armv7-a
  .arch_extension virt
  orr \rs, \rs, #PSR_A_BIT
  adr \rt, \resume
  msr spsr_cxsf, \rs                  @ in HYP mode the current SPSR is SPSR_hyp
  msr elr_hyp, \rt
  eret
  .arch armv5te
.endm

// clang-format on
#endif
