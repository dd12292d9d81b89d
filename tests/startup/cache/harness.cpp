// Bare-metal checks of the cache and MMU requests, the processor table and the HYP stub, run
// under qemu-system-arm on one processor per run. Each request is called with chosen values in
// every register; afterwards the preserved ones, the stack pointer, the SPSR and the stack below
// sp must be as they were, and the request's effect on the control register, the translation
// registers and the section table must be the one this processor's row asks for.
#include <stddef.h>
#include <stdint.h>

#include "include/cp15.h"
#include "include/startup_state.h"
#include "tests/startup/cache/harness.h"

extern "C" {
// C linkage and these exact names matter for memset and memcpy alike: the compiler may emit calls
// to them on its own, for instance to zero the call_frame in sentinel_frame, and a bare-metal
// image has no C library to supply them.
void* memset(void* dst, int value, size_t size) {
  auto* p = static_cast<unsigned char*>(dst);
  for (size_t i = 0; i < size; ++i) {
    p[i] = static_cast<unsigned char>(value);
  }
  return dst;
}
void* memcpy(void* dst, const void* src, size_t size) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  for (size_t i = 0; i < size; ++i) {
    d[i] = s[i];
  }
  return dst;
}
}

namespace {

constexpr uint32_t SYS_WRITE0 = 0x04;
constexpr uint32_t ARM_MOV_PC_LR = 0xe1a0f00e;
constexpr uint32_t ARM_B = 0xea000000;  // always, with a 24-bit word offset
constexpr uint32_t ARM_B_MASK = 0xff000000;
constexpr uint32_t ARM_MOV_R0_IMM = 0xe3a00000;  // | imm8
constexpr uint32_t HCR_TWI_BIT = 1u << 13;
constexpr uint32_t HCPTR_TCP10_TCP11 = 3u << 10;
constexpr uint32_t HSTR_T15_BIT = 1u << 15;
// No entry that check_table expects can equal this value: the wanted entries have zeros in bits 12
// to 19, where this one has 0xdb. An entry that the enable skipped therefore shows up there as a
// mismatch too.
constexpr uint32_t TABLE_UNTOUCHED = 0xdeadbeef;
// One entry for each MiB of the 4 GiB address space; at four bytes an entry the table takes 16
// KiB, which is also the alignment that table_address rounds to.
constexpr uint32_t SECTIONS = 4096;

// What a row's slots do, as far as the checks can tell them apart.
enum class enable_kind { none, v3mpu, v4mpu, v4mmu, fa526, v6mmu, v7mmu };
// Shorter than enable_kind: there is no fa526 or v6mmu disable, so a row with one of those enables
// has to name a disable of another kind. That is why row_routines holds three separate kinds
// instead of one per row.
enum class disable_kind { none, v3mpu, v4mpu, v4mmu, v7mmu };
enum class clean_kind { none, v3mpu, v4mpu, v4mmu, v5tej, fa526, v6mmu, v7mmu };

struct row_routines {
  enable_kind enable;
  disable_kind disable;
  clean_kind clean;
};

// Raised only by check, which prints and carries on, so one run reports each mismatch it meets;
// harness_main turns the total into the verdict and its return value.
int failures = 0;

void put(const char* text) { semihost(SYS_WRITE0, text); }

// Writes the lowest digits nibbles, last one first, and drops whatever lies above: put_hex(0x1d3,
// 2) prints d3. The buffer holds eight digits and the terminator, so digits must not exceed 8.
void put_hex(uint32_t value, int digits = 8) {
  char text[9];
  for (int i = digits - 1; i >= 0; --i) {
    text[i] = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  }
  text[digits] = 0;
  put(text);
}

// Fills the buffer from the end, since the lowest digit comes out first: 123 leaves remainder 3
// and quotient 12, then 2 and 1, then 1 and 0. Ten places hold the largest 32-bit value, and the
// do-while makes 0 print as one digit. The time grows with the value, which is fine for a row
// number.
void put_dec(uint32_t value) {
  char text[11];
  int i = 10;
  text[i] = 0;
  do {
    uint32_t quotient = 0;
    while (value >= 10) {  // no division routine in a bare harness
      value -= 10;
      ++quotient;
    }
    text[--i] = static_cast<char>('0' + value);
    value = quotient;
  } while (value != 0);
  put(text + i);
}

void check(bool ok, const char* what, uint32_t got, uint32_t want) {
  if (ok) {
    return;
  }
  ++failures;
  put("FAIL ");
  put(what);
  put(": got ");
  put_hex(got);
  put(", want ");
  put_hex(want);
  put("\n");
}

void check_eq(const char* what, uint32_t got, uint32_t want) {
  check(got == want, what, got, want);
}

// Bits that must be set and bits that must be clear.
void check_bits(const char* what, uint32_t got, uint32_t set, uint32_t clear) {
  // On a mismatch only the set mask is printed as the wanted value. When the check is about bits
  // that must be clear, as after a disable where set is 0, the offending bits have to be read out
  // of the printed register value.
  check((got & set) == set && (got & clear) == 0, what, got, set);
}

// Two overloads, because a function pointer does not convert to const void* implicitly; both give
// the 32-bit address that the registers and table comparisons work with.
uint32_t address_of(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
uint32_t address_of(void (*f)()) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(f)); }

uint32_t mode_of(uint32_t psr) { return psr & PSR_MODE_MASK; }

// A frame with distinct values in every register, the SPSR set to a value of its own.
call_frame sentinel_frame(uint32_t kernel_address) {
  call_frame f{};
  for (uint32_t i = 0; i < 13; ++i) {
    // The register number appears twice, so a mismatch tells which register a stray value came
    // from: r5 would get 0xc0de0505 and r12 gets 0xc0de0c0c. The lines below then replace r4 to
    // r8, and callers overwrite the argument registers after this returns.
    f.in[i] = 0xc0de0000u | (i << 8) | i;
  }
  f.in[4] = kernel_address;
  f.in[5] = 0x55555555;
  f.in[6] = 0x66666666;
  f.in[7] = 0x77777777;
  f.in[8] = 0x88888888;
  f.spsr_in = 0x900001d3;  // N, V, IRQ and FIQ masked, supervisor mode
  return f;
}

const char* preserved_name(uint32_t r) {
  switch (r) {
    case 4: return "r4 (kernel_address)";
    case 5: return "r5";
    case 6: return "r6";
    case 7: return "r7 (machine_id)";
    default: return "r8 (loader_data_pointer)";
  }
}

// The register contract of a cache and MMU request: r4, r5, r7, r8 (and r6 outside the enable),
// sp, the SPSR, the mode and the stack below sp.
void check_request_contract(const char* request, const call_frame& f, bool keeps_r6) {
  put("  ");
  put(request);
  put(": contract\n");
  for (uint32_t r = 4; r <= 8; ++r) {
    if (r == 6 && !keeps_r6) {
      continue;
    }
    check_eq(preserved_name(r), f.out[r], f.in[r]);
  }
  check_eq("sp", f.sp_after, f.sp_before);
  check_eq("spsr", f.spsr_out, f.spsr_seen);
  // Only the mode field is compared, against the mode the harness is running in now; the condition
  // flags are free to change across a call.
  check_eq("mode", mode_of(f.cpsr_out), mode_of(read_cpsr()));
  check_eq("words changed below sp", f.stack_hits, 0);
}

void call_request(void (*request)(), call_frame& f) { call_with_registers(request, &f); }

// ----- lookup -----

uint32_t table_rows() {
  return (address_of(cpu_ops_table_end) - address_of(cpu_ops_table)) / CPU_OPS_ROW_SIZE;
}

// request is a byte offset within the row, like CPU_OPS_ROW_SIZE, so the sum is in bytes and is
// divided by four before it is added to a word pointer. The table is a parameter because
// chosen_row uses this on its copy as well as on the real one.
const uint32_t* table_slot(const uint32_t* table, uint32_t row, uint32_t request) {
  return table + (row * CPU_OPS_ROW_SIZE + request) / sizeof(uint32_t);
}

// The routine that a row's slot enters: the target of its branch, 0 for a return.
uint32_t slot_routine(uint32_t row, uint32_t request) {
  const uint32_t* slot = table_slot(cpu_ops_table, row, request);
  if (*slot == ARM_MOV_PC_LR) {
    return 0;
  }
  // A failed check does not stop the decoding below; the address that comes out will then normally
  // match no known routine and be reported again by the kind lookup.
  check((*slot & ARM_B_MASK) == ARM_B, "table slot: a branch or a return", *slot, ARM_B);
  // The left shift drops the opcode byte and brings the offset's sign to bit 31; the arithmetic
  // right shift by 6 then leaves the offset times four. The 8 added below is how far ahead the
  // program counter reads in ARM state. For 0xeafffffe the offset is -8, so the target is the slot
  // itself.
  const int32_t offset = static_cast<int32_t>(*slot << 8) >> 6;
  return address_of(slot) + 8 + static_cast<uint32_t>(offset);
}

// Identifies the routine by its address. 0, which slot_routine gives for a plain return, is the
// only value that yields none without a failure. A routine newly added to the table must be added
// here and given a case in check_enable_effect, or its row is checked as if it did nothing.
enable_kind enable_kind_of(uint32_t routine) {
  if (routine == address_of(v3mpu_enable)) {
    return enable_kind::v3mpu;
  }
  if (routine == address_of(v4mpu_enable)) {
    return enable_kind::v4mpu;
  }
  if (routine == address_of(v4mmu_enable)) {
    return enable_kind::v4mmu;
  }
  if (routine == address_of(fa526_enable)) {
    return enable_kind::fa526;
  }
  if (routine == address_of(v6mmu_enable)) {
    return enable_kind::v6mmu;
  }
  if (routine == address_of(v7mmu_enable)) {
    return enable_kind::v7mmu;
  }
  check(routine == 0, "enable slot: a routine the checks know", routine, 0);
  return enable_kind::none;
}

disable_kind disable_kind_of(uint32_t routine) {
  if (routine == address_of(v3mpu_disable)) {
    return disable_kind::v3mpu;
  }
  if (routine == address_of(v4mpu_disable)) {
    return disable_kind::v4mpu;
  }
  if (routine == address_of(v4mmu_disable)) {
    return disable_kind::v4mmu;
  }
  if (routine == address_of(v7mmu_disable)) {
    return disable_kind::v7mmu;
  }
  check(routine == 0, "disable slot: a routine the checks know", routine, 0);
  return disable_kind::none;
}

// Of these kinds the checks act only on v7mmu, which decides whether CP15BEN is cleared beforehand
// and examined afterwards; the others serve to recognise the slot's routine.
clean_kind clean_kind_of(uint32_t routine) {
  if (routine == address_of(v3mpu_clean)) {
    return clean_kind::v3mpu;
  }
  if (routine == address_of(v4mpu_clean)) {
    return clean_kind::v4mpu;
  }
  if (routine == address_of(v4mmu_clean)) {
    return clean_kind::v4mmu;
  }
  if (routine == address_of(v5tej_clean)) {
    return clean_kind::v5tej;
  }
  if (routine == address_of(fa526_clean)) {
    return clean_kind::fa526;
  }
  if (routine == address_of(v6mmu_clean)) {
    return clean_kind::v6mmu;
  }
  if (routine == address_of(v7mmu_clean)) {
    return clean_kind::v7mmu;
  }
  check(routine == 0, "clean slot: a routine the checks know", routine, 0);
  return clean_kind::none;
}

// The routines that a row selects, read from its slots; each kind's effects are checked on
// their own below.
row_routines routines_of_row(uint32_t row) {
  // Reads the real table; the returns that chosen_row writes go into its copy only, so the order
  // of the two calls does not affect the slots seen here.
  return {enable_kind_of(slot_routine(row, CPU_OPS_ENABLE)),
          disable_kind_of(slot_routine(row, CPU_OPS_DISABLE)),
          clean_kind_of(slot_routine(row, CPU_OPS_CLEAN))};
}

// Runs the real lookup code over the real table, copied into the code buffer with every slot
// replaced by a return: the lookup leaves the chosen row in r12.
uint32_t chosen_row() {
  // The table lies after the lookup code, and both are copied as one block. That keeps the
  // distance between them, so the copied code finds the copied table, and r12 has to be measured
  // from the copy.
  const uint32_t code_bytes = address_of(cpu_ops_table) - address_of(cpu_ops_lookup);
  const uint32_t rows = table_rows();
  const uint32_t total = code_bytes + rows * CPU_OPS_ROW_SIZE;
  check(total <= sizeof(harness_code_buffer), "lookup copy fits", total,
        sizeof(harness_code_buffer));
  memcpy(harness_code_buffer, reinterpret_cast<const void*>(cpu_ops_lookup), total);
  uint32_t* table = harness_code_buffer + code_bytes / 4;
  const uint32_t requests[] = {CPU_OPS_ENABLE, CPU_OPS_DISABLE, CPU_OPS_CLEAN};
  for (uint32_t row = 0; row < rows; ++row) {
    for (uint32_t request : requests) {
      *const_cast<uint32_t*>(table_slot(table, row, request)) = ARM_MOV_PC_LR;
    }
  }
  uint32_t row = rows;
  for (uint32_t request : requests) {
    call_frame f = sentinel_frame(0x1234);
    // r3 selects the slot in the chosen row. As that slot is now a return, the call comes back
    // with the registers just as the lookup left them, without running any cache or MMU routine.
    f.in[3] = request;
    auto* copy = reinterpret_cast<void (*)()>(reinterpret_cast<uintptr_t>(harness_code_buffer));
    call_request(copy, f);
    uint32_t offset = f.out[12] - address_of(table);
    row = 0;
    // Division by subtraction: an r12 two row sizes past the table start gives row 2 with nothing
    // left over. A remainder means that r12 pointed into the middle of a row, which the check
    // below reports.
    while (offset >= CPU_OPS_ROW_SIZE) {
      offset -= CPU_OPS_ROW_SIZE;
      ++row;
    }
    check_eq("lookup: r12 at a row start", offset, 0);
    check_eq("lookup: r9 = main ID", f.out[9], read_midr());
    check_eq("lookup: r0 (clean start) kept", f.out[0], f.in[0]);
    check_eq("lookup: r11 (clean end) kept", f.out[11], f.in[11]);
    check_request_contract("lookup", f, true);
  }
  return row;
}

// ----- clean -----

// Writes a routine that returns value into the code buffer, cleans it, and runs it.
void check_written_code_runs(uint32_t kernel_address, uint32_t value) {
  // The value goes into the instruction's 8-bit immediate, so it must stay below 256; a larger one
  // would spill into the rotation and register fields.
  harness_code_buffer[0] = ARM_MOV_R0_IMM | value;
  harness_code_buffer[1] = ARM_MOV_PC_LR;
  call_frame f = sentinel_frame(kernel_address);
  f.in[0] = address_of(harness_code_buffer);
  // The end is exclusive: two words were written, so it is the address of the third.
  f.in[1] = address_of(harness_code_buffer + 2);
  call_request(caches_clean_range, f);
  auto* routine =
      reinterpret_cast<uint32_t (*)()>(reinterpret_cast<uintptr_t>(harness_code_buffer));
  check_eq("code written before the clean runs after it", routine(), value);
}

void check_clean(uint32_t kernel_address, uint32_t value) {
  call_frame f = sentinel_frame(kernel_address);
  // Read as signed numbers, the end of this range is negative and lies below its start, so a loop
  // that compared the addresses as signed would stop at once or too early.
  f.in[0] = 0x7fffffe0;  // a range across 0x80000000
  f.in[1] = 0x80000040;
  call_request(caches_clean_range, f);
  check_request_contract((kernel_address & CACHES_OFF_BIT) ? "clean, caches off" : "clean", f,
                         true);

  call_frame empty = sentinel_frame(kernel_address);
  // With start equal to end there is nothing to clean, and the request must still return with the
  // register contract kept.
  empty.in[0] = empty.in[1] = address_of(harness_code_buffer);
  call_request(caches_clean_range, empty);
  check_request_contract("clean, empty range", empty, true);

  // The same two words are written and run twice with different values. Had the first routine
  // stayed in the instruction cache, the second call would return value instead of value + 1.
  check_written_code_runs(kernel_address, value);
  check_written_code_runs(kernel_address, value + 1);
}

// ----- enable and the section table -----

uint32_t table_address(uint32_t kernel_address) {
  // Room for the table is taken below the kernel address and the start rounded down to 16 KiB, so
  // 0x40005234 would become 0x40004000. TTBR0 needs that alignment for a full-size table, and
  // check_enable_effect holds the register to this same result.
  return (kernel_address - SECTION_TABLE_SIZE) & ~0x3fffu;
}

// Volatile, because the entries are written by the called routines behind the compiler's back;
// each read must go to memory.
volatile uint32_t* table_words(uint32_t kernel_address) {
  return reinterpret_cast<volatile uint32_t*>(
      static_cast<uintptr_t>(table_address(kernel_address)));
}

// Has to run before the enable: both later outcomes, a complete table and an untouched one, are
// judged against this filling.
void fill_table_area(uint32_t kernel_address) {
  volatile uint32_t* t = table_words(kernel_address);
  for (uint32_t i = 0; i < SECTIONS; ++i) {
    t[i] = TABLE_UNTOUCHED;
  }
}

void check_table_untouched(uint32_t kernel_address) {
  volatile uint32_t* t = table_words(kernel_address);
  uint32_t changed = 0;
  for (uint32_t i = 0; i < SECTIONS; ++i) {
    changed += t[i] != TABLE_UNTOUCHED;
  }
  check_eq("section table area untouched", changed, 0);
}

// Prints the table as runs of equal low bits: sections=000-3ff:c12,400-4ff:c0e,...
void print_table(volatile uint32_t* t) {
  put("  sections=");
  uint32_t start = 0;
  // The loop goes one step past the last entry so that the final run is closed and printed too; i
  // is tested before t[i] is read. Only the low 20 bits are compared, as the upper 12 hold each
  // section's own base and differ from entry to entry.
  for (uint32_t i = 1; i <= SECTIONS; ++i) {
    if (i < SECTIONS && (t[i] & 0xfffff) == (t[start] & 0xfffff)) {
      continue;
    }
    if (start != 0) {
      put(",");
    }
    put_hex(start, 3);
    put("-");
    put_hex(i - 1, 3);
    put(":");
    put_hex(t[start] & 0xfffff, 3);
    start = i;
  }
  put("\n");
}

// Cacheable inside the 256 MiB window from the table's 256 KiB boundary (none when it wraps),
// uncached outside, and every section of image code cacheable and executable, together with
// the section after the table builder's own.
void check_table(uint32_t kernel_address, uint32_t flags) {
  volatile uint32_t* t = table_words(kernel_address);
  // Section bases are compared with this start as whole addresses. If it were 0x40040000, the
  // section at 0x40000000 would begin below it and count as outside, while the one at 0x50000000
  // would still be inside, the end being 0x50040000.
  const uint32_t window_start = table_address(kernel_address) & ~0x3ffffu;
  // May wrap past 4 GiB: a start of 0xf0000000 gives an end of 0, and then no base can be both at
  // or above the start and below the end.
  const uint32_t window_end = window_start + 0x10000000u;
  const uint32_t first_code = address_of(image_code_start) >> 20;
  // The end address is exclusive, hence the 1 taken off: code ending at exactly 0x40100000 has its
  // last byte in section 0x400, not 0x401.
  uint32_t last_code = (address_of(image_code_end) - 1) >> 20;
  const uint32_t after_builder = (address_of(fill_section_table) + 0x100000u) >> 20;
  if (after_builder > last_code) {
    last_code = after_builder;
  }
  uint32_t wrong = 0;
  for (uint32_t i = 0; i < SECTIONS; ++i) {
    const uint32_t base = i << 20;
    uint32_t want = base | 0xc12;
    // Image code is tested first because it takes precedence over the window: inside it
    // SECTION_B_BIT is added to the flags, and outside it the section gets the cacheable flags in
    // place of 0xc12.
    if (i >= first_code && i <= last_code) {
      want = base | 0xc00 | flags | SECTION_B_BIT;
    } else if (base >= window_start && base < window_end) {
      want = base | 0xc00 | flags;
    }
    if (t[i] != want) {
      // Prints the first four mismatches at most, so a table that is wrong throughout does not
      // flood the output; all of them are counted.
      if (wrong < 4) {
        put("  entry ");
        put_hex(i, 3);
        put(": ");
        put_hex(t[i]);
        put(" want ");
        put_hex(want);
        put("\n");
      }
      ++wrong;
    }
  }
  check_eq("section entries as expected", wrong, 0);
  check(last_code > first_code, "image code spans a 1 MiB boundary", last_code, first_code + 1);
  print_table(t);
}

// QEMU's protection-unit model reads the enable bit back as 0 whatever is written. When the bit
// reads clear after an enable, it is written once more here: if it still reads clear, the model
// cannot show it and the bit is not checked (returned as a bit to add), else it is checked.
uint32_t unkept_mpu_enable(uint32_t after) {
  if (after & SCTLR_M_BIT) {
    return 0;
  }
  write_sctlr(after | SCTLR_M_BIT);
  const bool kept = (read_sctlr() & SCTLR_M_BIT) != 0;
  // Puts the register back as the enable left it, so the clean and disable that follow start from
  // the real result and not from this probe.
  write_sctlr(after);
  if (kept) {
    return 0;
  }
  put("  (this model does not keep the protection unit's enable bit)\n");
  return SCTLR_M_BIT;
}

// Shared by the v4mmu and v6mmu checks; the latter also wants the U bit set and the A bit clear.
constexpr uint32_t V4MMU_SET = SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT | SCTLR_BIT4 |
                               SCTLR_CP15BEN_BIT | SCTLR_I_BIT | SCTLR_RR_BIT;

void check_enable_effect(enable_kind kind, uint32_t kernel_address, uint32_t before,
                         uint32_t after) {
  // Read for the v7mmu kind alone. Such a row can also be chosen on a processor without virtual
  // memory support; the field is then 0, and the enable must turn on the caches but leave the MMU
  // off and the table area alone.
  const uint32_t vmsa = kind == enable_kind::v7mmu ? (read_id_mmfr0() & ID_MMFR0_VMSA_MASK) : 0;
  // Cases that build no section table return from within the switch; those that break go on to the
  // TTBR0, DACR and table checks after it.
  switch (kind) {
    case enable_kind::none:
      check_eq("control register unchanged", after, before);
      check_table_untouched(kernel_address);
      return;
    case enable_kind::v3mpu:
      // Adds the enable bit when the model cannot hold it, so that the other bits are still
      // checked in full.
      check_bits("control register", after | unkept_mpu_enable(after),
                 SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT, 0);
      check_eq("region 7", read_mpu_region7_data(), 0x3f);
      check_eq("cacheable bits", read_mpu_dcacheable(), 0x80);
      check_eq("bufferable bits", read_mpu_bufferable(), 0x80);
      check_eq("access permissions", read_mpu_data_ap(), 0xc000);
      check_table_untouched(kernel_address);
      return;
    case enable_kind::v4mpu:
      check_bits("control register", after | unkept_mpu_enable(after),
                 SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT | SCTLR_CP15BEN_BIT | SCTLR_I_BIT, 0);
      check_eq("data region 7", read_mpu_region7_data(), 0x3f);
      check_eq("instruction region 7", read_mpu_region7_insn(), 0x3f);
      check_eq("data cacheable bits", read_mpu_dcacheable(), 0x80);
      check_eq("instruction cacheable bits", read_mpu_icacheable(), 0x80);
      check_eq("bufferable bits", read_mpu_bufferable(), 0x80);
      check_eq("data access permissions", read_mpu_data_ap(), 0xc000);
      check_eq("instruction access permissions", read_mpu_insn_ap(), 0xc000);
      check_table_untouched(kernel_address);
      return;
    case enable_kind::v4mmu: check_bits("control register", after, V4MMU_SET, 0); break;
    case enable_kind::fa526:
      check_bits("control register", after, SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT | SCTLR_I_BIT,
                 0);
      check_eq("RR, bits 4 and 5 as they were",
               after & (SCTLR_RR_BIT | SCTLR_BIT4 | SCTLR_CP15BEN_BIT),
               before & (SCTLR_RR_BIT | SCTLR_BIT4 | SCTLR_CP15BEN_BIT));
      break;
    case enable_kind::v6mmu:
      check_bits("control register", after, V4MMU_SET | SCTLR_U_BIT, SCTLR_A_BIT);
      break;
    case enable_kind::v7mmu:
      check_bits(
          "control register", after,
          SCTLR_C_BIT | SCTLR_CP15BEN_BIT | SCTLR_I_BIT | SCTLR_U_BIT | (vmsa ? SCTLR_M_BIT : 0),
          SCTLR_TRE_BIT | SCTLR_A_BIT | (vmsa ? 0 : SCTLR_M_BIT));
      if (!vmsa) {
        check_table_untouched(kernel_address);
        return;
      }
      // With these clear, TTBR0 and its short-format table translate the whole address space. A
      // nonzero N would send the upper addresses through TTBR1, and PD0 would forbid table walks
      // through TTBR0.
      check_eq("TTBCR: EAE, PD0 and N clear",
               read_ttbcr() & (TTBCR_EAE_BIT | TTBCR_PD0_BIT | TTBCR_N_MASK), 0);
      break;
  }
  check_eq("TTBR0", read_ttbr0(), table_address(kernel_address));
  check_eq("DACR", read_dacr(), kind == enable_kind::v7mmu ? 0xfffffffd : 0xffffffff);
  check_table(kernel_address, kind == enable_kind::v7mmu ? 0x0e : 0x1e);
}

void check_disable_effect(disable_kind kind, uint32_t before, uint32_t after) {
  switch (kind) {
    case disable_kind::none: check_eq("control register unchanged", after, before); return;
    case disable_kind::v7mmu:
      check_bits("control register", after, 0, SCTLR_M_BIT | SCTLR_C_BIT);
      break;
    case disable_kind::v3mpu:
    case disable_kind::v4mpu:
    case disable_kind::v4mmu:
      check_bits("control register", after, 0, SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT);
      break;
  }
  // Here before is the value read after the enable, so an instruction cache that the enable turned
  // on must still be on after the disable.
  check_eq("instruction cache bit as it was", after & SCTLR_I_BIT, before & SCTLR_I_BIT);
}

// The ARMv7 routines must set CP15BEN themselves before they use the CP15 barriers: clear it.
void clear_cp15_barrier_enable(const row_routines& routines) {
  if (routines.clean == clean_kind::v7mmu) {
    write_sctlr(read_sctlr() & ~SCTLR_CP15BEN_BIT);
  }
}

void check_cp15_barriers_enabled(const row_routines& routines) {
  // The bit is examined only where ID_ISAR4 reports the barrier instructions; on other processors
  // with this clean routine it is left unchecked.
  if (routines.clean == clean_kind::v7mmu && (read_id_isar4() & ID_ISAR4_BARRIER_MASK) != 0) {
    check_bits("CP15BEN set by the clean", read_sctlr(), SCTLR_CP15BEN_BIT, 0);
  }
}

// The steps build on each other: the clean runs with the state the enable left, and the disable is
// compared with that state too. Callers give values ten apart, as each run uses value and value +
// 1 as return values of written code, and leftovers from an earlier run must not pass for new
// ones.
void run_enable_clean_disable(const row_routines& routines, uint32_t kernel_address,
                              uint32_t value) {
  put("enable at ");
  put_hex(kernel_address);
  put("\n");
  fill_table_area(kernel_address);
  clear_cp15_barrier_enable(routines);
  // Taken after CP15BEN is cleared, so the comparison with the state after the enable starts from
  // what the routine really found.
  const uint32_t before = read_sctlr();
  call_frame f = sentinel_frame(kernel_address);
  call_request(caches_enable, f);
  const uint32_t after = read_sctlr();
  put("  control register ");
  put_hex(before);
  put(" -> ");
  put_hex(after);
  put("\n");
  check_request_contract("enable", f, false);
  check_enable_effect(routines.enable, kernel_address, before, after);

  check_clean(kernel_address, value);

  call_frame d = sentinel_frame(kernel_address);
  call_request(caches_disable, d);
  const uint32_t off = read_sctlr();
  put("  after disable ");
  put_hex(off);
  put("\n");
  check_request_contract("disable", d, true);
  check_disable_effect(routines.disable, after, off);
}

// ----- HYP stub -----

void check_stub_setup_outside_hyp() {
  call_frame f = sentinel_frame(0x40008000);
  call_request(hyp_stub_setup, f);
  put("hyp_stub_setup outside HYP\n");
  // Outside HYP the setup has nothing to install and must leave r0 to r11 alone; r12 is not held
  // to that.
  for (uint32_t r = 0; r < 12; ++r) {
    check_eq("register unchanged", f.out[r], f.in[r]);
  }
  check_eq("sp", f.sp_after, f.sp_before);
  check_eq("spsr", f.spsr_out, f.spsr_seen);
}

void check_stub_setup_in_hyp() {
  put("hyp_stub_setup in HYP\n");
  const bool gic_sysregs = (read_id_pfr1() & ID_PFR1_GIC_MASK) != 0;
  // Values that the stub must replace: traps, and identities that are not the processor's.
  write_hcr(HCR_TWI_BIT);
  write_hcptr(HCPTR_TCP10_TCP11);
  write_hstr(HSTR_T15_BIT);
  write_vpidr(0x12345678);
  write_vmpidr(0x87654321);
  // Sets further bits on top of the current value and leaves the HPMN field as it is. The copy
  // read back below is what the later check reduces to that field, the only part the stub may
  // keep.
  write_hdcr(read_hdcr() | 0x00000f00);
  write_sctlr((read_sctlr() & ~SCTLR_CP15BEN_BIT) | SCTLR_WXN_BIT | SCTLR_UWXN_BIT);
  const uint32_t hdcr_before = read_hdcr();
  call_frame f = sentinel_frame(0x40008000);
  // The mode field is HYP here, whereas the frame's default names supervisor mode.
  f.spsr_in = 0x600001da;
  call_request(hyp_stub_setup, f);
  const uint32_t changeable[] = {0, 3, 12};
  for (uint32_t r = 0; r < 13; ++r) {
    bool may_change = false;
    for (uint32_t c : changeable) {
      may_change |= r == c;
    }
    if (!may_change) {
      check_eq("register kept by hyp_stub_setup", f.out[r], f.in[r]);
    }
  }
  check_eq("sp", f.sp_after, f.sp_before);
  check_eq("spsr", f.spsr_out, f.spsr_seen);
  check_eq("words changed below sp", f.stack_hits, 0);
  check_eq("HVBAR", read_hvbar(), address_of(hyp_stub_vector_table));
  check_eq("HCR", read_hcr(), 0);
  check_eq("HSTR", read_hstr(), 0);
  check_eq(
      "HSCTLR",
      read_hsctlr() & (HSCTLR_M_BIT | HSCTLR_C_BIT | HSCTLR_TE_BIT | SCTLR_I_BIT | SCTLR_A_BIT), 0);
  put("  HCPTR ");
  put_hex(read_hcptr());
  put(" HSCTLR ");
  put_hex(read_hsctlr());
  put(" HDCR ");
  put_hex(hdcr_before);
  put(" -> ");
  put_hex(read_hdcr());
  put("\n");
  check_eq("HDCR keeps only HPMN", read_hdcr(), hdcr_before & HDCR_HPMN_MASK);
  check_bits("SCTLR", read_sctlr(), SCTLR_CP15BEN_BIT,
             SCTLR_ITD_BIT | SCTLR_SED_BIT | SCTLR_WXN_BIT | SCTLR_UWXN_BIT);
  // In HYP mode read_midr returns the processor's own register, but from supervisor mode it
  // returns VPIDR. The lookup runs after the drop, so it would choose its row by the false
  // identity written above if the stub had not replaced it.
  check_eq("VPIDR", read_vpidr(), read_midr());
  check_eq("VMPIDR", read_vmpidr(), read_mpidr());
  // These registers may be accessed only where ID_PFR1 reports them; elsewhere the access is
  // undefined.
  if (gic_sysregs) {
    put("  GIC system registers present\n");
    check_bits("ICC_HSRE", read_icc_hsre(), ICC_HSRE_SRE_BIT | ICC_HSRE_ENABLE_BIT, 0);
    check_eq("ICH_HCR", read_ich_hcr(), 0);
  }
}

call_frame hvc_from_svc(uint32_t code, uint32_t operand) {
  call_frame f = sentinel_frame(0x40008000);
  f.in[0] = code;
  f.in[1] = operand;
  call_request(hvc_call_routine, f);
  // Starts at r1 because r0 carries the code in and the answer out.
  for (uint32_t r = 1; r < 13; ++r) {
    check_eq("register kept by the stub", f.out[r], f.in[r]);
  }
  return f;
}

// The order matters: the vectors are first moved to the harness table, whose answer to the next
// call also puts the stub's table back. Only then can the bad codes and the jumps below reach the
// stub again.
void check_stub_requests() {
  put("HYP stub requests from supervisor mode\n");
  call_frame set = sentinel_frame(0x40008000);
  set.in[0] = address_of(harness_hyp_vectors);
  call_request(hyp_request_set_vbar, set);
  check_eq("HYP_STUB_SET_VECTORS result", set.out[0], 0);
  // r0 returns the result and r1 may be used by the request, so the comparison starts at r2.
  for (uint32_t r = 2; r < 13; ++r) {
    check_eq("register kept by hyp_request_set_vbar", set.out[r], set.in[r]);
  }
  check_eq("sp", set.sp_after, set.sp_before);
  check_eq("spsr", set.spsr_out, set.spsr_seen);

  // The next call arrives at the new table, which reports HVBAR and restores the stub's.
  call_frame probe = sentinel_frame(0);
  probe.in[0] = 0x1234;
  call_request(hvc_call_routine, probe);
  check_eq("the next call reaches the new table", probe.out[0], 0x600dca11);
  check_eq("HVBAR moved", probe.out[1], address_of(harness_hyp_vectors));

  // A bad call answers HYP_STUB_BAD_CALL and leaves HVBAR alone even with a table as operand.
  check_eq("code 2", hvc_from_svc(2, address_of(harness_hyp_vectors)).out[0], HYP_STUB_BAD_CALL);
  // If the call with code 2 had moved HVBAR, this one would land in the harness table, whose
  // answer is 0x600dca11 and not the bad-call value.
  check_eq("HVBAR unchanged: the stub answers again", hvc_from_svc(3, 0).out[0], HYP_STUB_BAD_CALL);
  check_eq("the bad-call word", hyp_stub_bad_call, HYP_STUB_BAD_CALL);

  for (int thumb = 0; thumb <= 1; ++thumb) {
    // Both start at 0, which is neither HYP mode nor one of the two markers, so a landing that
    // never ran cannot pass.
    uint32_t mode_seen = 0;
    uint32_t marker = 0;
    hyp_jump_and_back(thumb, &mode_seen, &marker);
    check_eq(thumb ? "HYP_STUB_JUMP to Thumb: mode" : "HYP_STUB_JUMP to ARM: mode",
             mode_of(mode_seen), PSR_MODE_HYP);
    check_eq("HYP_STUB_JUMP: the landing ran", marker, thumb ? 0x7b : 0xa0);
  }
}

// Reads one word of the parameter block in RAM. The words mean something only if the one at offset
// 0 is PARAM_MAGIC, which harness_main tests before it uses any other.
uint32_t param(uint32_t ram_start, uint32_t offset) {
  return *reinterpret_cast<volatile uint32_t*>(
      static_cast<uintptr_t>(ram_start + PARAM_OFFSET + offset));
}

// VBAR comes with the security extensions, and QEMU keeps it on ARMv7-A models that hide them.
bool has_vbar() {
  // An architecture field of 0xf says that the processor is described by the ID registers. Older
  // ones lack them, so this returns before the reads below.
  if (((read_midr() >> MIDR_ARCH_SHIFT) & MIDR_ARCH_MASK) != 0xf) {
    return false;
  }
  const bool security = (read_id_pfr1() & 0xf0) != 0;
  const bool armv7_a =
      (read_id_isar4() & ID_ISAR4_BARRIER_MASK) != 0 && (read_id_mmfr0() & ID_MMFR0_VMSA_MASK) != 0;
  return security || armv7_a;
}

}  // namespace

// Does the HYP checks first, since the drop to supervisor mode ends them and everything after it
// expects that mode. The lookup then selects the row, and the row's routines decide which effects
// the clean, enable and disable runs must show. Returns 0 if no check failed, else 1.
extern "C" uint32_t harness_main(uint32_t ram_start) {
  const bool have_params = param(ram_start, 0) == PARAM_MAGIC;
  const uint32_t midr = read_midr();
  put("cache harness: midr ");
  put_hex(midr);
  put(" mode ");
  put_hex(mode_of(read_cpsr()), 2);
  put(" code ");
  put_hex(address_of(image_code_start));
  put("-");
  put_hex(address_of(image_code_end));
  put("\n");

  if (mode_of(read_cpsr()) == PSR_MODE_HYP) {
    check_stub_setup_in_hyp();
    drop_to_svc();
    put("now in mode ");
    put_hex(mode_of(read_cpsr()), 2);
    put("\n");
    check_eq("supervisor mode after the drop", mode_of(read_cpsr()), PSR_MODE_SVC);
    check_stub_requests();
  } else {
    check_stub_setup_outside_hyp();
  }
  install_vectors(ram_start, has_vbar());

  const uint32_t row = chosen_row();
  put("row ");
  put_dec(row);
  put("\n");
  // Without the magic word there is no expected row to compare with; the row that was found is
  // still printed and used.
  if (have_params) {
    check_eq("row chosen by the lookup", row, param(ram_start, PARAM_ROW));
  }
  const row_routines routines = routines_of_row(row);

  // The first clean runs before any enable, with CACHES_OFF_BIT passed in the kernel address, so
  // it also shows that the clean sets CP15BEN without help from an earlier enable.
  clear_cp15_barrier_enable(routines);
  check_clean(ram_start + KERNEL_RAM_OFFSET + CACHES_OFF_BIT, 10);
  check_cp15_barriers_enabled(routines);
  // Inside the window with the code, then with the code outside it, then a run's own choice.
  run_enable_clean_disable(routines, ram_start + KERNEL_RAM_OFFSET, 20);
  // Another 16 MiB up, the cacheable window starts above the image, so its code sections get their
  // cacheable entries only through the rule for image code in check_table.
  run_enable_clean_disable(routines, ram_start + 0x1000000 + KERNEL_RAM_OFFSET, 30);
  // A zero word means that the run asks for no further address.
  if (have_params && param(ram_start, PARAM_EXTRA_K) != 0) {
    run_enable_clean_disable(routines, param(ram_start, PARAM_EXTRA_K), 40);
  }

  put(failures == 0 ? "PASS\n" : "FAILED\n");
  return failures == 0 ? 0 : 1;
}
