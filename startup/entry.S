// The start-up spine: from the header's branch at offset 0x20 to the kernel. It runs from any
// address, finds every address from the program counter, and keeps its state in the registers
// named in startup_state.h across the cache and MMU requests and the C routines it calls.
#include "asm_macros.h"
#include "cp15.h"
#include "startup_state.h"
#include "leave_hyp.h"

// Layout word offsets (image_layout_words below).
#define LAYOUT_SELF         0
#define LAYOUT_ZERO_START   4
#define LAYOUT_ZERO_END     8
#define LAYOUT_GOT_START    12
#define LAYOUT_GOT_END      16
#define LAYOUT_STACK_TOP    20
#define LAYOUT_DATA_END     24
#define LAYOUT_SIZE_WORD    32

// rd = the run-time address that the distance word at offset `word` of image_layout_words
// (whose run-time address is in rl) leads to.
.macro layout_address rd, rl, word
  ldr \rd, [\rl, #\word]
  add \rd, \rd, \rl
  add \rd, \rd, #\word
.endm

// rd = decompressed_size_word, read one byte at a time (its offset need not be a multiple of 4).
// rl = run-time address of image_layout_words; clobbers r1-r3 besides rd (rd must not be one).
.macro read_decompressed_size rd, rl
  layout_address r3, \rl, LAYOUT_SIZE_WORD
  ldrb \rd, [r3, #3]
  ldrb r2, [r3, #2]
  ldrb r1, [r3, #1]
  ldrb r3, [r3]
  orr r2, r2, \rd, lsl #8
  orr r1, r1, r2, lsl #8
  orr \rd, r3, r1, lsl #8
.endm

// Brings the global offset table in line with the current load address. The table remembers
// the load offset it was last fixed up for in the word right after it, so the fix-up can run
// early (before the first C call: the device-tree library reads the stack guard through the
// table) and again after a self-move, each time adding only the difference.
// In: r12 = run-time address of image_layout_words. Out: r11 = load offset.
// Clobbers r0-r3 and the flags.
.macro fix_up_global_offset_table
  ldr r11, [r12, #LAYOUT_SELF]
  sub r11, r12, r11                   @ r11 = load offset
  ldr r0, [r12, #LAYOUT_GOT_START]
  ldr r1, [r12, #LAYOUT_GOT_END]
  add r0, r0, r11                     @ r0 = table entry
  add r1, r1, r11                     @ r1 = table end = the offset word
  ldr r2, [r1]
  str r11, [r1]
  subs r2, r11, r2                    @ r2 = what is still to be added
  beq 2f
1:
  cmp r0, r1
  ldrlo r3, [r0]
  addlo r3, r3, r2
  strlo r3, [r0], #4
  blo 1b
2:
.endm

// image_entry: entered in ARM state in any mode, MMU off; r1 = machine number, r2 = device tree
// or tag list address. Never returns.
func image_entry, .startup.entry
  mrs r9, cpsr                        @ r9 = status word found at entry
  bl hyp_stub_setup                   @ keeps r1, r2, r4 and r9
  mov r7, r1                          @ r7 = machine_id
  mov r8, r2                          @ r8 = loader_data_pointer
  tst r9, #3                          @ user mode: the debug monitor takes us to supervisor mode
  bne 1f
  mov r0, #0x17
  svc 0x123456
1:
  svc_status_word r0
  mrs r1, cpsr
  and r1, r1, #PSR_MODE_MASK
  cmp r1, #PSR_MODE_HYP
  bne 2f
  leave_hyp_for_svc r0, r1, 3f
2:
  msr cpsr_c, r0
3:
  msr spsr_cxsf, r9                   @ boot_mode, from now on
endfunc image_entry

// pick_kernel_address: RAM start from the guess and the device tree, then the early decision
// whether caches can go on before the move.
local_func pick_kernel_address
  adr r12, image_layout_words
  layout_address sp, r12, LAYOUT_STACK_TOP
  fix_up_global_offset_table
  mov r0, pc
  and r0, r0, #0xf8000000             @ guess: this address rounded down to 128 MiB
  mov r1, r8
  bl ram_start_from_device_tree
  add r4, r0, #KERNEL_RAM_OFFSET      @ r4 = kernel_address
  mov r0, pc
  cmp r4, r0
  bls 1f                              @ kernel not above the running code: caches on now
  ldr r1, early_cache_bound
.Learly_cache_bound_base:
  add r1, pc, r1                      @ r1 = end of the zero-initialised data + 0x103ff8
  cmp r4, r1
  orrlo r4, r4, #CACHES_OFF_BIT       @ just above the image: caches on after the move
  blo check_overlap_and_move
1:
  bl caches_enable
endfunc pick_kernel_address

// check_overlap_and_move: the restart point. The image moves once, to just past the kernel's
// end, when the kernel or its section table would overwrite the image, its stack or its arena.
local_func check_overlap_and_move
  adr r12, image_layout_words
  layout_address sp, r12, LAYOUT_STACK_TOP
  read_decompressed_size r10, r12     @ r10 = kernel size
  bic r0, r4, #CACHES_OFF_BIT         @ r0 = kernel run address
  add r1, sp, #(ARENA_SIZE + SECTION_TABLE_SIZE)
  cmp r0, r1
  bhs fixup_unpack_and_hand_off       @ kernel and section table wholly above the arena
  add r10, r0, r10                    @ r10 = kernel end
  adr r1, fixup_unpack_and_hand_off
  cmp r10, r1
  bls fixup_unpack_and_hand_off       @ kernel ends below all code still to run

  add r10, r10, #0x900
  bic r10, r10, #0xff                 @ r10 = destination
  adr r11, check_overlap_and_move
  bic r11, r11, #0x1f                 @ r11 = source
  mrs r0, spsr
  and r0, r0, #PSR_MODE_MASK
  cmp r0, #PSR_MODE_HYP
  bne 1f
  ldr r0, hyp_stub_vectors_distance   @ the copy's stub vectors from now on
.Lhyp_stub_vectors_base:
  add r0, pc, r0
  sub r0, r0, r11
  add r0, r0, r10
  bl hyp_request_set_vbar             @ changes r0 and r1 only
1:
  layout_address r9, r12, LAYOUT_DATA_END
  sub r9, r9, r11
  add r9, r9, #31
  bic r9, r9, #31                     @ r9 = length, whole 32-byte blocks
  add r12, r10, r9                    @ r12 = destination end
  add r9, r11, r9                     @ r9 = source end
  mov r10, r12
2:                                    @ top down: the destination lies above the source
  ldmdb r9!, {r0-r3, r5, r6, r12, lr}
  stmdb r10!, {r0-r3, r5, r6, r12, lr}
  cmp r9, r11
  bhi 2b
  sub r6, r10, r9                     @ r6 = relocation offset (survives the clean)
  mov r0, r10
  add r1, sp, r6                      @ the copy, its zero-initialised data and its stack
  bl caches_clean_range
  adr r0, check_overlap_and_move
  add r0, r0, r6
  mov pc, r0                          @ restart in the copy

early_cache_bound:
  .word zero_data_end + 0x103ff8 - (.Learly_cache_bound_base + 8)
hyp_stub_vectors_distance:
  .word hyp_stub_vector_table - (.Lhyp_stub_vectors_base + 8)
hyp_exit_vectors_distance:
  .word hyp_exit_vector_table - (.Lhyp_exit_vectors_base + 8)
endfunc check_overlap_and_move

// fixup_unpack_and_hand_off: also the join point of the UEFI road. In: r4 kernel_address (with
// CACHES_OFF_BIT when the enable is wanted), r7 machine_id, r8 loader_data_pointer, boot_mode in
// the SPSR, sp at the stack top.
local_func fixup_unpack_and_hand_off
  adr r12, image_layout_words
  fix_up_global_offset_table
  ldr r0, [r12, #LAYOUT_ZERO_START]
  ldr r1, [r12, #LAYOUT_ZERO_END]
  add r0, r0, r11
  add r1, r1, r11
  mov r2, #0
  mov r3, #0
  mov r9, #0
  mov r10, #0
  cmp r0, r1
  bhs 2f
1:                                    @ may run 12 bytes into the empty bottom of the stack
  stmia r0!, {r2, r3, r9, r10}
  cmp r0, r1
  blo 1b
2:
  tst r4, #CACHES_OFF_BIT
  beq 3f
  bic r4, r4, #CACHES_OFF_BIT
  bl caches_enable
3:
  mov r0, r4
  mov r1, sp
  add r2, sp, #ARENA_SIZE
  mov r3, r7
  bl unpack_kernel_payload
  adr r12, image_layout_words
  read_decompressed_size r0, r12
  add r1, r4, r0
  mov r0, r4
  bl caches_clean_range
  bl caches_disable
  mrs r0, spsr
  and r0, r0, #PSR_MODE_MASK
  cmp r0, #PSR_MODE_HYP
  bne jump_to_kernel
  ldr r0, hyp_exit_vectors_distance
.Lhyp_exit_vectors_base:
  add r0, pc, r0
  bl hyp_request_set_vbar
  .arch armv7-a
  .arch_extension virt
  hvc #0                              @ arrives in HYP mode at jump_to_kernel
  .arch armv5te
endfunc fixup_unpack_and_hand_off

// Link-time values and self-relative distances (a distance word plus its own run-time address
// is a run-time address).
  .balign 4
image_layout_words:
  .word image_layout_words            @ its own link-time address: gives the load offset
  .word zero_data_start
  .word zero_data_end
  .word global_offset_table_start
  .word global_offset_table_end
  .word startup_stack_top - (image_layout_words + LAYOUT_STACK_TOP)
  .word file_data_end - (image_layout_words + LAYOUT_DATA_END)
  .word zero_data_end + 0x103ff8 - (.Learly_cache_bound_base + 8)
  .word kernel_payload_end - 4 - (image_layout_words + LAYOUT_SIZE_WORD)
  .global image_layout_words
  .global image_layout_words_end
image_layout_words_end:

// The load offset the global offset table was last fixed up for; 0 as linked.
  .section .data.got_fixup_offset, "aw", %progbits
  .balign 4
got_fixup_offset:
  .word 0
