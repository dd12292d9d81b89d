// Assembly helpers shared by every .S file of the image.
#pragma once

#ifdef __ASSEMBLER__
// clang-format off

// No executable stack is asked for.
  .pushsection .note.GNU-stack, "", %progbits
  .popsection

// func NAME [, SECTION]: opens a global ARM routine. The section defaults to .text.NAME; the
// start-up code names its ordered sections explicitly (see startup/image.ld.S).
.macro func name, section=
  .ifb \section
    .section .text.\name, "ax", %progbits
  .else
    .section \section, "ax", %progbits
  .endif
  func_here \name
.endm

.macro endfunc name
  .size \name, . - \name
.endm

// func_here NAME: opens a global ARM routine right here, in the current section, so that it
// continues the code order there (func opens a section of its own).
.macro func_here name
  .arm
  .balign 4
  .global \name
  .type \name, %function
\name:
.endm

// read_cp15 / write_cp15 REG, OPERANDS: OPERANDS is one of the tuples of cp15.h.
.macro read_cp15 reg, cp, opc1, crn, crm, opc2
  mrc \cp, \opc1, \reg, \crn, \crm, \opc2
.endm
.macro write_cp15 reg, cp, opc1, crn, crm, opc2
  mcr \cp, \opc1, \reg, \crn, \crm, \opc2
.endm

// clang-format on
#endif
