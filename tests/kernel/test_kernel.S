// The test kernel: entered at its first byte wherever it was placed, it reports what it was
// handed (boot registers, mode, control registers, a CRC-32 of its own image, the section table
// left below it) as one line on the board's UART, or through semihosting when the board is
// unknown, and ends the emulator with exit status 0. On a board described by a device tree
// (machine number all ones) the C++ part in tree_report.cpp adds lines about that tree, and
// about the UEFI tables it names, before the closing line.
//
// Position independent: every address comes from the program counter, and the objects carry no
// relocation but branches and PC-relative words (the build checks this). The image is never
// written; all scratch memory (state record, CRC table, stack, report buffer) lies past its
// end, in the `extra_size` bytes that the build reports beside the binary.
//
// Only ARMv5TE instructions, and no CP15 access that a core may lack: the same binary runs on
// ARM926 and ARM11 boards as well as on Cortex-A cores, in SVC or HYP mode.

#include "include/asm_macros.h"
#include "include/cp15.h"
#include "tests/semihosting.h"
#include "tests/kernel/test_kernel.h"

#define TK_MIDR_ARCH_MASK      0x000f0000      // architecture field
#define TK_MIDR_ARCH_CPUID     0x000f0000      // "see the feature registers": ARMv7, ARM1176, ARM11MPCore
#define TK_MIDR_PART_SHIFT     4
#define TK_MIDR_PART_A9        0xc09
#define TK_PU_FAMILY_MASK      0xff0           // ARM94x and ARM74x cores have a protection unit
#define TK_PU_FAMILY_94X       0x940
#define TK_PU_FAMILY_74X       0x740
#define TK_ID_PFR1_GENTIMER_MASK 0x000f0000
#define TK_ID_MMFR0_VMSA_MASK  0x0000000f

#define TK_CRC32_POLY          0xedb88320
#define TK_SECTION_TABLE_SHIFT 14              // 16 KiB, 16 KiB aligned
#define TK_SECTION_TABLE_SIZE  (1 << TK_SECTION_TABLE_SHIFT)
#define TK_SECTION_ENTRIES     4096
#define TK_SECTION_SHIFT       20
#define TK_SECTION_ATTR_LIMIT  (1 << TK_SECTION_SHIFT)
#define TK_NOT_IDENTITY        0xffffffff      // section_key of an entry that maps another address

#define TK_PL011_DR            0x00
#define TK_PL011_FR            0x18
#define TK_PL011_FR_TXFF       (1 << 5)


// vexpress-a9 and vexpress-a15 pass the same machine number over different memory maps.
#define TK_MACHINE_VEXPRESS    0x8e0
#define TK_UART_VEXPRESS_RS1   0x1c090000

// tk_read_cp15_64 LOW, HIGH, OPERANDS: a 64-bit CP15 register (mrrc). Local names carry TK_
// so that they never meet the shared headers' names.
.macro tk_read_cp15_64 low, high, cp, opc1, crm
  mrrc  \cp, \opc1, \low, \high, \crm
.endm
#define TK_CNTVCT              p15, 1, c14

  .syntax unified

// The state record's first words are one stmia of r0-r10 and r12; the scratch areas follow it.
.if TK_ST_CPSR != 3 * 4 || TK_ST_ENTRY != 4 * 4 || TK_ST_MIDR != 8 * 4 || TK_ST_FLAGS != 11 * 4
  .error "state record out of step with the registers stored at entry"
.endif
.if TK_STATE_SIZE > TK_CRC_TABLE || TK_CRC_TABLE + 1024 > TK_STACK_BOTTOM || TK_STACK_TOP > TK_REPORT_BUFFER
  .error "scratch areas overlap"
.endif

// kernel_entry: the first byte of the image, followed by the header words.
// In: r0, r1, r2 as the boot loader set them; a privileged mode; MMU and caches in any state.
// Out: never returns. Stack: none until r11 and sp are set from `image_size`.
func kernel_entry, .text.entry
  b     .Lsave_state
  .word TK_KERNEL_MAGIC
image_size:
  .word 0                             @ patched by the build: the whole file, padding included
extra_size:
  .word TK_KERNEL_EXTRA_SIZE

  // Registers are read before anything is written: r0-r2 as given, r3 = CPSR, r4 = entry,
  // r5 = SCTLR, r6/r7 = HSCTLR/HVBAR, r8 = MIDR, r9/r10 = CNTVCT, r12 = what was read.
.Lsave_state:
  mrs   r3, cpsr
  adr   r4, kernel_entry
  read_cp15 r5, SCTLR
  mov   r6, #0
  mov   r7, #0
  mov   r9, #0
  mov   r10, #0
  mov   r12, #0
  and   r8, r3, #PSR_MODE_MASK
  cmp   r8, #PSR_MODE_HYP
  bne   1f
  read_cp15 r6, HSCTLR
  read_cp15 r7, HVBAR
  orr   r12, r12, #TK_HAVE_HYP_REGS
1:
  read_cp15 r8, MIDR
  and   r11, r8, #TK_MIDR_ARCH_MASK
  cmp   r11, #TK_MIDR_ARCH_CPUID
  bne   2f                            @ no ID_PFR1 before the CPUID scheme
  read_cp15 r11, ID_PFR1
  tst   r11, #TK_ID_PFR1_GENTIMER_MASK
  beq   2f
  tk_read_cp15_64 r9, r10, TK_CNTVCT
  orr   r12, r12, #TK_HAVE_CNTVCT
2:
  ldr   r11, image_size
  add   r11, r4, r11
  add   r11, r11, #(TK_STATE_ALIGN - 1)
  bic   r11, r11, #(TK_STATE_ALIGN - 1)  @ r11 = state record, just past the image
  stmia r11, {r0-r10, r12}
  ldr   r0, image_size
  str   r0, [r11, #TK_ST_SIZE]
  add   sp, r11, #TK_STACK_TOP

  bl    read_mmu_regs
  add   r0, r11, #TK_CRC_TABLE
  bl    build_crc_table
  ldr   r0, [r11, #TK_ST_ENTRY]
  ldr   r1, [r11, #TK_ST_SIZE]
  add   r2, r11, #TK_CRC_TABLE
  bl    crc32
  str   r0, [r11, #TK_ST_CRC]
  bl    format_report
  bl    find_uart
  add   r0, r11, #TK_REPORT_BUFFER
  bl    write_text
  bl    report_tree
  adrl  r0, report_end
  bl    write_text
  bl    wait_if_asked
  b     exit_success
endfunc kernel_entry

// read_mmu_regs: stores TTBR0 and DACR in the state record when the core has an MMU.
// In: r11 = state record. Clobbers r0-r3. Stack: none.
func_here read_mmu_regs
  ldr   r0, [r11, #TK_ST_MIDR]
  and   r1, r0, #TK_MIDR_ARCH_MASK
  cmp   r1, #TK_MIDR_ARCH_CPUID
  bne   1f
  read_cp15 r1, ID_MMFR0
  tst   r1, #TK_ID_MMFR0_VMSA_MASK
  moveq pc, lr                        @ PMSA only (Cortex-R): no translation table registers
  b     2f
1:
  mov   r1, r0, lsr #TK_MIDR_PART_SHIFT
  and   r1, r1, #TK_PU_FAMILY_MASK
  cmp   r1, #TK_PU_FAMILY_94X
  cmpne r1, #TK_PU_FAMILY_74X
  moveq pc, lr                        @ protection unit: c2/c3 are region registers
2:
  read_cp15 r1, TTBR0
  read_cp15 r2, DACR
  str   r1, [r11, #TK_ST_TTBR0]
  str   r2, [r11, #TK_ST_DACR]
  ldr   r3, [r11, #TK_ST_FLAGS]
  orr   r3, r3, #TK_HAVE_MMU_REGS
  str   r3, [r11, #TK_ST_FLAGS]
  mov   pc, lr
endfunc read_mmu_regs

// build_crc_table: the 256-entry table of the reflected CRC-32 (as zlib).
// In: r0 = table. Clobbers r1-r3, r12. Stack: none.
func_here build_crc_table
  ldr   r3, =TK_CRC32_POLY
  mov   r1, #0                        @ r1 = byte value
1:
  mov   r2, r1                        @ r2 = remainder
  mov   r12, #8
2:
  movs  r2, r2, lsr #1
  eorcs r2, r2, r3
  subs  r12, r12, #1
  bne   2b
  str   r2, [r0, r1, lsl #2]
  add   r1, r1, #1
  cmp   r1, #256
  bne   1b
  mov   pc, lr
endfunc build_crc_table

// crc32: CRC-32 of [r0, r0 + r1) through the table at r2; result in r0.
// Clobbers r1, r3, r12. Stack: none.
func_here crc32
  add   r1, r0, r1                    @ r1 = end
  mvn   r3, #0                        @ r3 = running CRC
  cmp   r0, r1
  beq   2f
1:
  ldrb  r12, [r0], #1
  eor   r12, r12, r3
  and   r12, r12, #0xff
  ldr   r12, [r2, r12, lsl #2]
  eor   r3, r12, r3, lsr #8
  cmp   r0, r1
  bne   1b
2:
  mvn   r0, r3
  mov   pc, lr
endfunc crc32

// format_report: writes the report's first line, NUL-terminated, into the report buffer.
// In: r11 = state record. Out: r10 = the terminating NUL. Clobbers r0-r3. Stack: 32 bytes.
func_here format_report
  push  {r4, lr}
  add   r10, r11, #TK_REPORT_BUFFER      @ r10 = output cursor of the put_ routines
  adr   r0, report_head
  bl    put_str
  bl    put_fields
  adr   r0, report_sections
  bl    put_str
  bl    put_sections
  adr   r0, report_tail
  bl    put_str
  mov   r0, #0
  strb  r0, [r10]
  pop   {r4, pc}
endfunc format_report

// put_fields: one " name=value" per row of report_fields; "-" for a register the core lacks.
// In: r10 = cursor, r11 = state record. Clobbers r0-r3. Stack: 24 bytes.
func_here put_fields
  push  {r4-r8, lr}
  adr   r4, report_fields             @ r4 = row
1:
  ldrb  r5, [r4, #1]                  @ r5 = digits, 0 ends the table
  cmp   r5, #0
  popeq {r4-r8, pc}
  ldrb  r6, [r4, #0]                  @ r6 = offset in the state record
  ldrb  r7, [r4, #2]                  @ r7 = presence flag, 0 for always present
  add   r0, r4, #4
  bl    put_str
  add   r4, r0, #3
  bic   r4, r4, #3                    @ next row
  ldr   r8, [r11, #TK_ST_FLAGS]
  cmp   r7, #0
  beq   2f
  tst   r8, r7
  bne   2f
  mov   r0, #'-'
  bl    put_char
  b     1b
2:
  add   r6, r11, r6
  cmp   r5, #16
  bne   3f
  ldr   r0, [r6, #4]                  @ 64-bit value: high word first
  mov   r1, #8
  bl    put_hex
3:
  ldr   r0, [r6]
  mov   r1, #8
  bl    put_hex
  b     1b
endfunc put_fields

// put_sections: the section table below the entry as runs "first-last:attr" of indexes whose
// entries are (index << 20) | attr with one attr, "first-last:x" for runs of other entries.
// In: r10 = cursor, r11 = state record. Clobbers r0-r3. Stack: 24 bytes.
func_here put_sections
  push  {r4-r8, lr}
  ldr   r4, [r11, #TK_ST_ENTRY]
  subs  r4, r4, #TK_SECTION_TABLE_SIZE
  bcc   .Lno_table                    @ entry below 16 KiB: no room for a table
  mov   r4, r4, lsr #TK_SECTION_TABLE_SHIFT
  mov   r4, r4, lsl #TK_SECTION_TABLE_SHIFT  @ r4 = table
  mov   r5, #0                        @ r5 = first index of the run
.Lrun:
  mov   r0, r5
  mov   r1, r4
  bl    section_key
  mov   r6, r0                        @ r6 = the run's key
  add   r7, r5, #1                    @ r7 = index after the run
.Lextend:
  cmp   r7, #TK_SECTION_ENTRIES
  beq   .Lput_run
  mov   r0, r7
  mov   r1, r4
  bl    section_key
  cmp   r0, r6
  bne   .Lput_run
  add   r7, r7, #1
  b     .Lextend
.Lput_run:
  cmp   r5, #0
  movne r0, #','
  blne  put_char
  mov   r0, r5
  mov   r1, #3
  bl    put_hex
  mov   r0, #'-'
  bl    put_char
  sub   r0, r7, #1
  mov   r1, #3
  bl    put_hex
  mov   r0, #':'
  bl    put_char
  cmn   r6, #1                        @ TK_NOT_IDENTITY?
  beq   1f
  mov   r0, r6
  bl    put_hex_min
  b     2f
1:
  mov   r0, #'x'
  bl    put_char
2:
  mov   r5, r7
  cmp   r5, #TK_SECTION_ENTRIES
  bne   .Lrun
  pop   {r4-r8, pc}
.Lno_table:
  mov   r0, #'-'
  bl    put_char
  pop   {r4-r8, pc}
endfunc put_sections

// section_key: attr of entry r0 of the table at r1 when it maps its own index, else
// TK_NOT_IDENTITY; result in r0. Clobbers r2. Stack: none.
func_here section_key
  ldr   r2, [r1, r0, lsl #2]
  sub   r2, r2, r0, lsl #TK_SECTION_SHIFT
  cmp   r2, #TK_SECTION_ATTR_LIMIT
  mvnhs r2, #0
  mov   r0, r2
  mov   pc, lr
endfunc section_key

// put_char: r0 = character. put_str: r0 = NUL-terminated string, returns r0 past its NUL
// (clobbers r1). put_hex: r0 = value, r1 = digit count 1-8 (clobbers r2, r3). put_hex_min:
// r0 in as few digits as it needs (clobbers r1-r3). All advance r10. Stack: none.
func_here put_char
  strb  r0, [r10], #1
  mov   pc, lr
endfunc put_char

func_here put_str
1:
  ldrb  r1, [r0], #1
  cmp   r1, #0
  strbne r1, [r10], #1
  bne   1b
  mov   pc, lr
endfunc put_str

func_here put_hex
  mov   r2, r1, lsl #2                @ r2 = shift of the next digit + 4
1:
  sub   r2, r2, #4
  mov   r3, r0, lsr r2
  and   r3, r3, #0xf
  cmp   r3, #10
  addlo r3, r3, #'0'
  addhs r3, r3, #('a' - 10)
  strb  r3, [r10], #1
  cmp   r2, #0
  bne   1b
  mov   pc, lr
endfunc put_hex

func_here put_hex_min
  mov   r1, #1
  mov   r2, r0, lsr #4
1:
  cmp   r2, #0
  addne r1, r1, #1
  movne r2, r2, lsr #4
  bne   1b
  b     put_hex
endfunc put_hex_min

// find_uart: stores in the state record the board's PL011, or 0 when the machine number names
// no board we know (the report then goes through semihosting).
// In: r11 = state record. Clobbers r0-r3, r12. Stack: 8 bytes.
func_here find_uart
  push  {r4, lr}
  ldr   r0, [r11, #TK_ST_R1]
  ldr   r1, [r11, #TK_ST_MIDR]
  bl    uart_for_machine
  str   r0, [r11, #TK_ST_UART]
  pop   {r4, pc}
endfunc find_uart

// write_text: r0 = NUL-terminated string, to the UART of the state record or through
// semihosting. In: r11 = state record. Clobbers r0-r3. Stack: none.
func_here write_text
  mov   r1, r0
  ldr   r0, [r11, #TK_ST_UART]
  cmp   r0, #0
  bne   pl011_write
  mov   r0, #SEMIHOSTING_SYS_WRITE0
  svc   SEMIHOSTING_SVC
  mov   pc, lr
endfunc write_text

// report_tree: on a board described by a device tree (machine number all ones, a UART found),
// the tree's part of the report (tk_report_tree), which also says whether to wait for a key.
// In: r11 = state record. Clobbers r0-r3, r12. Stack: 8 bytes, then the C++ code's.
func_here report_tree
  push  {r4, lr}
  mov   r0, #0
  str   r0, [r11, #TK_ST_WAIT]
  ldr   r0, [r11, #TK_ST_R1]
  cmn   r0, #1
  popne {r4, pc}
  ldr   r0, [r11, #TK_ST_UART]
  cmp   r0, #0
  popeq {r4, pc}
  ldr   r1, [r11, #TK_ST_R2]
  add   r2, r11, #TK_CRC_TABLE
  bl    tk_report_tree
  str   r0, [r11, #TK_ST_WAIT]
  pop   {r4, pc}
endfunc report_tree

// wait_if_asked: waits for a key on the UART when the tree's report asked for it.
// In: r11 = state record. Clobbers r0-r3, r12. Stack: the C++ code's.
func_here wait_if_asked
  ldr   r0, [r11, #TK_ST_WAIT]
  cmp   r0, #0
  moveq pc, lr
  ldr   r0, [r11, #TK_ST_UART]
  b     tk_wait_for_key
endfunc wait_if_asked

// uart_for_machine: r0 = machine number, r1 = MIDR; returns r0 = PL011 base, or 0.
// Clobbers r1-r3, r12. Stack: none.
func_here uart_for_machine
  adr   r2, uart_table
1:
  ldmia r2!, {r3, r12}                @ r3 = machine number, r12 = UART base
  cmp   r12, #0
  moveq r0, #0
  moveq pc, lr
  cmp   r3, r0
  bne   1b
  cmp   r0, #TK_MACHINE_VEXPRESS
  bne   2f
  mov   r1, r1, lsl #16
  mov   r1, r1, lsr #(16 + TK_MIDR_PART_SHIFT)  @ r1 = part number
  ldr   r3, =TK_MIDR_PART_A9
  cmp   r1, r3
  ldrne r12, =TK_UART_VEXPRESS_RS1       @ the Cortex-A15/A7 board's motherboard map
2:
  mov   r0, r12
  mov   pc, lr
endfunc uart_for_machine

// pl011_write: r0 = UART base, r1 = NUL-terminated string. Clobbers r1-r3. Stack: none.
func_here pl011_write
1:
  ldrb  r2, [r1], #1
  cmp   r2, #0
  moveq pc, lr
2:
  ldr   r3, [r0, #TK_PL011_FR]
  tst   r3, #TK_PL011_FR_TXFF
  bne   2b
  str   r2, [r0, #TK_PL011_DR]
  b     1b
endfunc pl011_write

// exit_success: semihosting SEMIHOSTING_SYS_EXIT_EXTENDED with status 0 (works in SVC and HYP mode).
// In: r11 = state record. Never returns: without semihosting the call traps and the run hangs.
func_here exit_success
  add   r1, r11, #TK_ST_EXIT_BLOCK
  mov   r2, #0
  semihosting_exit r1, r2
1:
  b     1b
endfunc exit_success

  .ltorg

// uart_row MACHINE, BASE: the PL011 of the board that QEMU boots with that machine number.
.macro uart_row machine, base
  .word \machine, \base
.endm

  .balign 4
uart_table:
  uart_row 0xffffffff, 0x09000000     @ virt
  uart_row 0x183,      0x101f1000     @ versatilepb
  uart_row 0x25e,      0x101f1000     @ versatileab
  uart_row 0x33b,      0x10009000     @ realview-eb, realview-eb-mpcore
  uart_row 0x769,      0x10009000     @ realview-pb-a8
  uart_row 0x76d,      0x10009000     @ realview-pbx-a9
  uart_row TK_MACHINE_VEXPRESS, 0x10009000  @ vexpress-a9 (vexpress-a15: see uart_for_machine)
  uart_row 0x113,      0x16000000     @ integratorcp
  uart_row 0, 0

// report_field NAME, OFFSET, DIGITS, NEEDS: one field of the report line; NEEDS is the
// TK_ST_FLAGS bit without which the field reads "-".
.macro report_field name, offset, digits, needs=0
  .balign 4
  .byte \offset, \digits, \needs, 0
  .asciz "\name"
.endm

report_fields:
  report_field " entry=",  TK_ST_ENTRY,  8
  report_field " r0=",     TK_ST_R0,     8
  report_field " r1=",     TK_ST_R1,     8
  report_field " r2=",     TK_ST_R2,     8
  report_field " cpsr=",   TK_ST_CPSR,   8
  report_field " sctlr=",  TK_ST_SCTLR,  8
  report_field " hsctlr=", TK_ST_HSCTLR, 8, TK_HAVE_HYP_REGS
  report_field " hvbar=",  TK_ST_HVBAR,  8, TK_HAVE_HYP_REGS
  report_field " cntvct=", TK_ST_CNTVCT, 16, TK_HAVE_CNTVCT
  report_field " crc=",    TK_ST_CRC,    8
  report_field " size=",   TK_ST_SIZE,   8
  report_field " ttbr0=",  TK_ST_TTBR0,  8, TK_HAVE_MMU_REGS
  report_field " dacr=",   TK_ST_DACR,   8, TK_HAVE_MMU_REGS
  .balign 4
  .word 0

  .balign 4
report_head:
  .asciz "OVREL-KERNEL"
  .balign 4
report_sections:
  .asciz " sections="
  .balign 4
report_tail:
  .asciz "\n"
  .balign 4
report_end:
  .asciz "OVREL-KERNEL-END\n"
  .balign 4
