// Records that the kernel reads as configuration tables, byte for byte as the kernel expects
// them: little-endian, fixed-width, addresses as 32-bit words (no pointers, so the layouts hold
// in every build tree). Each table's GUID is in uefi/efi/efi_guids.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace uefi {

// The memory-reservation table, published empty (every field 0). EfiLoaderData pool.
struct memreserve_entry {
  uint32_t capacity;
  uint32_t count;
  uint64_t next;
};
static_assert(sizeof(memreserve_entry) == 16, "memreserve_entry is 16 bytes");
static_assert(offsetof(memreserve_entry, count) == 4, "count at 4");
static_assert(offsetof(memreserve_entry, next) == 8, "next at 8");

// The memory map and what GetMemoryMap returned beside it; one pool block of buffer_size + 24
// bytes. Installed for the kernel as EfiACPIReclaimMemory, otherwise EfiLoaderData.
struct memory_map_record {
  uint32_t map_size;   // bytes of descriptors stored (buffer_size before each call)
  uint32_t desc_size;  // distance from one descriptor to the next
  uint32_t desc_version;
  uint32_t map_key;
  uint32_t buffer_size;   // bytes available for descriptors
  uint32_t padding;       // never written
  uint8_t descriptors[];  // EFI_MEMORY_DESCRIPTOR entries, desc_size bytes apart
};
static_assert(sizeof(memory_map_record) == 24, "memory_map_record header is 24 bytes");
static_assert(offsetof(memory_map_record, map_key) == 0x0c, "map_key at 0x0c");
static_assert(offsetof(memory_map_record, buffer_size) == 0x10, "buffer_size at 0x10");
static_assert(offsetof(memory_map_record, descriptors) == 0x18, "descriptors at 0x18");
constexpr uint32_t MEMORY_MAP_RECORD_HEADER_SIZE = offsetof(memory_map_record, descriptors);

// The initial RAM disk, 8 bytes of EfiLoaderData pool.
struct initrd_record {
  uint32_t base;  // physical address of the first byte
  uint32_t size;  // bytes
};
static_assert(sizeof(initrd_record) == 8, "initrd_record is 8 bytes");
static_assert(offsetof(initrd_record, size) == 4, "size at 4");

// The framebuffer, 64 bytes of EfiACPIReclaimMemory pool, zero where not written. Packed: the
// words at 0x36 and 0x3a are unaligned, so the compiler writes them bytewise.
struct __attribute__((packed)) framebuffer_record {
  uint8_t reserved_00[15];
  uint8_t display_type;  // 0x70: a framebuffer from UEFI graphics output
  uint16_t reserved_10;
  uint16_t width;
  uint16_t height;
  uint16_t bits_per_pixel;
  uint32_t base_low;
  uint32_t byte_size;  // line_bytes * height
  uint32_t reserved_20;
  uint16_t line_bytes;
  uint8_t red_width;
  uint8_t red_shift;
  uint8_t green_width;
  uint8_t green_shift;
  uint8_t blue_width;
  uint8_t blue_shift;
  uint8_t spare_width;
  uint8_t spare_shift;
  uint32_t reserved_2e;
  uint16_t page_count;
  uint16_t reserved_34;
  uint32_t feature_flags;  // bit 0 always; bit 1 when base_high is not 0
  uint32_t base_high;
  uint16_t reserved_3e;
};
static_assert(sizeof(framebuffer_record) == 64, "framebuffer_record is 64 bytes");
static_assert(offsetof(framebuffer_record, display_type) == 0x0f, "display_type at 0x0f");
static_assert(offsetof(framebuffer_record, width) == 0x12, "width at 0x12");
static_assert(offsetof(framebuffer_record, height) == 0x14, "height at 0x14");
static_assert(offsetof(framebuffer_record, bits_per_pixel) == 0x16, "bits_per_pixel at 0x16");
static_assert(offsetof(framebuffer_record, base_low) == 0x18, "base_low at 0x18");
static_assert(offsetof(framebuffer_record, byte_size) == 0x1c, "byte_size at 0x1c");
static_assert(offsetof(framebuffer_record, line_bytes) == 0x24, "line_bytes at 0x24");
static_assert(offsetof(framebuffer_record, red_width) == 0x26, "red_width at 0x26");
static_assert(offsetof(framebuffer_record, blue_shift) == 0x2b, "blue_shift at 0x2b");
static_assert(offsetof(framebuffer_record, spare_shift) == 0x2d, "spare_shift at 0x2d");
static_assert(offsetof(framebuffer_record, page_count) == 0x32, "page_count at 0x32");
static_assert(offsetof(framebuffer_record, feature_flags) == 0x36, "feature_flags at 0x36");
static_assert(offsetof(framebuffer_record, base_high) == 0x3a, "base_high at 0x3a");
constexpr uint8_t FRAMEBUFFER_DISPLAY_TYPE_UEFI = 0x70;
constexpr uint32_t FRAMEBUFFER_FEATURE_ALWAYS = 0x1;
constexpr uint32_t FRAMEBUFFER_FEATURE_64BIT_BASE = 0x2;

// The processor state at entry and at the hand-off, 16 bytes of EfiLoaderData pool.
struct cpu_state_record {
  uint32_t cpsr_at_entry;
  uint32_t sctlr_at_entry;  // HSCTLR when entered in HYP mode
  uint32_t cpsr_at_handoff;
  uint32_t sctlr_at_handoff;
};
static_assert(sizeof(cpu_state_record) == 16, "cpu_state_record is 16 bytes");
static_assert(offsetof(cpu_state_record, cpsr_at_handoff) == 8, "cpsr_at_handoff at 8");

// The random seed, EfiACPIReclaimMemory pool: size, then that many seed bytes.
struct rng_seed_record {
  uint32_t size;
  uint8_t seed[];
};
static_assert(sizeof(rng_seed_record) == 4, "rng_seed_record header is 4 bytes");
static_assert(offsetof(rng_seed_record, seed) == 4, "seed at 4");

// A copy of the firmware's TPM event log, in a cleared pool block of size + 12 bytes of
// EfiACPIReclaimMemory.
struct tpm_log_record {
  uint32_t size;               // bytes of the copied log
  uint32_t final_events_size;  // bytes of final events at the time of the copy
  uint8_t log_format;          // 1 TCG 1.2, 2 crypto-agile
  uint8_t log[];
};
static_assert(offsetof(tpm_log_record, final_events_size) == 4, "final_events_size at 4");
static_assert(offsetof(tpm_log_record, log_format) == 8, "log_format at 8");
static_assert(offsetof(tpm_log_record, log) == 9, "log at 9");
static_assert(sizeof(tpm_log_record) == 12, "tpm_log_record header rounds to 12 bytes");

}  // namespace uefi
