// Cache and MMU disable: the disable request and the per-processor disable routines. They leave
// the MMU or protection unit and the data cache off and the instruction cache's enable bit as it
// was; none cleans anything, the start-up code always makes a clean request first.
//
// Register contract (startup_state.h): r4-r8, sp and the SPSR are preserved; r0-r3, r9-r12, lr
// and the flags are scratch. No stack.
#include "include/asm_macros.h"
#include "include/cp15.h"
#include "include/startup_state.h"

// caches_disable: switches MMU and data cache off for this processor.
// In: nothing. Out: nothing. Preserves r4-r8, sp, SPSR; clobbers r0-r3, r9-r12, lr, flags.
// Stack: none. The code runs from a flat mapping, so it goes on at the same address.
  .section .startup.disable, "ax", %progbits
  .balign 32                            @ the disable side starts on a 32-byte boundary
func caches_disable, .startup.disable
  mov r3, #CPU_OPS_DISABLE
  b cpu_ops_lookup
endfunc caches_disable

// v4mmu_disable: ARMv4 to ARMv6 MMU: M, C and W off, caches and TLBs invalidated.
func_here v4mmu_disable
  read_cp15 r0, SCTLR
  bic r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
  write_cp15 r0, SCTLR
  mov r0, #0
  write_cp15 r0, IDCIALL
  write_cp15 r0, TLBIALL
  mov pc, lr
endfunc v4mmu_disable

// v7mmu_disable: M and C off. Relies on CP15BEN, set by the clean or enable request before.
func_here v7mmu_disable
  read_cp15 r0, SCTLR
  bic r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT)
  write_cp15 r0, SCTLR
  mov r0, #0
  write_cp15 r0, TLBIALL
  write_cp15 r0, BPIALL
  write_cp15 r0, CP15DSB
  write_cp15 r0, CP15ISB
  mov pc, lr
endfunc v7mmu_disable

// v4mpu_disable: protection unit, data cache and write buffer off, caches invalidated.
func_here v4mpu_disable
  read_cp15 r0, SCTLR
  bic r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
  write_cp15 r0, SCTLR
  mov r0, #0
  write_cp15 r0, CP15DSB
  write_cp15 r0, DCIALL
  write_cp15 r0, ICIALLU
  mov pc, lr
endfunc v4mpu_disable

// v3mpu_disable: protection unit, cache and write buffer off, the unified cache invalidated.
func_here v3mpu_disable
  read_cp15 r0, SCTLR
  bic r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
  write_cp15 r0, SCTLR
  mov r0, #0
  write_cp15 r0, V3_CACHE_INV_ALL
  mov pc, lr
endfunc v3mpu_disable
