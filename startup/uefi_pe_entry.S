// The PE/COFF entry point: where UEFI firmware calls the image. The image runs where the
// firmware loaded it and carries no relocations, so the global offset table still holds
// link-time addresses, and the device-tree library reads its stack guard through it. The table
// is brought in line with the load address before any C++ runs, by the fix-up the spine uses,
// which records the offset, so that the spine's own run at the join point adds nothing twice.
#include "include/asm_macros.h"

// uefi_pe_entry(image_handle, system_table): the firmware's call, answered with the status of
// uefi_app_entry, which comes back only when the boot failed.
// In: r0 = image handle, r1 = system table, lr = the firmware's return address; SVC or HYP,
// MMU and caches as the firmware runs them. Out: r0 = EFI_STATUS. Preserves r4-r11 and sp as
// the procedure-call standard asks (the fix-up uses r11). Stack: the firmware's, 16 bytes, then
// 8 bytes across the C++ call, which keeps its 8-byte alignment.
func uefi_pe_entry
  push {r0, r1, r11, lr}
  bl fix_up_global_offset_table       @ clobbers r0-r3, r11, r12 and the flags
  pop {r0, r1}
  bl uefi_app_entry
  pop {r11, pc}
endfunc uefi_pe_entry
