// Cache and MMU enable: the enable request, the per-processor enable routines, the builder of
// the flat section table and the common switch-on tail of the ARMv4-style enables.
//
// Register contract of every request (startup_state.h): r4 = kernel_address (CACHES_OFF_BIT
// clear when enabling), r5, r7, r8, sp and the SPSR are preserved; r6 carries the section flags
// from an enable routine to fill_section_table and is lost; r0-r3, r9-r12, lr and the flags are
// scratch. An enable routine keeps the request caller's return address in r10 while it calls
// fill_section_table and mmu_switch_on_tail. No stack anywhere.
#include "include/asm_macros.h"
#include "include/cp15.h"
#include "include/startup_state.h"
#include "startup/cp15_barriers.h"

// Low bits of the cacheable section entries that each enable asks for.
#define SECTION_FLAGS_V4    (SECTION_BIT4 | SECTION_C_BIT | SECTION_B_BIT | SECTION_TYPE)
#define SECTION_FLAGS_V7    (SECTION_C_BIT | SECTION_B_BIT | SECTION_TYPE)
#define SECTION_UNCACHED    (SECTION_AP_FULL | SECTION_BIT4 | SECTION_TYPE)
#define RAM_WINDOW_SIZE     0x10000000
#define RAM_WINDOW_SHIFT    18      // the window starts on a 256 KiB boundary
#define SECTION_TABLE_SHIFT 14      // the table is 16 KiB aligned

#define DACR_ALL_MANAGER    0xffffffff
#define DACR_D0_CLIENT      0xfffffffd   // domain 0 client, domains 1-15 manager

// caches_enable: switches caches (and the MMU with a flat map) on for this processor.
// In: r4 = kernel_address with CACHES_OFF_BIT clear. Out: nothing.
// Preserves r4, r5, r7, r8, sp, SPSR; clobbers r0-r3, r6, r9-r12, lr, flags. Stack: none.
// MMU and caches off at entry; on at exit where the processor has them.
func caches_enable, .startup.enable
  mov r3, #CPU_OPS_ENABLE
  b cpu_ops_lookup
endfunc caches_enable

// v6mmu_enable: the ARMv4 enable after turning alignment checking off and unaligned access on.
func_here v6mmu_enable
  read_cp15 r0, SCTLR
  bic r0, r0, #SCTLR_A_BIT
  orr r0, r0, #SCTLR_U_BIT
  write_cp15 r0, SCTLR
  b v4mmu_enable
endfunc v6mmu_enable

// v4mmu_enable: ARMv4/ARMv5 MMU, and ARMv6 through v6mmu_enable. Control register |= 0x503d.
func_here v4mmu_enable
  mov r10, lr
  mov r6, #SECTION_FLAGS_V4
  bl fill_section_table                 @ r3 = table
  mov r1, #0
  write_cp15 r1, CP15DSB
  write_cp15 r1, TLBIALL
  read_cp15 r0, SCTLR
  orr r0, r0, #(SCTLR_I_BIT | SCTLR_RR_BIT)
  orr r0, r0, #(SCTLR_BIT4 | SCTLR_CP15BEN_BIT)
  bl mmu_switch_on_tail
  mov r1, #0
  write_cp15 r1, TLBIALL
  mov pc, r10
endfunc v4mmu_enable

// fa526_enable: the FA526 wants its caches invalidated before the switch and no RR bit.
// Control register |= 0x100d.
func_here fa526_enable
  mov r10, lr
  mov r6, #SECTION_FLAGS_V4
  bl fill_section_table                 @ r3 = table
  mov r1, #0
  write_cp15 r1, IDCIALL
  write_cp15 r1, CP15DSB
  write_cp15 r1, TLBIALL
  read_cp15 r0, SCTLR
  orr r0, r0, #SCTLR_I_BIT
  bl mmu_switch_on_tail
  mov r1, #0
  write_cp15 r1, TLBIALL
  mov pc, r10
endfunc fa526_enable

// v7mmu_enable: ARMv7, and ARMv6 parts of the CPUID scheme. A processor without a VMSA (a
// protection-unit ARMv7) gets its caches on with no table and the MMU bit left clear.
func_here v7mmu_enable
  mov r10, lr
  enable_cp15_barriers r0
  read_cp15 r11, ID_MMFR0
  ands r11, r11, #ID_MMFR0_VMSA_MASK    @ r11 = VMSA support, kept to the end
  movne r6, #SECTION_FLAGS_V7
  blne fill_section_table               @ r3 = table
  mov r1, #0
  write_cp15 r1, CP15DSB
  teq r11, #0
  beq 2f
  write_cp15 r1, TLBIALL
2:
  read_cp15 r0, SCTLR
  bic r0, r0, #SCTLR_TRE_BIT
  orr r0, r0, #(SCTLR_I_BIT | SCTLR_RR_BIT)
  orr r0, r0, #(SCTLR_C_BIT | SCTLR_W_BIT | SCTLR_BIT4 | SCTLR_CP15BEN_BIT)
  bic r0, r0, #SCTLR_A_BIT
  orr r0, r0, #SCTLR_U_BIT
  teq r11, #0
  beq 3f
  orr r0, r0, #SCTLR_M_BIT
  read_cp15 r2, TTBCR
  bic r2, r2, #TTBCR_EAE_BIT            @ short descriptors
  bic r2, r2, #(TTBCR_PD0_BIT | TTBCR_N_MASK)  @ TTBR0 walks, for every address
  write_cp15 r3, TTBR0
  mov r1, #DACR_D0_CLIENT               @ assembled as mvn
  write_cp15 r1, DACR
  write_cp15 r2, TTBCR
3:
  mov r1, #0
  write_cp15 r1, CP15ISB
  write_cp15 r0, SCTLR
  read_cp15 r0, SCTLR
  write_cp15 r1, CP15ISB
  mov pc, r10
endfunc v7mmu_enable

// v4mpu_enable: protection unit (ARM940T, ARM946E-S): region 7 covers 4 GiB, cacheable,
// bufferable, full access; regions 0-6 lose their cacheable, bufferable and access bits.
func_here v4mpu_enable
  mov r0, #MPU_REGION_4GIB_ENABLED      @ base 0, size 4 GiB, enabled
  write_cp15 r0, MPU_REGION7_DATA
  write_cp15 r0, MPU_REGION7_INSN
  mov r0, #MPU_REGION7_BIT              @ region 7
  write_cp15 r0, MPU_DCACHEABLE
  write_cp15 r0, MPU_ICACHEABLE
  write_cp15 r0, MPU_BUFFERABLE
  mov r0, #MPU_REGION7_AP_FULL          @ region 7: full access
  write_cp15 r0, MPU_INSN_AP
  write_cp15 r0, MPU_DATA_AP
  mov r1, #0
  write_cp15 r1, CP15DSB
  write_cp15 r1, ICIALLU
  write_cp15 r1, DCIALL
  read_cp15 r0, SCTLR
  orr r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT | SCTLR_CP15BEN_BIT)
  orr r0, r0, #SCTLR_I_BIT
  write_cp15 r0, SCTLR
  write_cp15 r1, ICIALLU
  write_cp15 r1, DCIALL
  mov pc, lr
endfunc v4mpu_enable

// v3mpu_enable: protection unit with ARMv3 cache operations (ARM740T), region 7 as above.
func_here v3mpu_enable
  mov r0, #MPU_REGION_4GIB_ENABLED      @ base 0, size 4 GiB, enabled
  write_cp15 r0, MPU_REGION7_DATA
  mov r0, #MPU_REGION7_BIT              @ region 7
  write_cp15 r0, MPU_DCACHEABLE
  write_cp15 r0, MPU_BUFFERABLE
  mov r0, #MPU_REGION7_AP_FULL          @ region 7: full access
  write_cp15 r0, MPU_DATA_AP
  mov r1, #0
  write_cp15 r1, V3_CACHE_INV_ALL
  read_cp15 r0, SCTLR
  orr r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
  write_cp15 r0, SCTLR
  write_cp15 r1, V3_CACHE_INV_ALL
  mov pc, lr
endfunc v3mpu_enable

// fill_section_table: writes the flat map of 4 GiB in 1 MiB sections 16 KiB below the kernel.
// In: r4 = kernel_address, r6 = flags of the cacheable entries. Out: r3 = table address.
// Clobbers r0-r2, r9, r12, flags; preserves r4-r8, r10, r11. Stack: none.
// Sections inside the 256 MiB window from the table's 256 KiB boundary get base | 0xc00 | flags,
// the others base | 0xc12 (uncached, execute-never where bit 4 means that). Every section that
// holds image code, from image_code_start to image_code_end - 1, and the section after this
// routine's own get base | 0xc00 | flags | B as well: that code runs with the MMU on wherever
// the image lies.
func_here fill_section_table
  sub r3, r4, #SECTION_TABLE_SIZE
  mov r3, r3, lsr #SECTION_TABLE_SHIFT
  mov r3, r3, lsl #SECTION_TABLE_SHIFT  @ r3 = table
  mov r9, r3, lsr #RAM_WINDOW_SHIFT
  mov r9, r9, lsl #RAM_WINDOW_SHIFT     @ r9 = window start
  add r12, r9, #RAM_WINDOW_SIZE         @ r12 = window end (0 or below the start when wrapped)
  mov r0, r3                            @ r0 = entry pointer
  mov r1, #0                            @ r1 = section base
1:
  cmp r1, r9
  cmphs r12, r1                         @ hi: window start <= base < window end
  orrhi r2, r1, r6
  orrls r2, r1, #(SECTION_UNCACHED & ~SECTION_AP_FULL)
  orr r2, r2, #SECTION_AP_FULL
  str r2, [r0], #4
  adds r1, r1, #(1 << SECTION_SHIFT)
  bne 1b                                @ the base wraps to 0 after section 4095

  adr r0, .Lcode_start_offset
  ldr r1, [r0]
  add r1, r1, r0                        @ r1 = image_code_start
  adr r0, .Lcode_end_offset
  ldr r2, [r0]
  add r2, r2, r0
  sub r2, r2, #1                        @ r2 = image_code_end - 1
  mov r1, r1, lsr #SECTION_SHIFT        @ r1 = first code section
  mov r2, r2, lsr #SECTION_SHIFT        @ r2 = last code section
  adr r0, fill_section_table
  add r0, r0, #(1 << SECTION_SHIFT)
  mov r0, r0, lsr #SECTION_SHIFT        @ the section after this routine's (none after the last)
  cmp r2, r0
  movlo r2, r0
  add r0, r3, r1, lsl #2                @ r0 = entry of the first code section
  orr r12, r6, #SECTION_AP_FULL
  orr r12, r12, #SECTION_B_BIT
  orr r12, r12, r1, lsl #SECTION_SHIFT  @ r12 = its entry
2:
  str r12, [r0], #4
  add r12, r12, #(1 << SECTION_SHIFT)
  add r1, r1, #1
  cmp r1, r2
  bls 2b
  mov pc, lr
.Lcode_start_offset:
  .word image_code_start - .
.Lcode_end_offset:
  .word image_code_end - .
endfunc fill_section_table

// mmu_switch_on_tail: turns the MMU on with the prepared control value.
// In: r0 = control value, r3 = table address. Out: MMU on. Clobbers r0, r1. Stack: none.
// The write that switches the MMU on, its read-back and the return lie in one 32-byte block,
// fetched together, and the return waits for the read-back.
func_here mmu_switch_on_tail
  orr r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
  write_cp15 r3, TTBR0
  mov r1, #DACR_ALL_MANAGER
  write_cp15 r1, DACR
  b 1f
  .balignl 32, 0xe1a00000               @ mov r0, r0
1:
  write_cp15 r0, SCTLR
  read_cp15 r0, SCTLR
  sub pc, lr, r0, lsr #32
endfunc mmu_switch_on_tail
