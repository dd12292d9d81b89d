// Page and pool helpers, the memory map record and the kernel's placement, against the fake
// firmware: what each call leaves allocated or installed, and where the kernel goes.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/uefi/fake/fake_firmware.h"
#include "uefi/command_line.h"
#include "uefi/console.h"
#include "uefi/efi/efi_guids.h"
#include "uefi/memory.h"

namespace {

constexpr uint64_t MIB = 0x100000;
constexpr uint64_t PAGE = 0x1000;
constexpr uint64_t FOUR_GIB = 0x100000000ull;
constexpr uint64_t RAM = fake::RAM_ATTRIBUTES;

using fake::console_has;

using memory_helpers = fake_firmware_test;

// ---- Kernel placement ----

struct placement_case {
  const char* name;
  uint64_t past_boundary;  // where free memory starts, past the 2 MiB boundary B
  uint64_t base;           // expected kernel base, relative to B
  uint32_t frees;          // FreePages calls: the head is only freed when there is one
  // True where the base moves up to the next 2 MiB boundary. Where the base stays at B the line
  // must be absent, so both outcomes are checked.
  bool info_message;
};

// The information line of a base rounded up past where free memory starts.
std::string new_base_line(uint64_t free_start, uint64_t base) {
  char line[120];
  // The line ends in a bare \n, although console_text() shows the same message ending in \r\n. Use
  // the result with console_has, not in an exact comparison with the console text.
  snprintf(line, sizeof(line), "Free memory starts at 0x%llx, setting kernel_base to 0x%llx\n",
           static_cast<unsigned long long>(free_start), static_cast<unsigned long long>(base));
  return line;
}

// B = 0x80200000: firmware data below it, one large free region from B + past_boundary.
TEST_F(memory_helpers, kernel_base_reservation_and_trimmed_allocation) {
  constexpr uint64_t B = 0x80200000;
  // The 34 MiB are taken at the start of free memory and 32 MiB are kept from base + 0x3000. At B
  // the head is 0x3000 bytes; at B + 0x3000 the reservation starts with the allocation, so there
  // is only a tail to free. At B + 0x4000 the reservation would start below the allocation, so the
  // base moves up 2 MiB: the head is then 0x1ff000 bytes and the tail a single page.
  const placement_case cases[] = {
      {"at B", 0, 0, 2, false},
      {"at B + 0x1000: base below the allocation", 0x1000, 0, 2, false},
      {"at B + 0x3000: no head to free", 0x3000, 0, 1, false},
      {"at B + 0x4000: base rounded up", 0x4000, 2 * MIB, 2, true},
  };
  for (const placement_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    uefi::message_level_limit = 10;  // shows the DEBUG line too
    uint64_t free_start = B + c.past_boundary;
    // The firmware data ends exactly where free memory begins, which makes free_start the lowest
    // address the allocation can take. For B + 0x3000 the first region is 0x203 pages long.
    fake::set_memory_map({
        {EfiBootServicesData, 0x80000000, (free_start - 0x80000000) / PAGE, RAM},
        {EfiConventionalMemory, free_start, 64 * MIB / PAGE, RAM},
    });
    uint32_t image = 0;
    uint32_t reservation = 0;
    uint32_t size = 0;
    ASSERT_EQ(EFI_SUCCESS, uefi::place_kernel_image(&image, &reservation, &size));

    uint64_t base = B + c.base;
    EXPECT_EQ(base + 0x8000, image);
    EXPECT_EQ(base + 0x3000, reservation);
    EXPECT_EQ(32 * MIB, size);
    // Only the reservation is left of the 34 MiB: head and tail went back, the map with them.
    std::vector<fake::page_allocation> held = fake::page_allocations();
    ASSERT_EQ(1u, held.size());
    EXPECT_EQ(base + 0x3000, held[0].address);
    EXPECT_EQ(32 * MIB / PAGE, held[0].pages);
    EXPECT_EQ(uint32_t{EfiLoaderData}, held[0].type);
    EXPECT_EQ(c.frees, fake::call_count("FreePages"));
    EXPECT_TRUE(fake::caller_pool().empty());

    EXPECT_EQ(c.info_message, console_has(new_base_line(free_start, base)));
    char debug[120];
    snprintf(debug, sizeof(debug), "DEBUG: image addr == 0x%x, reserve_addr == 0x%x\n", image,
             reservation);
    EXPECT_TRUE(console_has(debug)) << fake::console_text();
  }
}

// At the limit the image starts with: the new base is information, the placement line debug.
TEST_F(memory_helpers, placement_messages_at_their_levels) {
  constexpr uint64_t FREE_START = 0x80204000;
  fake::set_memory_map({
      {EfiBootServicesData, 0x80000000, (FREE_START - 0x80000000) / PAGE, RAM},
      {EfiConventionalMemory, FREE_START, 64 * MIB / PAGE, RAM},
  });
  uint32_t image = 0;
  uint32_t reservation = 0;
  uint32_t size = 0;
  ASSERT_EQ(EFI_SUCCESS, uefi::place_kernel_image(&image, &reservation, &size));
  // The whole console text is compared, not searched, so a DEBUG line at this limit would fail the
  // test. Free memory starts 0x4000 past a 2 MiB boundary, beyond the 0x3000 where the reservation
  // would begin, so the base goes up to the next boundary.
  EXPECT_EQ(fake::console_text(),
            "EFI stub: Free memory starts at 0x80204000, setting kernel_base to 0x80400000\r\n");
}

TEST_F(memory_helpers, kernel_placement_without_room_reports_and_writes_nothing) {
  // 33 MiB would hold the 32 MiB reservation, but the placement asks for 34 MiB before it trims,
  // so the region is too small.
  fake::set_memory_map({{EfiConventionalMemory, 0x80000000, 33 * MIB / PAGE, RAM}});
  // Three different nonzero values, so that an output that was cleared, or swapped with another,
  // shows up in the checks below.
  uint32_t image = 1;
  uint32_t reservation = 2;
  uint32_t size = 3;
  EXPECT_EQ(EFI_NOT_FOUND, uefi::place_kernel_image(&image, &reservation, &size));
  EXPECT_EQ(1u, image);
  EXPECT_EQ(2u, reservation);
  EXPECT_EQ(3u, size);
  EXPECT_TRUE(console_has("ERROR: Unable to allocate memory for uncompressed kernel.\n"));
  EXPECT_TRUE(fake::page_allocations().empty());
  EXPECT_TRUE(fake::caller_pool().empty());
}

// Whichever call fails, the placement either succeeds holding only the reservation, or returns
// the failure holding nothing.
TEST_F(memory_helpers, kernel_placement_failing_any_firmware_call) {
  // Each pass starts from a fresh fake and makes the nth firmware call fail. The loop has no bound
  // of its own: it ends on the first n beyond the number of calls the placement makes, when no
  // failure fires and the run must succeed.
  for (uint32_t n = 1;; ++n) {
    fake::reset();
    fake::sweep_fail_call(n);
    uint32_t image = 0;
    uint32_t reservation = 0;
    uint32_t size = 0;
    EFI_STATUS status = uefi::place_kernel_image(&image, &reservation, &size);
    if (!fake::sweep_fired()) {
      EXPECT_EQ(EFI_SUCCESS, status);
      break;
    }
    SCOPED_TRACE(fake::sweep_failed_call());
    EXPECT_TRUE(fake::caller_pool().empty());
    // A failed call does not have to fail the placement. If it reports success, the one allocation
    // left must start at the reported reservation, so the caller knows what it owns.
    if (status == EFI_SUCCESS) {
      ASSERT_EQ(1u, fake::page_allocations().size());
      EXPECT_EQ(reservation, fake::page_allocations()[0].address);
    } else {
      EXPECT_TRUE(fake::page_allocations().empty());
      EXPECT_TRUE(console_has("ERROR: Unable to allocate memory for uncompressed kernel.\n"));
    }
  }
}

// ---- The reservation's size from the kernel's ----

struct kernel_size_case {
  const char* name;
  uint32_t decompressed_size;
  uint32_t extra_size;
  uint64_t reservation_size;  // from base + 0x3000 to the kernel's end, in whole pages
};

// The reservation reaches from base + 0x3000 past the kernel's run address (base + 0x8000) and
// its size + extra bytes; never less than 32 MiB, and always taken as 2 MiB more, so that the
// placement rule is the same for every size. Each kernel is placed at each position past B, in
// a free region exactly as large as the allocation it needs, and then in one a page smaller.
TEST_F(memory_helpers, reservation_grows_to_the_kernels_end) {
  constexpr uint64_t B = 0x80200000;
  constexpr uint64_t LEAST = 32 * MIB;
  // The kernel runs 0x5000 above the start of the reservation (0x8000 - 0x3000), so that gap comes
  // out of the 32 MiB. A kernel of 0x1ffb000 bytes ends at base + 0x2003000, which is exactly base
  // + 0x3000 + 32 MiB.
  constexpr uint64_t FILLS_LEAST = LEAST - 0x5000;  // size + extra that ends exactly at 32 MiB
  // Expected sizes are size + extra + 0x5000, rounded up to a page, with 32 MiB as the floor. For
  // 63 MiB and 375,500 bytes: 0x3f00000 + 0x5bacc + 0x5000 = 0x3f60acc, which rounds up to
  // 0x3f61000. The one-byte-more cases come once from the size and once from the extra size, so
  // both have to be counted.
  const kernel_size_case kernels[] = {
      {"the sample kernel", 0x00e983c4, 0x5bacc, LEAST},
      {"a one-byte kernel", 1, 0, LEAST},
      {"size + extra exactly filling 32 MiB", FILLS_LEAST - 375500, 375500, LEAST},
      {"size + extra one byte more", FILLS_LEAST - 375500 + 1, 375500, LEAST + PAGE},
      {"the extra size alone one byte more", FILLS_LEAST, 1, LEAST + PAGE},
      {"63 MiB, extra 375,500", 63 * MIB, 375500, 0x3f61000},
      {"66 MiB, no extra", 66 * MIB, 0, 66 * MIB + 0x5000},
  };
  const placement_case positions[] = {
      {"at B", 0, 0, 2, false},
      {"at B + 0x1000", 0x1000, 0, 2, false},
      {"at B + 0x3000", 0x3000, 0, 1, false},
      {"at B + 0x4000", 0x4000, 2 * MIB, 2, true},
  };
  for (const kernel_size_case& k : kernels) {
    for (const placement_case& c : positions) {
      SCOPED_TRACE(testing::Message() << k.name << ", " << c.name);
      const uint64_t allocation = k.reservation_size + 2 * MIB;
      // With 0 the region is exactly large enough. With one page less the placement must fail at
      // every position, even at B + 0x3000, where the full 2 MiB would have been handed back as
      // the tail.
      for (uint64_t short_by : {uint64_t{0}, PAGE}) {
        fake::reset();
        fake::set_kernel_image(k.decompressed_size, k.extra_size);
        const uint64_t free_start = B + c.past_boundary;
        // The map record's pool comes from the small region at the top, so the kernel's
        // region stays exactly as large as given.
        fake::set_memory_map({
            {EfiBootServicesData, 0x80000000, (free_start - 0x80000000) / PAGE, RAM},
            {EfiConventionalMemory, free_start, (allocation - short_by) / PAGE, RAM},
            {EfiConventionalMemory, 0x8f000000, 256, RAM},
        });
        uint32_t image = 0;
        uint32_t reservation = 0;
        uint32_t size = 0;
        const EFI_STATUS status = uefi::place_kernel_image(&image, &reservation, &size);
        if (short_by != 0) {
          EXPECT_EQ(EFI_NOT_FOUND, status) << "placed in less than reservation + 2 MiB";
          EXPECT_TRUE(fake::page_allocations().empty());
          continue;
        }
        ASSERT_EQ(EFI_SUCCESS, status);
        const uint64_t base = B + c.base;
        EXPECT_EQ(base + 0x8000, image);
        EXPECT_EQ(base + 0x3000, reservation);
        EXPECT_EQ(k.reservation_size, size);
        // Widened to 64 bits before adding, so that a sum past 4 GiB could not wrap and pass the
        // comparison.
        EXPECT_LE(uint64_t{image} + k.decompressed_size + k.extra_size,
                  uint64_t{reservation} + size)
            << "the kernel runs past its reservation";
        EXPECT_LE(reservation, base + 0x4000) << "the section table lies below the reservation";
        std::vector<fake::page_allocation> held = fake::page_allocations();
        ASSERT_EQ(1u, held.size());
        EXPECT_EQ(base + 0x3000, held[0].address);
        EXPECT_EQ(k.reservation_size / PAGE, held[0].pages);
        EXPECT_EQ(c.frees, fake::call_count("FreePages"));
        EXPECT_EQ(c.info_message, console_has(new_base_line(free_start, base)));
        EXPECT_TRUE(fake::caller_pool().empty());
      }
    }
  }
}

// Sizes whose reservation cannot be one allocation below 4 GiB are refused before the firmware
// is asked for anything; the largest that can is asked for and simply finds no room.
TEST_F(memory_helpers, kernel_too_large_for_any_reservation_is_refused_untouched) {
  constexpr char TOO_LARGE[] =
      "ERROR: Kernel needs more memory than can be reserved below 4 GiB.\n";
  constexpr char NO_ROOM[] = "ERROR: Unable to allocate memory for uncompressed kernel.\n";
  // 0xffdfa000 bytes + 0x5000 is 0xffdff000 of reservation, 0xfffff000 with the 2 MiB.
  struct refusal_case {
    const char* name;
    uint32_t decompressed_size;
    uint32_t extra_size;
    bool refused;  // else: asked for, no room
  };
  // One byte over the limit makes the reservation 0xffdff001, which rounds up to 0xffe00000; the
  // extra 2 MiB then reach 4 GiB, one more than 32 bits can hold. The cases with huge words need a
  // 64-bit sum: 0x80000000 + 0x80000000 and 1 + 0xffffffff both wrap to 0 in 32 bits and would
  // look like a tiny kernel that fits in 32 MiB.
  const refusal_case cases[] = {
      {"the largest that can be asked for", 0xffdfa000, 0, false},
      {"the same, split between size and extra", 0xffd00000, 0xfa000, false},
      {"one byte more", 0xffdfa001, 0, true},
      {"one byte more in the extra size", 0xffdfa000, 1, true},
      {"size and extra adding up to 4 GiB", 0x80000000, 0x80000000, true},
      {"both words all ones", 0xffffffff, 0xffffffff, true},
      {"extra size all ones", 1, 0xffffffff, true},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    fake::set_kernel_image(c.decompressed_size, c.extra_size);
    uint32_t image = 1;
    uint32_t reservation = 2;
    uint32_t size = 3;
    EXPECT_EQ(c.refused ? EFI_OUT_OF_RESOURCES : EFI_NOT_FOUND,
              uefi::place_kernel_image(&image, &reservation, &size));
    EXPECT_EQ(1u, image);
    EXPECT_EQ(2u, reservation);
    EXPECT_EQ(3u, size);
    EXPECT_EQ(c.refused, console_has(TOO_LARGE)) << fake::console_text();
    EXPECT_EQ(!c.refused, console_has(NO_ROOM)) << fake::console_text();
    // An accepted size reads the map with two calls, one to learn the buffer size and one to fill
    // the buffer. A refused size makes neither.
    EXPECT_EQ(c.refused ? 0u : 2u, fake::call_count("GetMemoryMap"))
        << "the memory map was read before the refusal";
    // Zero for the accepted sizes too: the room is looked for in the map, and without a fitting
    // region the firmware is not asked for pages.
    EXPECT_EQ(0u, fake::call_count("AllocatePages"));
    EXPECT_TRUE(fake::page_allocations().empty());
    EXPECT_TRUE(fake::caller_pool().empty());
  }
}

// ---- Pages at the lowest fitting address ----

struct lowest_case {
  const char* name;
  std::vector<fake::memory_region> map;
  uint32_t size;
  uint32_t alignment;
  uint32_t min_address;
  uint32_t refuse_first;  // AllocateAddress calls the firmware refuses, from the first
  EFI_STATUS status;
  uint32_t address;
  // Counts attempts at regions that fit. A region that is passed over for its type, attributes,
  // size or address costs no firmware call.
  uint32_t allocate_calls;
};

TEST_F(memory_helpers, lowest_pages_above_walk_the_map_in_its_order) {
  // In the alignment case the region runs from 0x80001000 to 0x80101000; its first 1 MiB boundary
  // is 0x80100000, which leaves one page where 0x80000 bytes are needed. A minimum of 0x80010001
  // rounded up to 0x4000 gives 0x80014000. With alignment 16 the page size takes over, so
  // 0x80001001 becomes 0x80002000. In the last case the regions fail for different reasons: 64 KiB
  // is too small, loader code is not free, and the third starts at 4 GiB.
  const lowest_case cases[] = {
      {"hot-pluggable region first",
       {{EfiConventionalMemory, 0x80000000, 256, RAM | EFI_MEMORY_HOT_PLUGGABLE},
        {EfiConventionalMemory, 0x80200000, 256, RAM}},
       0x10000,
       0x1000,
       0,
       0,
       EFI_SUCCESS,
       0x80200000,
       1},
      {"first region holds the pages, but not at the alignment",
       {{EfiConventionalMemory, 0x80001000, 256, RAM},
        {EfiConventionalMemory, 0x80200000, 256, RAM}},
       0x80000,
       0x100000,
       0,
       0,
       EFI_SUCCESS,
       0x80200000,
       1},
      {"the firmware refuses the first fitting region",
       {{EfiConventionalMemory, 0x80000000, 256, RAM},
        {EfiConventionalMemory, 0x80200000, 256, RAM}},
       0x10000,
       0x1000,
       0,
       1,
       EFI_SUCCESS,
       0x80200000,
       2},
      {"a region above 4 GiB first in map order",
       {{EfiConventionalMemory, FOUR_GIB, 0x40000, RAM},
        {EfiConventionalMemory, 0x80200000, 256, RAM}},
       0x10000,
       0x1000,
       0,
       0,
       EFI_SUCCESS,
       0x80200000,
       1},
      {"minimum inside a region, rounded up to the alignment",
       {{EfiConventionalMemory, 0x80000000, 256, RAM}},
       0x1000,
       0x4000,
       0x80010001,
       0,
       EFI_SUCCESS,
       0x80014000,
       1},
      {"an alignment below a page counts as a page; a partial page as a whole one",
       {{EfiConventionalMemory, 0x80000000, 256, RAM}},
       0x1001,
       16,
       0x80001001,
       0,
       EFI_SUCCESS,
       0x80002000,
       1},
      {"nothing fits",
       {{EfiConventionalMemory, 0x80000000, 16, RAM},
        {EfiLoaderCode, 0x80200000, 256, RAM},
        {EfiConventionalMemory, FOUR_GIB, 0x40000, RAM}},
       0x20000,
       0x1000,
       0,
       0,
       EFI_NOT_FOUND,
       0,
       0},
  };
  for (const lowest_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    fake::set_memory_map(c.map);
    for (uint32_t n = 1; n <= c.refuse_first; ++n) {
      // Refuses the first refuse_first attempts in a row, so the search has to go on to the next
      // fitting region instead of returning the firmware's error.
      fake::fail_call("AllocatePages", n, EFI_NOT_FOUND);
    }
    uint32_t address = 0;
    EXPECT_EQ(c.status,
              uefi::allocate_lowest_pages_above(c.size, c.alignment, &address, c.min_address));
    EXPECT_EQ(c.address, address);
    EXPECT_EQ(c.allocate_calls, fake::call_count("AllocatePages"));
    EXPECT_TRUE(fake::caller_pool().empty()) << "the map record is freed";
    std::vector<fake::page_allocation> held = fake::page_allocations();
    if (c.status == EFI_SUCCESS) {
      ASSERT_EQ(1u, held.size());
      EXPECT_EQ(c.address, held[0].address);
      // Rounds up to whole pages: 0x1001 bytes give 2 pages, 0x1000 bytes give 1.
      EXPECT_EQ((c.size + PAGE - 1) / PAGE, held[0].pages);
    } else {
      EXPECT_TRUE(held.empty());
    }
  }
}

TEST_F(memory_helpers, lowest_pages_above_return_the_map_failure) {
  // The map record is the first thing the search allocates, so failing the first AllocatePool
  // stops it before it has a map to look through. The status must come back unchanged and no pages
  // may be requested.
  fake::fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  uint32_t address = 7;
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, uefi::allocate_lowest_pages_above(0x1000, 0x1000, &address, 0));
  EXPECT_EQ(7u, address);
  EXPECT_EQ(0u, fake::call_count("AllocatePages"));
}

struct region_case {
  const char* name;
  EFI_MEMORY_DESCRIPTOR region;
  uint64_t bytes;
  uint32_t alignment;
  uint32_t min_address;
  bool fits;
  // Expected start, or 0 when the region does not fit: the output begins at 0 and must be left
  // alone on a refusal.
  uint64_t start;
};

// Builds a free region for a direct call to lowest_fitting_start, with no firmware map behind it.
// Fields that are not set here stay zero.
EFI_MEMORY_DESCRIPTOR conventional(uint64_t start, uint64_t pages, uint64_t attribute = RAM) {
  EFI_MEMORY_DESCRIPTOR d = {};
  d.Type = EfiConventionalMemory;
  d.PhysicalStart = start;
  d.NumberOfPages = pages;
  d.Attribute = attribute;
  return d;
}

// Regions that reach 4 GiB cannot be backed by the fake firmware: their cases are here.
TEST(lowest_fitting_start, only_the_regions_part_below_four_gib_counts) {
  // Differs from the fitting first case in its type, and its request is smaller, so the type is
  // what gets it refused.
  EFI_MEMORY_DESCRIPTOR loader_data = conventional(0x80000000, 256);
  loader_data.Type = EfiLoaderData;
  // 256 pages are exactly 0x100000 bytes, so 255 miss by one page. The regions at 0xffc00000 are
  // 64 MiB long but have only 4 MiB below 4 GiB: 0x400000 bytes end exactly at the limit, 0x401000
  // go one page over it. A start of 4 GiB + 0x200000 would look like 0x200000 if it were cut to 32
  // bits, so it has to be compared in full width.
  const region_case cases[] = {
      {"free region", conventional(0x80000000, 256), 0x100000, 0x1000, 0, true, 0x80000000},
      {"not free", loader_data, 0x1000, 0x1000, 0, false, 0},
      {"hot-pluggable", conventional(0x80000000, 256, RAM | EFI_MEMORY_HOT_PLUGGABLE), 0x1000,
       0x1000, 0, false, 0},
      {"too few pages", conventional(0x80000000, 255), 0x100000, 0x1000, 0, false, 0},
      {"minimum past the region", conventional(0x80000000, 256), 0x1000, 0x1000, 0x80100000, false,
       0},
      {"crosses 4 GiB, fits below it", conventional(0xffc00000, 0x4000), 0x400000, 0x1000, 0, true,
       0xffc00000},
      {"crosses 4 GiB, fits only across it", conventional(0xffc00000, 0x4000), 0x401000, 0x1000, 0,
       false, 0},
      {"crosses 4 GiB, 34 MiB from 4 MiB below", conventional(0xffc00000, 0x4000), 0x2200000,
       0x1000, 0, false, 0},
      {"starts at 4 GiB", conventional(FOUR_GIB, 0x40000), 0x1000, 0x1000, 0, false, 0},
      {"starts above 4 GiB", conventional(FOUR_GIB + 0x200000, 16), 0x1000, 0x1000, 0, false, 0},
  };
  for (const region_case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t start = 0;
    EXPECT_EQ(c.fits,
              uefi::lowest_fitting_start(c.region, c.bytes, c.alignment, c.min_address, &start));
    EXPECT_EQ(c.start, start);
  }
}

// ---- Pages below a maximum, freeing by byte count ----

TEST_F(memory_helpers, pages_below_end_at_or_below_the_maximum) {
  struct below_case {
    uint32_t size;
    uint32_t max_address;
    uint32_t address;
    uint32_t pages;
  };
  // The default map's free memory ends at 0x8f000000; the firmware allocates top-down.
  const below_case cases[] = {
      {1, 0xffffffff, 0x8efff000, 1},      {0x1001, 0xffffffff, 0x8effe000, 2},
      {0x1000, 0x85000fff, 0x85000000, 1},  // the last byte of a page
      {0x1000, 0x85001000, 0x85000000, 1},  // on a page boundary: the byte before counts
      {0x1000, 0x85000800, 0x84fff000, 1},  // inside a page: that page is out of reach
  };
  for (const below_case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.size << " below " << c.max_address);
    fake::reset();
    uint32_t address = 0;
    ASSERT_EQ(EFI_SUCCESS, uefi::allocate_pages_below(c.size, &address, c.max_address));
    EXPECT_EQ(c.address, address);
    std::vector<fake::page_allocation> held = fake::page_allocations();
    ASSERT_EQ(1u, held.size());
    EXPECT_EQ(c.pages, held[0].pages);
    EXPECT_EQ(uint32_t{EfiLoaderData}, held[0].type);
  }
}

TEST_F(memory_helpers, pages_below_leave_the_address_alone_on_failure) {
  uint32_t address = 0x1234;
  // A maximum of 0x80000fff leaves just the page at 0x80000000, which lies below the default map's
  // free memory.
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, uefi::allocate_pages_below(0x1000, &address, 0x80000fff));
  EXPECT_EQ(0x1234u, address);
}

TEST_F(memory_helpers, freeing_by_byte_count_rounds_up_to_pages) {
  struct free_case {
    uint32_t bytes;
    uint32_t pages_allocated;
    uint32_t calls;
  };
  // 0x1001 bytes must release both pages in one call. A count of 0 makes no FreePages call, so the
  // page allocated for that case is still held afterwards.
  const free_case cases[] = {{1, 1, 1}, {0x1000, 1, 1}, {0x1001, 2, 1}, {0, 1, 0}};
  for (const free_case& c : cases) {
    SCOPED_TRACE(c.bytes);
    fake::reset();
    EFI_PHYSICAL_ADDRESS address = 0;
    ASSERT_EQ(EFI_SUCCESS, uefi::boot_services()->AllocatePages(AllocateAnyPages, EfiLoaderData,
                                                                c.pages_allocated, &address));
    uefi::free_pages_bytes(c.bytes, static_cast<uint32_t>(address));
    EXPECT_EQ(c.calls, fake::call_count("FreePages"));
    EXPECT_EQ(c.calls == 0 ? 1u : 0u, fake::page_allocations().size());
  }
}

// ---- The memory map record ----

TEST_F(memory_helpers, map_record_holds_the_map_with_thirty_two_descriptors_to_spare) {
  struct record_case {
    bool install;
    uint32_t descriptor_size;
    uint32_t pool_type;
  };
  // An installed record goes into ACPI reclaim memory, one for the caller's own use into loader
  // data. The strides of 48 and 40 make sure the record is filled and walked by the size the
  // firmware reports, not by a fixed one.
  const record_case cases[] = {
      {false, 48, EfiLoaderData},
      {true, 48, EfiACPIReclaimMemory},
      {false, 40, EfiLoaderData},
  };
  for (const record_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "install " << c.install << ", stride " << c.descriptor_size);
    fake::reset();
    fake::set_descriptor_size(c.descriptor_size);
    // Taken before the call, because the record's own pool block can split a region and lengthen
    // the map. The spare descriptors absorb that growth: 32 * 48 is 1536 bytes, 32 * 40 is 1280.
    uint32_t probed = fake::memory_map().size() * c.descriptor_size;
    uefi::memory_map_record* record = nullptr;
    ASSERT_EQ(EFI_SUCCESS, uefi::get_memory_map_record(&record, c.install));
    ASSERT_NE(nullptr, record);

    EXPECT_EQ(probed + 32 * c.descriptor_size, record->buffer_size);
    EXPECT_LE(record->map_size, record->buffer_size);
    EXPECT_EQ(c.descriptor_size, record->desc_size);
    EXPECT_EQ(1u, record->desc_version);
    // The key must still be the current one when the call returns. UEFI refuses to leave boot
    // services with an outdated key, so nothing may change the map after it has been read into the
    // record.
    EXPECT_EQ(fake::map_key(), record->map_key);
    // The map as it stands, the record's own pool block included.
    std::vector<fake::memory_region> regions = fake::memory_map();
    ASSERT_EQ(regions.size() * c.descriptor_size, record->map_size);
    for (size_t i = 0; i < regions.size(); ++i) {
      // Copied out instead of read through a cast pointer, because entries lie desc_size bytes
      // apart, which can be more than sizeof(d).
      EFI_MEMORY_DESCRIPTOR d;
      memcpy(&d, record->descriptors + i * c.descriptor_size, sizeof(d));
      EXPECT_EQ(regions[i].start, d.PhysicalStart);
      EXPECT_EQ(regions[i].pages, d.NumberOfPages);
    }

    std::vector<fake::pool_allocation> pool = fake::caller_pool();
    ASSERT_EQ(1u, pool.size());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(record), pool[0].address);
    // The record and its descriptors share one pool block, 24 bytes longer than the descriptor
    // buffer. One FreePool on the record therefore releases everything.
    EXPECT_EQ(record->buffer_size + 24, pool[0].size);
    EXPECT_EQ(c.pool_type, pool[0].type);
    EXPECT_EQ(c.install ? record : nullptr, fake::find_table(OVREL_MEMORY_MAP_RECORD_GUID));
    if (c.install) {
      // Installing a null table removes the entry. This comes before FreePool so that the
      // configuration table does not point at freed memory.
      uefi::boot_services()->InstallConfigurationTable(&OVREL_MEMORY_MAP_RECORD_GUID, nullptr);
    }
    uefi::boot_services()->FreePool(record);
  }
}

TEST_F(memory_helpers, map_record_failures_leave_nothing_allocated_or_installed) {
  struct failure_case {
    const char* service;
    uint32_t nth;
    EFI_STATUS injected;
    bool install;
    EFI_STATUS status;
  };
  // The probe normally answers EFI_BUFFER_TOO_SMALL, so here a different error from it becomes
  // EFI_LOAD_ERROR. The same EFI_BUFFER_TOO_SMALL from the second call is a real failure, for
  // example when the map has outgrown the spare room, and is passed on as it is.
  const failure_case cases[] = {
      {"GetMemoryMap", 1, EFI_INVALID_PARAMETER, false, EFI_LOAD_ERROR},  // probe
      {"AllocatePool", 1, EFI_OUT_OF_RESOURCES, false, EFI_OUT_OF_RESOURCES},
      {"AllocatePool", 1, EFI_OUT_OF_RESOURCES, true, EFI_OUT_OF_RESOURCES},
      {"InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES, true, EFI_OUT_OF_RESOURCES},
      {"GetMemoryMap", 2, EFI_BUFFER_TOO_SMALL, false, EFI_BUFFER_TOO_SMALL},
      {"GetMemoryMap", 2, EFI_BUFFER_TOO_SMALL, true, EFI_BUFFER_TOO_SMALL},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.service << " " << c.nth << ", install " << c.install);
    fake::reset();
    fake::fail_call(c.service, c.nth, c.injected);
    uefi::memory_map_record* record = nullptr;
    EXPECT_EQ(c.status, uefi::get_memory_map_record(&record, c.install));
    EXPECT_EQ(nullptr, record);
    EXPECT_TRUE(fake::caller_pool().empty());
    // Matters most for the failed second read with install set: no entry may be left pointing at
    // the freed record.
    EXPECT_EQ(0u, fake::table_count());
  }
}

// ---- Configuration tables ----

TEST_F(memory_helpers, configuration_table_by_guid_takes_the_first_match) {
  // One bit off in the last byte. As it stands first in the table, a comparison that stopped short
  // of all 16 bytes would return it instead of the real match.
  EFI_GUID near_miss = OVREL_CPU_STATE_RECORD_GUID;
  near_miss.Data4[7] ^= 1;
  int first = 0;
  int second = 0;
  int other = 0;
  EFI_CONFIGURATION_TABLE entries[] = {
      {near_miss, &other},
      {OVREL_CPU_STATE_RECORD_GUID, &first},
      {OVREL_CPU_STATE_RECORD_GUID, &second},
  };
  fake::system_table()->ConfigurationTable = entries;
  fake::system_table()->NumberOfTableEntries = 3;
  EXPECT_EQ(&first, uefi::find_configuration_table(OVREL_CPU_STATE_RECORD_GUID));
  EXPECT_EQ(&other, uefi::find_configuration_table(near_miss));
  EXPECT_EQ(nullptr, uefi::find_configuration_table(EFI_DTB_TABLE_GUID));
  // The entries are still in place here, so the lookup has to go by the count and not by what the
  // pointer leads to.
  fake::system_table()->NumberOfTableEntries = 0;
  EXPECT_EQ(nullptr, uefi::find_configuration_table(OVREL_CPU_STATE_RECORD_GUID));
}

// ---- Moving an image to new pages ----

TEST_F(memory_helpers, image_copied_to_the_preferred_address_or_the_lowest_fitting_one) {
  struct copy_case {
    const char* name;
    uint32_t preferred;
    uint32_t expected;
  };
  // The default map: free memory from 0x80100000; the source image sits at its top.
  const copy_case cases[] = {
      {"preferred address free", 0x80400000, 0x80400000},
      {"preferred address taken: lowest above the minimum", 0x8f000000, 0x80200000},
  };
  for (const copy_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    EFI_PHYSICAL_ADDRESS old_pages = 0;
    ASSERT_EQ(EFI_SUCCESS,
              uefi::boot_services()->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &old_pages));
    uint8_t* old_image = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(old_pages));
    for (int i = 0; i < 0x1800; ++i) {
      // The bytes step through all 256 values, so a target left blank or shifted by a few bytes
      // does not compare equal.
      old_image[i] = static_cast<uint8_t>(i * 7);
    }
    uint32_t image = static_cast<uint32_t>(old_pages);
    // Copies 0x1800 bytes into an allocation of 0x3000. The image variable is both input and
    // output: it goes in as the old address and comes back as the new one, while the source pages
    // remain the caller's to free.
    ASSERT_EQ(EFI_SUCCESS, uefi::copy_image_to_new_pages(&image, 0x1800, 0x3000, c.preferred,
                                                         0x100000, 0x80100001));
    EXPECT_EQ(c.expected, image);
    EXPECT_EQ(0, memcmp(old_image, reinterpret_cast<void*>(image), 0x1800));
    EXPECT_EQ(2u, fake::page_allocations().size()) << "the old pages stay";
  }
}

TEST_F(memory_helpers, image_copy_refusals) {
  uint32_t image = 0x80100000;
  // Refused are a missing image pointer, an empty image, and an image larger than the space to
  // allocate for it (2 bytes into 1). All of this is decided before any firmware call or message,
  // as the two checks after them show.
  EXPECT_EQ(EFI_INVALID_PARAMETER, uefi::copy_image_to_new_pages(nullptr, 1, 1, 0, 0, 0));
  EXPECT_EQ(EFI_INVALID_PARAMETER, uefi::copy_image_to_new_pages(&image, 0, 1, 0, 0, 0));
  EXPECT_EQ(EFI_INVALID_PARAMETER, uefi::copy_image_to_new_pages(&image, 2, 1, 0, 0, 0));
  EXPECT_EQ(0u, fake::calls().size());
  EXPECT_TRUE(fake::console_text().empty());

  // Nowhere to go: the preferred address is taken and nothing free lies above the minimum.
  EXPECT_EQ(EFI_NOT_FOUND,
            uefi::copy_image_to_new_pages(&image, 0x1000, 0x1000, 0x8f000000, 0x1000, 0x8f000000));
  // The caller's address still names the old image after a failure, so it can go on using it.
  EXPECT_EQ(0x80100000u, image);
  EXPECT_TRUE(console_has("ERROR: Failed to allocate usable memory for kernel.\n"));
  EXPECT_TRUE(fake::page_allocations().empty());
}

}  // namespace
