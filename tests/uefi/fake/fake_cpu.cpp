// The processor registers that the front end reads, as values the test sets. (The image reads
// them from CP15, which traps in user mode under qemu-arm.)
#include "include/cpu_registers.h"
#include "tests/uefi/fake/fake_internal.h"

namespace fake {

cpu_registers& cpu() {
  static cpu_registers registers;
  return registers;
}

void internal::reset_cpu() {
  cpu_registers& r = cpu();
  r.cpsr = 0x200f0113;             // SVC, IRQ and FIQ enabled: how the firmware calls the image
  r.cpsr_after_exit = 0x600f01d3;  // SVC, IRQ and FIQ masked: after ExitBootServices
  r.sctlr = 0x10c5187d;            // MMU, data and instruction caches on
  r.hsctlr = 0;
  r.id_mmfr0 = 0x10201105;  // VMSA field 5: long descriptors (LPAE)
}

}  // namespace fake

extern "C" uint32_t read_cpsr(void) {
  return fake::boot_services_exited() ? fake::cpu().cpsr_after_exit : fake::cpu().cpsr;
}

extern "C" uint32_t read_sctlr(void) { return fake::cpu().sctlr; }

extern "C" uint32_t read_hsctlr(void) { return fake::cpu().hsctlr; }

extern "C" uint32_t read_id_mmfr0(void) { return fake::cpu().id_mmfr0; }
