// Coprocessor-15 registers and operations, each named once as an operand tuple for the
// read_cp15 / write_cp15 macros of asm_macros.h, and their named bits.
#pragma once

#define MIDR     p15, 0, c0, c0, 0
#define CTR      p15, 0, c0, c0, 1
#define MPIDR    p15, 0, c0, c0, 5
#define ID_PFR1  p15, 0, c0, c1, 1
#define ID_MMFR0 p15, 0, c0, c1, 4
#define ID_MMFR1 p15, 0, c0, c1, 5
#define ID_ISAR4 p15, 0, c0, c2, 4
#define SCTLR    p15, 0, c1, c0, 0
#define TTBR0    p15, 0, c2, c0, 0
#define TTBCR    p15, 0, c2, c0, 2
#define DACR     p15, 0, c3, c0, 0

// Protection-unit registers (processors without an MMU); region 7 is the only one set up.
#define MPU_DCACHEABLE   p15, 0, c2, c0, 0
#define MPU_ICACHEABLE   p15, 0, c2, c0, 1
#define MPU_BUFFERABLE   p15, 0, c3, c0, 0
#define MPU_DATA_AP      p15, 0, c5, c0, 0
#define MPU_INSN_AP      p15, 0, c5, c0, 1
#define MPU_REGION7_DATA p15, 0, c6, c7, 0
#define MPU_REGION7_INSN p15, 0, c6, c7, 1

// Cache, barrier and TLB operations, written with the value 0 unless an operand is named.
#define V3_CACHE_INV_ALL  p15, 0, c7, c0, 0   // ARMv3: invalidate the whole (unified) cache
#define ICIALLU           p15, 0, c7, c5, 0   // invalidate the entire instruction cache
#define CP15ISB           p15, 0, c7, c5, 4   // prefetch flush
#define BPIALL            p15, 0, c7, c5, 6   // invalidate the branch predictor
#define DCIALL            p15, 0, c7, c6, 0   // invalidate the entire data cache
#define IDCIALL           p15, 0, c7, c7, 0   // invalidate instruction and data caches
#define CP15DSB           p15, 0, c7, c10, 4  // drain the write buffer
#define V6_DCCIALL        p15, 0, c7, c14, 0  // ARMv6: clean and invalidate the entire data cache
#define DCCIMVAC          p15, 0, c7, c14, 1  // operand: address of the line
#define DCCISW_INDEX      p15, 0, c7, c14, 2  // operand: index and segment of the line
#define DC_TEST_CLEAN_INV p15, 0, c7, c14, 3  // read into the flags: Z once the cache is clean
#define V6_UCCIALL        p15, 0, c7, c15, 0  // ARMv6: clean and invalidate the unified cache
#define TLBIALL           p15, 0, c8, c7, 0

// HYP-mode registers (virtualisation extensions)
#define HSCTLR   p15, 4, c1, c0, 0
#define HCR      p15, 4, c1, c1, 0
#define HDCR     p15, 4, c1, c1, 1
#define HCPTR    p15, 4, c1, c1, 2
#define HSTR     p15, 4, c1, c1, 3
#define HVBAR    p15, 4, c12, c0, 0
#define VPIDR    p15, 4, c0, c0, 0
#define VMPIDR   p15, 4, c0, c0, 5
#define ICC_HSRE p15, 4, c12, c9, 5
#define ICH_HCR  p15, 4, c12, c11, 0

// Program status word fields
#define PSR_MODE_MASK            0x1f
#define PSR_MODE_PRIVILEGED_MASK 0x3  // the mode field's low bits: both clear only in user modes
#define PSR_MODE_USR             0x10
#define PSR_MODE_SVC             0x13
#define PSR_MODE_HYP             0x1a
#define PSR_F_BIT                (1 << 6)
#define PSR_I_BIT                (1 << 7)
#define PSR_A_BIT                (1 << 8)

// Control register bits
#define SCTLR_M_BIT       (1 << 0)
#define SCTLR_A_BIT       (1 << 1)
#define SCTLR_C_BIT       (1 << 2)
#define SCTLR_W_BIT       (1 << 3)
#define SCTLR_BIT4        (1 << 4)  // reads as one on ARMv4 and later
#define SCTLR_CP15BEN_BIT (1 << 5)  // reads as one (no control) before ARMv7
#define SCTLR_ITD_BIT     (1 << 7)
#define SCTLR_SED_BIT     (1 << 8)
#define SCTLR_I_BIT       (1 << 12)
#define SCTLR_RR_BIT      (1 << 14)
#define SCTLR_U_BIT       (1 << 22)
#define SCTLR_WXN_BIT     (1 << 19)
#define SCTLR_UWXN_BIT    (1 << 20)
#define SCTLR_TRE_BIT     (1 << 28)
#define HSCTLR_M_BIT      (1 << 0)
#define HSCTLR_C_BIT      (1 << 2)
#define HSCTLR_TE_BIT     (1 << 30)

// Identification fields
#define MIDR_ARCH_SHIFT              16
#define MIDR_ARCH_MASK               0xf
#define CTR_DMINLINE_SHIFT           16  // ARMv7 format: log2 of the smallest data line in words
#define CTR_DMINLINE_MASK            0xf
#define CTR_V4_DSIZE_SHIFT           18  // ARMv4/v5 format: data cache size field
#define CTR_V4_DSIZE_MASK            0x7
#define CTR_V4_DM_BIT                (1 << 14)  // data cache size multiplier: 3/2
#define CTR_V4_DLEN_SHIFT            12         // data cache line length: 8 << field bytes
#define CTR_V4_DLEN_MASK             0x3
#define CTR_V4_DSIZE_UNIT            512  // data cache size: 512 << field bytes (3/2 with M)
#define CTR_V4_DLEN_UNIT             8    // data cache line length: 8 << field bytes
#define CTR_V7_WORD_SIZE             4    // DminLine counts words
#define ID_MMFR0_VMSA_MASK           0xf
#define ID_MMFR1_L1_HARVARD_ALL_MASK (0xf << 16)  // whole-cache maintenance of the L1 caches
#define ID_PFR1_GIC_MASK             (0xf << 28)  // GIC system-register interface
#define ID_ISAR4_BARRIER_MASK        (0xf << 16)  // DMB, DSB and ISB instructions
#define TTBCR_EAE_BIT                (1 << 31)
#define TTBCR_PD0_BIT                (1 << 4)
#define TTBCR_N_MASK                 0x7
#define HDCR_HPMN_MASK               0x1f
#define ICC_HSRE_SRE_BIT             (1 << 0)
#define ICC_HSRE_ENABLE_BIT          (1 << 3)

// Protection-unit values: region 7 alone, covering everything.
#define MPU_REGION_4GIB_ENABLED 0x3f  // base 0, size field 31 (4 GiB), enable bit
#define MPU_REGION7_BIT         (1 << 7)
#define MPU_REGION7_AP_FULL     (3 << 14)

// Short-descriptor first-level section entries
#define SECTION_SHIFT   20
#define SECTION_TYPE    0x2
#define SECTION_B_BIT   (1 << 2)
#define SECTION_C_BIT   (1 << 3)
#define SECTION_BIT4    (1 << 4)  // XN from ARMv6 on; should be one on ARMv4/ARMv5
#define SECTION_AP_FULL (3 << 10)
