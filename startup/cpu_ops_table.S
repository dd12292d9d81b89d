// The processor table and its lookup: every cache and MMU request enters cpu_ops_lookup with
// its request value, the byte offset of its slot in a row, and continues in the slot of the
// first row whose id matches the main ID register under the row's mask.
#include "include/asm_macros.h"
#include "include/cp15.h"
#include "include/startup_state.h"

// cpu_ops_lookup: dispatches a request to this processor's routine.
// In: r3 = request value (CPU_OPS_ENABLE, CPU_OPS_DISABLE or CPU_OPS_CLEAN), lr = the request
// caller's return address, r0 and r11 = the clean range, left alone.
// Out, at the slot: r9 = main ID value, r12 = the chosen row, lr unchanged.
// Clobbers r1, r2, r9, r12, flags. Stack: none. No error path: the last row matches anything.
func cpu_ops_lookup, .startup.lookup
  read_cp15 r9, MIDR
  adr r12, cpu_ops_table
1:
  ldr r1, [r12, #CPU_OPS_ID]
  ldr r2, [r12, #CPU_OPS_MASK]
  eor r1, r1, r9
  tst r1, r2
  addeq pc, r12, r3                     @ into the slot, lr untouched
  add r12, r12, #CPU_OPS_ROW_SIZE
  b 1b
endfunc cpu_ops_lookup

// A slot is one ARM instruction: a branch to the routine, or a return for nothing to do.
.macro cpu_ops_slot routine
  .ifc \routine, return
    mov pc, lr
  .else
    b \routine
  .endif
.endm

// cpu_ops_row NAME, ID, MASK, ENABLE, DISABLE, CLEAN: one row, in the layout of
// startup_state.h. NAME is the row's stable name: the symbol cpu_ops_row_NAME marks it, and the
// tests pick rows by it (they read the names from this file).
.macro cpu_ops_row name, id, mask, enable, disable, clean
cpu_ops_row_\name:
  cpu_ops_at \name, CPU_OPS_ID
  .word \id
  cpu_ops_at \name, CPU_OPS_MASK
  .word \mask
  cpu_ops_at \name, CPU_OPS_ENABLE
  cpu_ops_slot \enable
  cpu_ops_at \name, CPU_OPS_DISABLE
  cpu_ops_slot \disable
  cpu_ops_at \name, CPU_OPS_CLEAN
  cpu_ops_slot \clean
  cpu_ops_at \name, CPU_OPS_ROW_SIZE
.endm

// cpu_ops_at NAME, OFFSET: stops the build unless row NAME has reached OFFSET.
.macro cpu_ops_at name, offset
  .if . - cpu_ops_row_\name != \offset
    .error "cpu_ops_table: a row that does not match the layout of startup_state.h"
  .endif
.endm

// Main-ID fields: implementer 31-24, variant 23-20, architecture 19-16, part 15-4, revision
// 3-0; older processors use bits 15-12 = 0 or 7, and the ARM7 format bit 23 for Thumb.
  .global cpu_ops_table
  .type cpu_ops_table, %object
cpu_ops_table:
  //          name              id          mask        enable        disable        clean
  cpu_ops_row arm_pre_arm7,     0x41000000, 0xff00f000, return,       return,        return        @ ARM, pre-ARM7
  cpu_ops_row arm7_no_thumb,    0x41007000, 0xfff8fe00, return,       return,        return        @ ARM7, no Thumb
  cpu_ops_row arm720t,          0x41807200, 0xffffff00, v4mmu_enable, v4mmu_disable, return        @ ARM720T
  cpu_ops_row arm740t,          0x41007400, 0xff00ff00, v3mpu_enable, v3mpu_disable, v3mpu_clean   @ ARM740T
  cpu_ops_row arm940t_arm946es, 0x41009400, 0xff00ff00, v4mpu_enable, v4mpu_disable, v4mpu_clean   @ ARM940T, ARM946E-S
  cpu_ops_row arm926ejs,        0x41069260, 0xff0ffff0, v4mmu_enable, v4mmu_disable, v5tej_clean   @ ARM926EJ-S
  cpu_ops_row other_arm7,       0x00007000, 0x0000f000, return,       return,        return        @ other ARM7
  cpu_ops_row sa110_sa1100,     0x4401a100, 0xffffffe0, v4mmu_enable, v4mmu_disable, v4mmu_clean   @ SA-110, SA-1100
  cpu_ops_row sa1110,           0x6901b110, 0xfffffff0, v4mmu_enable, v4mmu_disable, v4mmu_clean   @ SA-1110
  cpu_ops_row marvell_69x,      0x56056900, 0xffffff00, v4mmu_enable, v4mmu_disable, v4mmu_clean   @ Marvell, ARMv5TE, 0x69x
  cpu_ops_row marvell_v1,       0x56158000, 0xfffff000, v4mmu_enable, v4mmu_disable, v5tej_clean   @ Marvell, variant 1, 0x8xx
  cpu_ops_row marvell_v5te,     0x56050000, 0xff0f0000, v4mmu_enable, v4mmu_disable, v5tej_clean   @ Marvell, ARMv5TE
  cpu_ops_row fa526,            0x66015261, 0xff01fff1, fa526_enable, v4mmu_disable, fa526_clean   @ FA526
  cpu_ops_row armv4t,           0x00020000, 0x000f0000, v4mmu_enable, v4mmu_disable, v4mmu_clean   @ ARMv4T
  cpu_ops_row armv5te,          0x00050000, 0x000f0000, v4mmu_enable, v4mmu_disable, v4mmu_clean   @ ARMv5TE
  cpu_ops_row armv5tej,         0x00060000, 0x000f0000, v4mmu_enable, v4mmu_disable, v5tej_clean   @ ARMv5TEJ
  cpu_ops_row armv6_bxx,        0x0007b000, 0x000ff000, v6mmu_enable, v4mmu_disable, v6mmu_clean   @ ARMv6, part 0xBxx
  cpu_ops_row cpuid_scheme,     0x000f0000, 0x000f0000, v7mmu_enable, v7mmu_disable, v7mmu_clean   @ CPUID scheme
  cpu_ops_row any,              0x00000000, 0x00000000, return,       return,        return        @ anything else
  .global cpu_ops_table_end
cpu_ops_table_end:
  .size cpu_ops_table, . - cpu_ops_table
