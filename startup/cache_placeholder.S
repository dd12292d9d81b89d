// Stand-ins for the cache and MMU requests and the HYP stub: every request does nothing.
#include "asm_macros.h"

func caches_enable, .startup.enable
  mov pc, lr
endfunc caches_enable

func cpu_ops_lookup, .startup.lookup
  mov pc, lr
endfunc cpu_ops_lookup

func caches_disable, .startup.disable
  mov pc, lr
endfunc caches_disable

func caches_clean_range, .startup.clean
  mov pc, lr
endfunc caches_clean_range

func hyp_stub_setup, .startup.hyp_stub
  mov pc, lr
endfunc hyp_stub_setup

func hyp_request_set_vbar, .startup.hyp_stub
  .arch armv7-a
  .arch_extension virt
  mov r1, r0
  mov r0, #0
  hvc #0
  mov pc, lr
endfunc hyp_request_set_vbar

  .section .startup.hyp_stub, "ax", %progbits
  .balign 32
  .global hyp_stub_vector_table
hyp_stub_vector_table:
  .rept 8
  b .
  .endr
