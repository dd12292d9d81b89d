// Shared by the ARMv7 cache routines: making the CP15 barrier operations usable.
#pragma once

#ifdef __ASSEMBLER__
// clang-format off
#include "include/asm_macros.h"
#include "include/cp15.h"

// enable_cp15_barriers RT: sets SCTLR.CP15BEN when it reads clear, so that the routine can use
// the CP15 barrier operations. Clobbers RT and the flags. The write takes effect through an ISB
// instruction where the processor has one (ARMv7); ARMv6 parts of the CPUID scheme have none,
// and there the bit is no control (some models read it as 0) and the CP15 ISB is always usable.
.macro enable_cp15_barriers rt
  read_cp15 \rt, SCTLR
  tst \rt, #SCTLR_CP15BEN_BIT
  bne .Lcp15_barriers_on\@
  orr \rt, \rt, #SCTLR_CP15BEN_BIT
  write_cp15 \rt, SCTLR
  read_cp15 \rt, ID_ISAR4
  tst \rt, #ID_ISAR4_BARRIER_MASK
  mov \rt, #0
  beq .Lcp15_isb\@
  .arch armv7-a
  isb
  .arch armv5te
  b .Lcp15_barriers_on\@
.Lcp15_isb\@:
  write_cp15 \rt, CP15ISB
.Lcp15_barriers_on\@:
.endm
// clang-format on
#endif
