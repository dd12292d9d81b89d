// ARM semihosting as the bare-metal test programs use it: QEMU, started with
// -semihosting-config enable=on,target=native, takes the supervisor call from a privileged mode.
#pragma once

#include "include/semihosting.h"

#ifdef __ASSEMBLER__
// clang-format off
// semihosting_exit BLOCK, STATUS: ends the run with the exit status in register STATUS; register
// BLOCK holds the address of two writable words. Neither may be r0. Clobbers r0 and r1; returns
// only when semihosting is off.
.macro semihosting_exit block, status
  ldr r0, =SEMIHOSTING_ADP_STOPPED_APPLICATION_EXIT
  str r0, [\block]
  str \status, [\block, #4]
  mov r1, \block
  mov r0, #SEMIHOSTING_SYS_EXIT_EXTENDED
  svc SEMIHOSTING_SVC
.endm
// clang-format on
#endif
