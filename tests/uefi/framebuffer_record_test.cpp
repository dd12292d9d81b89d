// The framebuffer record as the kernel reads it: every one of its 64 bytes, filled from a
// graphics mode, and the two pixel-format routines behind it.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <array>

#include "tests/uefi/fake/fake_firmware.h"
#include "uefi/efi/efi_graphics_output.h"
#include "uefi/efi/efi_guids.h"
#include "uefi/framebuffer.h"
#include "uefi/kernel_records.h"

namespace {

using record_bytes = std::array<uint8_t, 64>;

void put8(record_bytes& bytes, uint32_t offset, uint32_t value) {
  bytes[offset] = static_cast<uint8_t>(value);
}

// Stores the low byte first, as the record is little-endian: 1920 is 0x0780, so 0x80 lands at
// offset and 0x07 at offset + 1. Bits above 15 are lost in put8's cast, so a value too wide for
// the field is cut, not rejected.
void put16(record_bytes& bytes, uint32_t offset, uint32_t value) {
  put8(bytes, offset, value);
  put8(bytes, offset + 1, value >> 8);
}

// Goes byte by byte through put16, so offsets that are not multiples of four, such as 0x36 and
// 0x3a, need no aligned store.
void put32(record_bytes& bytes, uint32_t offset, uint32_t value) {
  put16(bytes, offset, value);
  put16(bytes, offset + 2, value >> 16);
}

// What the kernel expects at each offset; every byte not named here is 0.
struct expected_record {
  uint32_t width;
  uint32_t height;
  uint32_t bits_per_pixel;
  // Low half of the 64-bit framebuffer address; base_high holds the rest. A base of 0x120000000 is
  // expected as 0x20000000 here and 1 there.
  uint32_t base_low;
  uint32_t byte_size;
  uint32_t line_bytes;
  uint8_t red_width, red_shift, green_width, green_shift, blue_width, blue_shift;
  // Width and shift of the reserved bits. The 8-bit formats expect 8 and 24 although their masks
  // are ignored; a bit-mask mode whose reserved mask is 0 expects 0 and 0.
  uint8_t spare_width, spare_shift;
  // In the cases below this is 1 while the base fits in 32 bits and 3 once base_high is needed.
  uint32_t feature_flags;
  uint32_t base_high;
};

// Builds the image from literal offsets instead of through framebuffer_record, so a shifted field
// in that struct shows up as a mismatch. The array starts zeroed, which makes a stray write at an
// offset not listed here fail the comparison too.
record_bytes bytes_of(const expected_record& e) {
  record_bytes bytes{};
  // This is the display type. Other tests read a 0 in that field as "the record was not filled".
  put8(bytes, 0x0f, 0x70);
  put16(bytes, 0x12, e.width);
  put16(bytes, 0x14, e.height);
  put16(bytes, 0x16, e.bits_per_pixel);
  put32(bytes, 0x18, e.base_low);
  put32(bytes, 0x1c, e.byte_size);
  put16(bytes, 0x24, e.line_bytes);
  put8(bytes, 0x26, e.red_width);
  put8(bytes, 0x27, e.red_shift);
  put8(bytes, 0x28, e.green_width);
  put8(bytes, 0x29, e.green_shift);
  put8(bytes, 0x2a, e.blue_width);
  put8(bytes, 0x2b, e.blue_shift);
  put8(bytes, 0x2c, e.spare_width);
  put8(bytes, 0x2d, e.spare_shift);
  put16(bytes, 0x32, 1);  // page_count
  put32(bytes, 0x36, e.feature_flags);
  put32(bytes, 0x3a, e.base_high);
  return bytes;
}

// A graphics-output protocol whose current mode is the one given; only Mode is read.
struct mode_fixture {
  // The three structs are chained by pointers into this same object: gop.Mode points at mode, and
  // mode.Info at info. A copied fixture would still point into its source, so build it in place
  // and keep it alive while gop is in use.
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL gop{};

  mode_fixture(uint32_t width, uint32_t height, EFI_GRAPHICS_PIXEL_FORMAT format,
               EFI_PIXEL_BITMASK masks, uint32_t pixels_per_line, uint64_t base) {
    info.HorizontalResolution = width;
    info.VerticalResolution = height;
    info.PixelFormat = format;
    info.PixelInformation = masks;
    info.PixelsPerScanLine = pixels_per_line;
    mode.MaxMode = 1;
    mode.Info = &info;
    mode.SizeOfInfo = sizeof(info);
    mode.FrameBufferBase = base;
    mode.FrameBufferSize = 0x12345;  // never used: the record computes its own size
    gop.Mode = &mode;
  }
};

struct fill_case {
  // Also becomes the test's name suffix, so it must be unique in the table and made of letters,
  // digits and underscores, as gtest requires.
  const char* name;
  uint32_t width;
  uint32_t height;
  EFI_GRAPHICS_PIXEL_FORMAT format;
  EFI_PIXEL_BITMASK masks;
  uint32_t pixels_per_line;
  uint64_t base;
  expected_record expected;
};

constexpr EFI_PIXEL_BITMASK NO_MASKS = {0, 0, 0, 0};
constexpr EFI_PIXEL_BITMASK MASKS_565 = {0xf800, 0x07e0, 0x001f, 0};
// Green covers bits 5 to 9, so the widths add up to 5 + 5 + 5 = 15 while the masks reach from bit
// 0 to bit 15, a span of 16. The two ways of computing a depth therefore give different answers
// for these masks.
constexpr EFI_PIXEL_BITMASK MASKS_GAPPED = {0xf800, 0x03e0, 0x001f, 0};  // a gap at bit 10
constexpr EFI_PIXEL_BITMASK MASKS_XRGB = {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000};
constexpr EFI_PIXEL_BITMASK MASKS_RGB_24 = {0x00ff0000, 0x0000ff00, 0x000000ff, 0};

// The expected line length is pixels_per_line * depth / 8 and the size is that times the height.
// With a 1056-pixel scan line at 32 bits: 1056 * 4 = 4224 bytes, and 4224 * 768 = 3244032. With
// the gapped masks the depth of 15 gives 640 * 15 / 8 = 1200.
const fill_case FILL_CASES[] = {
    {"rgb_1920x1080",
     1920,
     1080,
     PixelRedGreenBlueReserved8BitPerColor,
     NO_MASKS,
     1920,
     0x80000000,
     {1920, 1080, 32, 0x80000000, 8294400, 7680, 8, 0, 8, 8, 8, 16, 8, 24, 1, 0}},
    {"bgr_1920x1080",
     1920,
     1080,
     PixelBlueGreenRedReserved8BitPerColor,
     NO_MASKS,
     1920,
     0x80000000,
     {1920, 1080, 32, 0x80000000, 8294400, 7680, 8, 16, 8, 8, 8, 0, 8, 24, 1, 0}},
    // The masks of a bit-mask mode are ignored by the 8-bit formats.
    {"bgr_ignores_masks",
     800,
     600,
     PixelBlueGreenRedReserved8BitPerColor,
     MASKS_565,
     800,
     0x3000000,
     {800, 600, 32, 0x3000000, 1920000, 3200, 8, 16, 8, 8, 8, 0, 8, 24, 1, 0}},
    // The line length follows the scan line, not the visible width.
    {"scan_line_wider_than_width",
     1024,
     768,
     PixelBlueGreenRedReserved8BitPerColor,
     NO_MASKS,
     1056,
     0x40000000,
     {1024, 768, 32, 0x40000000, 3244032, 4224, 8, 16, 8, 8, 8, 0, 8, 24, 1, 0}},
    {"bit_mask_565",
     640,
     480,
     PixelBitMask,
     MASKS_565,
     640,
     0x10000000,
     {640, 480, 16, 0x10000000, 614400, 1280, 5, 11, 6, 5, 5, 0, 0, 0, 1, 0}},
    // The record's depth is the sum of the widths (15), one less than the masks' span.
    {"bit_mask_gapped",
     640,
     480,
     PixelBitMask,
     MASKS_GAPPED,
     640,
     0x10000000,
     {640, 480, 15, 0x10000000, 576000, 1200, 5, 11, 5, 5, 5, 0, 0, 0, 1, 0}},
    {"bit_mask_xrgb",
     800,
     600,
     PixelBitMask,
     MASKS_XRGB,
     832,
     0x10000000,
     {800, 600, 32, 0x10000000, 1996800, 3328, 8, 16, 8, 8, 8, 0, 8, 24, 1, 0}},
    // 1366 pixels of 24 bits: the line is 4098 bytes, not a multiple of the pixels' 8.
    {"bit_mask_24_odd_scan_line",
     1366,
     768,
     PixelBitMask,
     MASKS_RGB_24,
     1366,
     0x10000000,
     {1366, 768, 24, 0x10000000, 3147264, 4098, 8, 16, 8, 8, 8, 0, 0, 0, 1, 0}},
    {"base_above_4_gib",
     1024,
     768,
     PixelRedGreenBlueReserved8BitPerColor,
     NO_MASKS,
     1024,
     0x120000000ull,
     {1024, 768, 32, 0x20000000, 3145728, 4096, 8, 0, 8, 8, 8, 16, 8, 24, 3, 1}},
    {"base_at_4_gib",
     1024,
     768,
     PixelRedGreenBlueReserved8BitPerColor,
     NO_MASKS,
     1024,
     0x100000000ull,
     {1024, 768, 32, 0, 3145728, 4096, 8, 0, 8, 8, 8, 16, 8, 24, 3, 1}},
    // Width, height and line length are cut to 16 bits, and the size is taken from the values
    // as stored (20000 * 4 = 80000 is stored as 14464).
    {"wide_fields_cut",
     70000,
     66000,
     PixelRedGreenBlueReserved8BitPerColor,
     NO_MASKS,
     20000,
     0x50000000,
     {70000 & 0xffff, 66000 & 0xffff, 32, 0x50000000, 14464u * (66000 & 0xffff), 14464, 8, 0, 8, 8,
      8, 16, 8, 24, 1, 0}},
};

// gtest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// fill_case. Without it a failing case would be printed as a dump of raw bytes.
void PrintTo(const fill_case& c, std::ostream* out) { *out << c.name; }

class fill_framebuffer_record_cases : public testing::TestWithParam<fill_case> {};

TEST_P(fill_framebuffer_record_cases, writes_every_byte_the_kernel_reads) {
  const fill_case& c = GetParam();
  mode_fixture fixture(c.width, c.height, c.format, c.masks, c.pixels_per_line, c.base);
  // The alignment makes storage + 1 an odd address on each run; a plain byte array might happen to
  // start at an odd address and leave the record aligned. The extra byte in front doubles as the
  // guard checked at the end.
  alignas(8) uint8_t storage[64 + 1];
  // Bytes expected to be 0 already hold 0 here, so the test passes whether the fill writes them or
  // leaves them alone.
  memset(storage, 0, sizeof(storage));
  // One byte in, so that the record's words lie unaligned as well as its packed fields.
  auto* record = reinterpret_cast<uefi::framebuffer_record*>(storage + 1);
  uefi::fill_framebuffer_record(record, &fixture.gop);
  record_bytes actual;
  memcpy(actual.data(), storage + 1, actual.size());
  record_bytes expected = bytes_of(c.expected);
  for (uint32_t offset = 0; offset < actual.size(); ++offset) {
    // EXPECT rather than ASSERT, so one run reports the wrong bytes together; the offset is
    // printed in hex to match those in bytes_of.
    EXPECT_EQ(actual[offset], expected[offset]) << "byte 0x" << std::hex << offset;
  }
  EXPECT_EQ(storage[0], 0) << "wrote before the record";
}

INSTANTIATE_TEST_SUITE_P(modes, fill_framebuffer_record_cases, testing::ValuesIn(FILL_CASES),
                         [](const testing::TestParamInfo<fill_case>& info) {
                           return std::string(info.param.name);
                         });

struct mask_case {
  uint32_t mask;
  uint8_t shift;
  uint8_t width;
};

// The width runs from the lowest set bit to the highest, holes included: 0x0f0f has bits 0 and 11
// at its ends, giving 12 although eight bits are set. A mask of 0 has no lowest bit and must yield
// 0 for both results.
TEST(mask_shift_and_width, lowest_bit_and_span_with_holes_counted) {
  const mask_case cases[] = {
      {0, 0, 0},           {1, 0, 1},           {0xf800, 11, 5}, {0x07e0, 5, 6},
      {0x80000000, 31, 1}, {0xffffffff, 0, 32}, {0x0f0f, 0, 12}, {0x00ff0000, 16, 8},
  };
  for (const mask_case& c : cases) {
    // 0xaa equals none of the expected values, so an output left unwritten fails, also for the
    // zero mask.
    uint8_t shift = 0xaa;
    uint8_t width = 0xaa;
    uefi::mask_shift_and_width(c.mask, &shift, &width);
    EXPECT_EQ(shift, c.shift) << std::hex << c.mask;
    EXPECT_EQ(width, c.width) << std::hex << c.mask;
  }
}

struct depth_case {
  EFI_GRAPHICS_PIXEL_FORMAT format;
  EFI_PIXEL_BITMASK masks;
  uint8_t bits;
};

// The span starts at the lowest bit set in any of the masks, not at bit 0: blue alone at
// 0x00ff0000 gives 8. Red at 0x00ff0000 with blue at 0x000000ff gives 24, as the empty bits 8 to
// 15 between them count.
TEST(mode_bits_per_pixel, thirty_two_unless_bit_mask_then_the_span_of_all_masks) {
  const depth_case cases[] = {
      {PixelRedGreenBlueReserved8BitPerColor, NO_MASKS, 32},
      {PixelBlueGreenRedReserved8BitPerColor, MASKS_565, 32},  // masks ignored
      {PixelBltOnly, NO_MASKS, 32},
      {static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(7), NO_MASKS, 32},
      {PixelBitMask, MASKS_565, 16},
      {PixelBitMask, MASKS_GAPPED, 16},  // the gap counts here
      {PixelBitMask, MASKS_XRGB, 32},
      {PixelBitMask, NO_MASKS, 0},
      {PixelBitMask, {0, 0, 0x00ff0000, 0}, 8},
      {PixelBitMask, {0x00ff0000, 0, 0x000000ff, 0}, 24},
  };
  for (const depth_case& c : cases) {
    EXPECT_EQ(uefi::mode_bits_per_pixel(c.format, c.masks), c.bits)
        << "format " << c.format << " masks " << std::hex << c.masks.RedMask << " "
        << c.masks.GreenMask << " " << c.masks.BlueMask << " " << c.masks.ReservedMask;
  }
}

// ---- The configuration table ----

using framebuffer_table = fake_firmware_test;

TEST_F(framebuffer_table, created_zeroed_in_acpi_reclaim_pool_and_installed) {
  uefi::framebuffer_record* record = uefi::create_framebuffer_table();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(fake::find_table(OVREL_FRAMEBUFFER_RECORD_GUID), record);
  std::vector<fake::pool_allocation> pool = fake::caller_pool();
  // ASSERT, because pool[0] is read next. A size of exactly one also shows that creation leaves no
  // helper allocation behind.
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool[0].address, reinterpret_cast<uintptr_t>(record));
  EXPECT_EQ(pool[0].size, 64u);
  EXPECT_EQ(pool[0].type, uint32_t{EfiACPIReclaimMemory});
  // The fake hands out pool filled with 0xaf: every byte must have been cleared.
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(record);
  for (uint32_t i = 0; i < 64; ++i) {
    EXPECT_EQ(bytes[i], 0) << "byte " << i;
  }
}

// The two services fail at different stages. When AllocatePool fails there is nothing to undo;
// when InstallConfigurationTable fails the record already exists and has to be freed, which the
// empty pool proves. Neither failure prints anything.
TEST_F(framebuffer_table, failed_creation_leaves_no_table_and_no_pool) {
  for (const char* service : {"AllocatePool", "InstallConfigurationTable"}) {
    SCOPED_TRACE(service);
    // SetUp runs once per test but this loop makes two rounds, so the fake is reset here before
    // each failure is armed.
    fake::reset();
    fake::fail_call(service, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(uefi::create_framebuffer_table(), nullptr);
    EXPECT_EQ(fake::find_table(OVREL_FRAMEBUFFER_RECORD_GUID), nullptr);
    EXPECT_TRUE(fake::caller_pool().empty());
    EXPECT_EQ(fake::console_text(), "");
  }
}

TEST_F(framebuffer_table, dropped_table_is_withdrawn_and_freed) {
  uint32_t tables_before = fake::table_count();
  uefi::framebuffer_record* record = uefi::create_framebuffer_table();
  ASSERT_NE(record, nullptr);
  uefi::drop_framebuffer_table(record);
  EXPECT_EQ(fake::find_table(OVREL_FRAMEBUFFER_RECORD_GUID), nullptr);
  // The count must drop back as well: a lookup returning null could not tell a removed entry from
  // one left behind with a null pointer.
  EXPECT_EQ(fake::table_count(), tables_before);
  EXPECT_TRUE(fake::caller_pool().empty());
}

// Creation returns null on failure, so a caller may pass its result to the drop without checking
// it first.
TEST_F(framebuffer_table, dropping_null_calls_nothing) {
  size_t calls_before = fake::calls().size();
  uefi::drop_framebuffer_table(nullptr);
  EXPECT_EQ(fake::calls().size(), calls_before);
}

}  // namespace
