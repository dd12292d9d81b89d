// Processor registers that the UEFI front end reads from C++. The image defines them in
// assembly (runtime/cpu_registers.S); tests link definitions of their own, because CP15 reads
// trap in user mode under qemu-arm.
#pragma once

#include <stdint.h>

extern "C" {
uint32_t read_cpsr(void);
uint32_t read_sctlr(void);
uint32_t read_hsctlr(void);
uint32_t read_id_mmfr0(void);
}
