// Cache clean: the clean request and the per-processor clean routines. After a clean, all data
// written before it has reached memory and the instruction cache holds no stale lines, so code
// written before the request can be run after it. While CACHES_OFF_BIT is set in kernel_address
// the data-cache work is skipped (the caches have not been switched on yet).
//
// Register contract (startup_state.h): r4-r8, sp and the SPSR are preserved; r0-r3, r9-r12, lr
// and the flags are scratch. At the routine: r0 = start, r11 = end (exclusive), r9 = main ID
// value read by the lookup. No stack; the only memory touched is read by v4mmu_clean.
#include "include/asm_macros.h"
#include "include/cp15.h"
#include "include/startup_state.h"
#include "startup/cp15_barriers.h"

#define V4_DEFAULT_CLEAN_SIZE   0x10000  // no cache type register: read 64 KiB ...
#define V4_DEFAULT_CLEAN_STRIDE 32       // ... in 32-byte steps
#define V4_CLEAN_READ_ALIGN_MASK 0x3f    // the reads start on a 64-byte boundary
#define V4MPU_SEGMENTS          8
#define V4MPU_INDEX_SHIFT       26
#define V4MPU_SEGMENT_SHIFT     5

// caches_clean_range: cleans [start, end) from the data cache and invalidates the instruction
// cache. Only ARMv7 without whole-cache operations works by line; the others ignore the range.
// In: r0 = start, r1 = end (exclusive), r4 = kernel_address (CACHES_OFF_BIT).
// Out: nothing. Preserves r4-r8, sp, SPSR; clobbers r0-r3, r9-r12, lr, flags. Stack: none.
func caches_clean_range, .startup.clean
  mov r11, r1                           @ the lookup reuses r1
  mov r3, #CPU_OPS_CLEAN
  b cpu_ops_lookup
endfunc caches_clean_range

// v7mmu_clean: ARMv7 and CPUID-scheme ARMv6. Sets CP15BEN for the barriers (and for the
// disable after it); cleans the whole data cache where whole-cache operations exist, else the
// lines of [r0, r11); always invalidates the instruction cache.
func_here v7mmu_clean
  enable_cp15_barriers r1
  tst r4, #CACHES_OFF_BIT
  bne .Lv7_icache
  read_cp15 r1, ID_MMFR1
  tst r1, #ID_MMFR1_L1_HARVARD_ALL_MASK
  beq .Lv7_by_line
  mov r1, #0
  write_cp15 r1, V6_DCCIALL
  b .Lv7_icache
.Lv7_by_line:
  read_cp15 r1, CTR
  mov r1, r1, lsr #CTR_DMINLINE_SHIFT
  and r1, r1, #CTR_DMINLINE_MASK
  mov r2, #CTR_V7_WORD_SIZE
  mov r2, r2, lsl r1                    @ r2 = line size in bytes
  cmp r11, r0
  bls .Lv7_icache                       @ end <= start: no line
  sub r3, r2, #1
  bic r0, r0, r3                        @ r0 = first line
  sub r11, r11, #1
  bic r11, r11, r3                      @ r11 = last line
2:
  write_cp15 r0, DCCIMVAC
  teq r0, r11
  add r0, r0, r2
  bne 2b
.Lv7_icache:
  mov r1, #0
  write_cp15 r1, CP15DSB
  write_cp15 r1, ICIALLU
  write_cp15 r1, CP15DSB
  write_cp15 r1, CP15ISB
  mov pc, lr
endfunc v7mmu_clean

// v6mmu_clean: ARMv6 whole-cache operations; the instruction cache even with caches off.
func_here v6mmu_clean
  mov r1, #0
  tst r4, #CACHES_OFF_BIT
  bne 1f
  write_cp15 r1, V6_DCCIALL
1:
  write_cp15 r1, ICIALLU
  bne 2f
  write_cp15 r1, V6_UCCIALL
2:
  write_cp15 r1, CP15DSB
  mov pc, lr
endfunc v6mmu_clean

// v5tej_clean: ARMv5TEJ-style test, clean and invalidate until the data cache is clean.
func_here v5tej_clean
  tst r4, #CACHES_OFF_BIT
  movne pc, lr
1:
  read_cp15 APSR_nzcv, DC_TEST_CLEAN_INV
  bne 1b
  mov r1, #0
  write_cp15 r1, ICIALLU
  write_cp15 r1, CP15DSB
  mov pc, lr
endfunc v5tej_clean

// v4mmu_clean: ARMv4 MMU without clean operations: reads twice the data cache's size from the
// running code, one word per line, so that every dirty line is displaced. The size comes from
// the cache type register, or is 64 KiB in 32-byte steps when that register reads as the main
// ID value (the processor has none).
func_here v4mmu_clean
  tst r4, #CACHES_OFF_BIT
  movne pc, lr
  mov r1, #V4_DEFAULT_CLEAN_SIZE        @ r1 = bytes to read
  mov r2, #V4_DEFAULT_CLEAN_STRIDE      @ r2 = stride
  read_cp15 r3, CTR
  teq r3, r9
  beq 1f
  mov r12, r3, lsr #CTR_V4_DSIZE_SHIFT
  and r12, r12, #CTR_V4_DSIZE_MASK
  mov r1, #(2 * CTR_V4_DSIZE_UNIT)      @ twice the cache size ...
  mov r1, r1, lsl r12
  tst r3, #CTR_V4_DM_BIT
  addne r1, r1, r1, lsr #1              @ ... 3/2 with M
  mov r12, r3, lsr #CTR_V4_DLEN_SHIFT
  and r12, r12, #CTR_V4_DLEN_MASK
  mov r2, #CTR_V4_DLEN_UNIT
  mov r2, r2, lsl r12
1:
  adr r0, v4mmu_clean
  bic r0, r0, #V4_CLEAN_READ_ALIGN_MASK  @ r0 = read pointer
  add r1, r1, r0                        @ r1 = end of the reads
2:
  ldr r3, [r0], r2
  cmp r0, r1
  blo 2b
  mov r1, #0
  write_cp15 r1, ICIALLU
  write_cp15 r1, DCIALL
  write_cp15 r1, CP15DSB
  mov pc, lr
endfunc v4mmu_clean

// fa526_clean: FA526 whole-data-cache clean and invalidate.
func_here fa526_clean
  tst r4, #CACHES_OFF_BIT
  movne pc, lr
  mov r1, #0
  write_cp15 r1, V6_DCCIALL
  write_cp15 r1, ICIALLU
  write_cp15 r1, CP15DSB
  mov pc, lr
endfunc fa526_clean

// v4mpu_clean: protection-unit data cache cleaned and invalidated line by line through its
// index and segment, 8 segments of 64 lines, from the top down.
func_here v4mpu_clean
  tst r4, #CACHES_OFF_BIT
  movne pc, lr
  mov r1, #((V4MPU_SEGMENTS - 1) << V4MPU_SEGMENT_SHIFT)   @ r1 = segment
1:
  mov r2, #(63 << V4MPU_INDEX_SHIFT)    @ r2 = index
2:
  orr r3, r2, r1
  write_cp15 r3, DCCISW_INDEX
  subs r2, r2, #(1 << V4MPU_INDEX_SHIFT)
  bcs 2b                                @ until index 0 is done
  subs r1, r1, #(1 << V4MPU_SEGMENT_SHIFT)
  bcs 1b
  mov r1, #0
  write_cp15 r1, ICIALLU
  write_cp15 r1, CP15DSB
  mov pc, lr
endfunc v4mpu_clean

// v3mpu_clean: ARMv3 caches are write-through: invalidating the whole cache is enough.
func_here v3mpu_clean
  tst r4, #CACHES_OFF_BIT
  movne pc, lr
  mov r1, #0
  write_cp15 r1, V3_CACHE_INV_ALL
  mov pc, lr
endfunc v3mpu_clean
