// Shared between the cache harness's assembly and C++: the record through which a request is
// called with chosen register values and the registers it left behind are read back.
#pragma once

#define FRAME_IN         0   // r0-r12 loaded before the call
#define FRAME_SPSR_IN    52  // written to the SPSR before the call
#define FRAME_SPSR_SEEN  56  // the SPSR as read back before the call
#define FRAME_OUT        60  // r0-r12 after the call
#define FRAME_SP_BEFORE  112
#define FRAME_SP_AFTER   116
#define FRAME_SPSR_OUT   120
#define FRAME_CPSR_OUT   124
#define FRAME_STACK_HITS 128  // words below sp that changed during the call
#define FRAME_SIZE       132

#define STACK_MARK_WORDS 64
#define STACK_MARK       0x5a17c0de

// Parameters that a run may place at RAM start + PARAM_OFFSET (QEMU's loader device).
#define PARAM_OFFSET  0x8000
#define PARAM_MAGIC   0x43414348  // "HCAC"
#define PARAM_ROW     4           // the row the lookup must choose
#define PARAM_EXTRA_K 8           // a further kernel_address to enable at, 0 for none

// The harness places the start of the enable code exactly on this boundary above RAM start,
// so that image code lies on both sides of a 1 MiB boundary.
#define HARNESS_SPLIT_OFFSET 0x200000

#ifndef __ASSEMBLER__
#include <stddef.h>
#include <stdint.h>

struct call_frame {
  uint32_t in[13];
  uint32_t spsr_in;
  uint32_t spsr_seen;
  uint32_t out[13];
  uint32_t sp_before;
  uint32_t sp_after;
  uint32_t spsr_out;
  uint32_t cpsr_out;
  uint32_t stack_hits;
};
static_assert(offsetof(call_frame, spsr_in) == FRAME_SPSR_IN, "frame layout");
static_assert(offsetof(call_frame, spsr_seen) == FRAME_SPSR_SEEN, "frame layout");
static_assert(offsetof(call_frame, out) == FRAME_OUT, "frame layout");
static_assert(offsetof(call_frame, sp_before) == FRAME_SP_BEFORE, "frame layout");
static_assert(offsetof(call_frame, sp_after) == FRAME_SP_AFTER, "frame layout");
static_assert(offsetof(call_frame, spsr_out) == FRAME_SPSR_OUT, "frame layout");
static_assert(offsetof(call_frame, cpsr_out) == FRAME_CPSR_OUT, "frame layout");
static_assert(offsetof(call_frame, stack_hits) == FRAME_STACK_HITS, "frame layout");
static_assert(sizeof(call_frame) == FRAME_SIZE, "frame layout");

extern "C" {
void call_with_registers(void (*routine)(), call_frame* frame);
uint32_t semihost(uint32_t op, const void* arg);
uint32_t read_cpsr();
uint32_t read_midr();
uint32_t read_ctr();
uint32_t read_id_pfr1();
uint32_t read_id_mmfr0();
uint32_t read_id_isar4();
uint32_t read_sctlr();
void write_sctlr(uint32_t value);
uint32_t read_ttbr0();
uint32_t read_ttbcr();
uint32_t read_dacr();
uint32_t read_mpu_region7_data();
uint32_t read_mpu_region7_insn();
uint32_t read_mpu_dcacheable();
uint32_t read_mpu_icacheable();
uint32_t read_mpu_bufferable();
uint32_t read_mpu_data_ap();
uint32_t read_mpu_insn_ap();
void install_vectors(uint32_t ram_start, int has_vbar);

// HYP mode only.
uint32_t read_hvbar();
uint32_t read_hcr();
uint32_t read_hcptr();
uint32_t read_hstr();
uint32_t read_hsctlr();
uint32_t read_hdcr();
uint32_t read_vpidr();
uint32_t read_vmpidr();
uint32_t read_mpidr();
uint32_t read_icc_hsre();
uint32_t read_ich_hcr();
void write_hdcr(uint32_t value);
void write_hcr(uint32_t value);
void write_hcptr(uint32_t value);
void write_hstr(uint32_t value);
void write_vpidr(uint32_t value);
void write_vmpidr(uint32_t value);
void write_hvbar(uint32_t value);
void drop_to_svc();
// Supervisor mode: a hypervisor call with r0 and r1 as given; returns r0, r1 in *result.
void hvc_call_routine();
// Continues in HYP mode through hyp_request_jump at an ARM or a Thumb landing; returns the
// status word seen there and a marker that only the chosen landing sets.
void hyp_jump_and_back(int thumb, uint32_t* mode_seen, uint32_t* marker);
extern const uint32_t harness_hyp_vectors[8];
extern uint32_t harness_code_buffer[128];

// The code under test.
void caches_enable();
void caches_disable();
void caches_clean_range();
void cpu_ops_lookup();
void fill_section_table();
void hyp_stub_setup();
void hyp_request_set_vbar();
void hyp_request_jump();
extern const uint32_t cpu_ops_table[];
extern const uint32_t cpu_ops_table_end[];
// The routines that the table's slots enter.
void v3mpu_enable();
void v4mpu_enable();
void v4mmu_enable();
void fa526_enable();
void v6mmu_enable();
void v7mmu_enable();
void v3mpu_disable();
void v4mpu_disable();
void v4mmu_disable();
void v7mmu_disable();
void v3mpu_clean();
void v4mpu_clean();
void v4mmu_clean();
void v5tej_clean();
void fa526_clean();
void v6mmu_clean();
void v7mmu_clean();
extern const uint32_t hyp_stub_vector_table[8];
extern const uint32_t hyp_stub_bad_call;
extern const char image_code_start[];
extern const char image_code_end[];
}
#endif
