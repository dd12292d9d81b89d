// The processor-register reads that the UEFI front end makes from C++ (include/cpu_registers.h).
// Each is a leaf that follows the procedure-call standard: it changes r0 only.
#include "include/asm_macros.h"
#include "include/cp15.h"

// extern "C" uint32_t read_cpsr(void);
// The current program status word. In: nothing. Out: r0. Clobbers: none. Stack: none.
func read_cpsr
  mrs r0, cpsr
  bx lr
endfunc read_cpsr

// extern "C" uint32_t read_sctlr(void);
// The system control register of the current security state; readable in any privileged mode.
// In: nothing. Out: r0. Clobbers: none. Stack: none.
func read_sctlr
  read_cp15 r0, SCTLR
  bx lr
endfunc read_sctlr

// extern "C" uint32_t read_hsctlr(void);
// The HYP system control register. Only an ARMv7 part with the virtualization extensions has
// it, and only HYP mode may read it: the front end calls this in HYP mode alone. A plain
// coprocessor read, so the rest of the image stays ARMv5TE.
// In: nothing. Out: r0. Clobbers: none. Stack: none.
func read_hsctlr
  read_cp15 r0, HSCTLR
  bx lr
endfunc read_hsctlr

// extern "C" uint32_t read_id_mmfr0(void);
// Memory model feature register 0 (CPUID-scheme parts only: ARMv7 and late ARMv6).
// In: nothing. Out: r0. Clobbers: none. Stack: none.
func read_id_mmfr0
  read_cp15 r0, ID_MMFR0
  bx lr
endfunc read_id_mmfr0
