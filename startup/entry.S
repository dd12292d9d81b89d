// The start-up spine: from the header's branch at offset 0x20 to the kernel. It runs from any
// address, finds every address from the program counter, and keeps its state in the registers
// named in startup_state.h across the cache and MMU requests and the C routines it calls.
#include "include/asm_macros.h"
#include "include/cp15.h"
#include "include/startup_state.h"
#include "include/semihosting.h"
#include "startup/leave_hyp.h"

#define RAM_START_GUESS_MASK 0xf8000000  // the RAM-start guess: a 128 MiB granule
#define MOVE_GAP             0x900       // the moved image starts more than 0x800 bytes ...
#define MOVE_ALIGN           0x100       // ... past the kernel's end, on a 256-byte boundary
#define MOVE_BLOCK           32          // the copy moves eight words at a time

// layout_word OFFSET, VALUE: one word of image_layout_words, at the offset its name gives.
.macro layout_word offset, value
  .if . - image_layout_words != \offset
    .error "image_layout_words: a word out of place"
  .endif
  .word \value
.endm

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

// image_entry: from the header's branch; brings the processor to supervisor mode with IRQ and
// FIQ masked, leaving HYP mode (after the HYP stub went in) by an exception return.
// In: ARM state, any mode, MMU off; r0 ignored, r1 = machine number, r2 = device tree or tag
// list address. Out: falls through to pick_kernel_address in supervisor mode with r7 =
// machine_id, r8 = loader_data_pointer and boot_mode (the status word found at entry) in
// SPSR_svc. Clobbers r0, r1, r9 and the flags (r3 and r12 in hyp_stub_setup). Stack: none.
func image_entry, .startup.entry
  mrs r9, cpsr                        @ r9 = status word found at entry
  bl hyp_stub_setup                   @ keeps r1, r2, r4 and r9
  mov r7, r1                          @ r7 = machine_id
  mov r8, r2                          @ r8 = loader_data_pointer
  tst r9, #PSR_MODE_PRIVILEGED_MASK   @ user mode: the debug monitor takes us to supervisor mode
  bne 1f
  mov r0, #SEMIHOSTING_ENTER_SVC
  svc SEMIHOSTING_SVC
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
// In: supervisor mode, MMU off, r7 = machine_id, r8 = loader_data_pointer, boot_mode in the
// SPSR. Out: falls through to check_overlap_and_move (or branches there) with r4 =
// kernel_address, CACHES_OFF_BIT set when the enable waits for the move; r7, r8 and the SPSR
// unchanged. Clobbers r0-r3, r5, r6, r9-r12, lr and the flags (the C call, caches_enable).
// Stack: sets sp to the top of startup_stack; ram_start_from_device_tree runs on it.
func_here pick_kernel_address
  adr r5, image_layout_words          @ r5 = image_layout_words, kept across the C call
  layout_address sp, r5, LAYOUT_STACK_TOP
  bl fix_up_global_offset_table
  mov r0, pc
  and r0, r0, #RAM_START_GUESS_MASK   @ guess: this address rounded down to 128 MiB
  mov r1, r8
  bl ram_start_from_device_tree
  add r4, r0, #KERNEL_RAM_OFFSET      @ r4 = kernel_address
  mov r0, pc
  cmp r4, r0
  bls 1f                              @ kernel not above the running code: caches on now
  ldr r1, [r5, #LAYOUT_EARLY_CACHE_BOUND]
early_cache_bound_base:
  add r1, pc, r1                      @ r1 = end of the zero-initialised data + EARLY_CACHE_BOUND
  cmp r4, r1
  orrlo r4, r4, #CACHES_OFF_BIT       @ just above the image: caches on after the move
  blo check_overlap_and_move
1:
  bl caches_enable
endfunc pick_kernel_address

// check_overlap_and_move: the restart point. The image moves once, to just past the kernel's
// end, when the kernel or its section table would overwrite the image, its stack or its arena.
// In: r4 = kernel_address (CACHES_OFF_BIT as pick_kernel_address left it), r7 = machine_id,
// r8 = loader_data_pointer, boot_mode in the SPSR. Out: continues at fixup_unpack_and_hand_off
// with r4, r7, r8 and the SPSR unchanged, in place or (after the move) in the copy, which
// starts here again. A size word that would carry the kernel's end, or the copy up to its
// arena's end, past the top of the address space halts instead (halt_on_kernel_size_overflow).
// Clobbers r0-r3, r5, r6 (the relocation offset during the move), r9-r12, lr and the flags.
// Stack: sets sp to the top of startup_stack; none used but by the halt.
func_here check_overlap_and_move
  adr r12, image_layout_words
  layout_address sp, r12, LAYOUT_STACK_TOP
  read_decompressed_size r10, r12     @ r10 = kernel size
  bic r0, r4, #CACHES_OFF_BIT         @ r0 = kernel run address
  adds r10, r0, r10                   @ r10 = kernel end
  bcs kernel_size_overflow            @ the size word is covered by no checksum: no wrap
  add r1, sp, #(ARENA_SIZE + SECTION_TABLE_SIZE)
  cmp r0, r1
  bhs fixup_unpack_and_hand_off       @ kernel and section table wholly above the arena
  adr r1, fixup_unpack_and_hand_off
  cmp r10, r1
  bls fixup_unpack_and_hand_off       @ kernel ends below all code still to run

  adds r10, r10, #MOVE_GAP
  bcs kernel_size_overflow
  bic r10, r10, #(MOVE_ALIGN - 1)     @ r10 = destination
  adr r11, check_overlap_and_move
  bic r11, r11, #(MOVE_BLOCK - 1)     @ r11 = source
  add r0, sp, #ARENA_SIZE
  sub r0, r0, r11
  adds r0, r0, r10                    @ the copy's arena end, which must not wrap either
  bcs kernel_size_overflow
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
  add r9, r9, #(MOVE_BLOCK - 1)
  bic r9, r9, #(MOVE_BLOCK - 1)       @ r9 = length, whole 32-byte blocks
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
jump_into_copy:                       @ named for the boot-cost breakdown, which stops here
  mov pc, r0                          @ restart in the copy

kernel_size_overflow:                 @ nothing moved or changed yet: stop with a message
  bl halt_on_kernel_size_overflow

hyp_stub_vectors_distance:
  .word hyp_stub_vector_table - (.Lhyp_stub_vectors_base + 8)
endfunc check_overlap_and_move

// fixup_unpack_and_hand_off: also the join point of the UEFI road. In: r4 kernel_address (with
// CACHES_OFF_BIT when the enable is wanted), r7 machine_id, r8 loader_data_pointer, boot_mode in
// the SPSR, sp at the stack top. Out: never returns; enters the kernel through
// caches_off_then_enter_kernel. Stack: unpack_kernel_payload runs on startup_stack,
// with the arena above it.
func_here fixup_unpack_and_hand_off
  bl fix_up_global_offset_table       @ r12 = image_layout_words, r11 = load offset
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
  b caches_off_then_enter_kernel      @ what runs with the caches off lies in a cleaned range
endfunc fixup_unpack_and_hand_off

// Link-time values and self-relative distances (a distance word plus its own run-time address
// is a run-time address).
  .balign 4
image_layout_words:
  layout_word LAYOUT_SELF, image_layout_words
  layout_word LAYOUT_ZERO_START, zero_data_start
  layout_word LAYOUT_ZERO_END, zero_data_end
  layout_word LAYOUT_GOT_START, global_offset_table_start
  layout_word LAYOUT_GOT_END, global_offset_table_end
image_layout_distances:
  layout_word LAYOUT_STACK_TOP, startup_stack_top - (image_layout_words + LAYOUT_STACK_TOP)
  layout_word LAYOUT_DATA_END, file_data_end - (image_layout_words + LAYOUT_DATA_END)
  layout_word LAYOUT_EARLY_CACHE_BOUND, \
    zero_data_end + EARLY_CACHE_BOUND - (early_cache_bound_base + 8)
  layout_word LAYOUT_SIZE_WORD, kernel_payload_end - 4 - (image_layout_words + LAYOUT_SIZE_WORD)
  .global image_layout_words
  .global image_layout_distances
  .global image_layout_words_end
image_layout_words_end:
  .if image_layout_distances - image_layout_words != 4 * LAYOUT_ADDRESS_WORDS
    .error "image_layout_words: the link-time addresses must come first"
  .endif
  .if image_layout_words_end - image_layout_words != 4 * LAYOUT_WORDS
    .error "image_layout_words: a word too many or too few"
  .endif

// fix_up_global_offset_table: brings the global offset table in line with the current load
// address. The table remembers the load offset it was last fixed up for in the word right after
// it, so the fix-up can run early (before the first C or C++ call: the device-tree library reads
// the stack guard through the table) and again later, each time adding only the difference.
// The boot-loader road runs it before the RAM-start check and again after a self-move; the UEFI
// road at the PE entry point (uefi_pe_entry) and again at the join point. It lies above
// fixup_unpack_and_hand_off: a self-move copies it, and a kernel that overwrites the code below
// the join point leaves it alone.
// In: nothing. Out: r11 = load offset, r12 = run-time address of image_layout_words.
// Clobbers r0-r3 and the flags. Stack: none.
func_here fix_up_global_offset_table
  adr r12, image_layout_words
  ldr r11, [r12, #LAYOUT_SELF]
  sub r11, r12, r11                   @ r11 = load offset
  ldr r0, [r12, #LAYOUT_GOT_START]
  ldr r1, [r12, #LAYOUT_GOT_END]
  add r0, r0, r11                     @ r0 = table entry
  add r1, r1, r11                     @ r1 = table end = the offset word
  ldr r2, [r1]
  str r11, [r1]
  subs r2, r11, r2                    @ r2 = what is still to be added
  moveq pc, lr
1:
  cmp r0, r1
  ldrlo r3, [r0]
  addlo r3, r3, r2
  strlo r3, [r0], #4
  blo 1b
  mov pc, lr
endfunc fix_up_global_offset_table

// The load offset the global offset table was last fixed up for; 0 as linked.
  .section .data.got_fixup_offset, "aw", %progbits
  .balign 4
got_fixup_offset:
  .word 0
