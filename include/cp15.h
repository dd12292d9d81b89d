// Coprocessor-15 registers and operations, each named once as an operand tuple for the
// read_cp15 / write_cp15 macros of asm_macros.h, and their named bits.
#pragma once

#define MIDR        p15, 0, c0, c0, 0
#define CTR         p15, 0, c0, c0, 1
#define MPIDR       p15, 0, c0, c0, 5
#define ID_PFR1     p15, 0, c0, c1, 1
#define ID_MMFR0    p15, 0, c0, c1, 4
#define ID_MMFR1    p15, 0, c0, c1, 5
#define SCTLR       p15, 0, c1, c0, 0
#define TTBR0       p15, 0, c2, c0, 0
#define TTBCR       p15, 0, c2, c0, 2
#define DACR        p15, 0, c3, c0, 0

// HYP-mode registers (virtualisation extensions)
#define HSCTLR      p15, 4, c1, c0, 0
#define HCR         p15, 4, c1, c1, 0
#define HDCR        p15, 4, c1, c1, 1
#define HCPTR       p15, 4, c1, c1, 2
#define HSTR        p15, 4, c1, c1, 3
#define HVBAR       p15, 4, c12, c0, 0
#define VPIDR       p15, 4, c0, c0, 0
#define VMPIDR      p15, 4, c0, c0, 5

// Program status word fields
#define PSR_MODE_MASK   0x1f
#define PSR_MODE_USR    0x10
#define PSR_MODE_SVC    0x13
#define PSR_MODE_HYP    0x1a
#define PSR_F_BIT       (1 << 6)
#define PSR_I_BIT       (1 << 7)
#define PSR_A_BIT       (1 << 8)

// Control register bits
#define SCTLR_M_BIT     (1 << 0)
#define SCTLR_A_BIT     (1 << 1)
#define SCTLR_C_BIT     (1 << 2)
#define SCTLR_W_BIT     (1 << 3)
#define SCTLR_CP15BEN_BIT (1 << 5)
#define SCTLR_I_BIT     (1 << 12)
#define SCTLR_RR_BIT    (1 << 14)
#define SCTLR_U_BIT     (1 << 22)
#define SCTLR_TRE_BIT   (1 << 28)
#define HSCTLR_M_BIT    (1 << 0)
#define HSCTLR_C_BIT    (1 << 2)
#define HSCTLR_TE_BIT   (1 << 30)
