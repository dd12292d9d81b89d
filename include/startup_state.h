// Start-up state shared by the start-up spine, the cache and MMU requests and the HYP stub.
//
// Register roles (the cache and MMU requests follow no procedure-call standard):
//   r4  kernel_address, bit 0 = CACHES_OFF_BIT        preserved by every request
//   r5  a further long-lived value                    preserved by every request
//   r6  survives disable and clean requests only;     enable routines pass the section flags in it;
//       the self-move keeps its relocation offset here
//   r7  machine_id                                    preserved by every request
//   r8  loader_data_pointer                           preserved by every request
//   sp, and the SPSR of the current mode (boot_mode)  preserved by every request
//   r0-r3, r9-r12, lr, flags                          scratch
// cpu_ops_lookup enters the row's slot with: r0 = clean start (untouched), r11 = clean end
// (copied there by caches_clean_range, untouched by the lookup), r9 = main ID value it read,
// lr = the request caller's return address. It uses r1-r3, r9 and r12 itself.
//
// hyp_stub_setup may change only r0, r3, r12 and the flags: at its call sites r1 and r2 still
// hold the boot loader's arguments, r4 kernel_address and r9 the status word found at entry.
// hyp_request_set_vbar changes only r0 and r1; the HYP stub's handler changes only r0 and HVBAR.
#pragma once

#include "include/image_layout.h"

#define CACHES_OFF_BIT  1
#define MACHINE_ID_NONE 0xffffffff

// A cpu_ops_table row: the main-ID value and mask it matches, then one slot per request. The
// request values are the byte offsets of their slots.
#define CPU_OPS_ID       0
#define CPU_OPS_MASK     4
#define CPU_OPS_ENABLE   8
#define CPU_OPS_DISABLE  12
#define CPU_OPS_CLEAN    16
#define CPU_OPS_ROW_SIZE 20

// HYP stub function codes and its answer to an unknown one.
#define HYP_STUB_SET_VECTORS 0
#define HYP_STUB_JUMP        1
#define HYP_STUB_BAD_CALL    0x0badca11

#ifndef __ASSEMBLER__
#include <stdint.h>
static_assert(CPU_OPS_ROW_SIZE == 5 * sizeof(uint32_t), "a cpu_ops_table row is five words");
#endif
