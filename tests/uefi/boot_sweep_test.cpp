// The whole UEFI road in the fake firmware, from uefi_app_entry to the hand-off to the start-up
// code: a few runs of the real steps, and the failure sweep, which fails each fallible firmware
// call of the road in turn (the 1st, the 2nd, ...) until a run has nothing left to fail. Each
// run must end in the hand-off or in an error status for the firmware, and leave behind only
// what the kernel keeps or what the front end never gives back: the command line, the
// configuration tables of the steps that report and go on, their records, an initial RAM disk.
// Everything else is freed, withdrawn or closed.
//
// Every run boots the fake's fully equipped machine, and the fake is linked whole, so that each
// protocol model that registers itself as a part of that machine is present in every run: a
// step whose model lands later joins the sweep without a change here.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/uefi/fake/fake_firmware.h"
#include "uefi/command_line.h"
#include "uefi/efi/efi_guids.h"
#include "uefi/kernel_records.h"
#include "uefi/uefi_entry.h"

extern "C" {
#include <libfdt.h>
}

namespace {

constexpr char16_t COMMAND_LINE[] = u"console=ttyAMA0 root=/dev/vda efi=disable_early_pci_dma";
constexpr char COMMAND_LINE_8[] = "console=ttyAMA0 root=/dev/vda efi=disable_early_pci_dma";
constexpr uint32_t KERNEL_RAM_OFFSET = 0x8000;
constexpr uint32_t RESERVATION_OFFSET = 0x3000;
constexpr uint32_t RESERVATION_PAGES = 0x2000000 / EFI_PAGE_SIZE;  // the least reservation
constexpr uint32_t TREE_PAGES = 0x200000 / EFI_PAGE_SIZE;
constexpr uint32_t MAX_RUNS = 2000;

bool same_guid(const EFI_GUID& a, const EFI_GUID& b) { return memcmp(&a, &b, sizeof(a)) == 0; }

// The messages with which the road ends when it hands a status back to the firmware: the last
// error line of a failed run is one of them.
constexpr const char* ENDING_MESSAGES[] = {
    "ERROR: Failed to get loaded image protocol\n",
    "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n",
    "ERROR: Failed to parse options\n",
    "ERROR: Failed to relocate kernel\n",
    "ERROR: allocate_pool() failed\n",
    "ERROR: install_configuration_table() failed\n",
    "ERROR: This LPAE kernel is not supported by your CPU\n",
    "ERROR: Failed to update FDT and exit boot services\n",
};

// Configuration tables the front end may leave installed, with their memory, when the boot
// fails: those of the steps that report and go on, and the memory map once ExitBootServices
// was tried.
const EFI_GUID* const KEPT_ON_FAILURE[] = {
    &OVREL_CPU_STATE_RECORD_GUID,        &OVREL_TPM_LOG_RECORD_GUID,
    &OVREL_EFI_INITRD_MEDIA_GUID,        &OVREL_RNG_SEED_RECORD_GUID,
    &OVREL_MEMRESERVE_CONFIG_TABLE_GUID, &OVREL_MEMORY_MAP_RECORD_GUID,
};

bool kept_on_failure(const EFI_GUID& guid) {
  return std::any_of(std::begin(KEPT_ON_FAILURE), std::end(KEPT_ON_FAILURE),
                     [&](const EFI_GUID* kept) { return same_guid(*kept, guid); });
}

struct firmware_set_up {
  std::vector<EFI_CONFIGURATION_TABLE> tables;  // the firmware's own, before the road runs
  void* device_tree;
};

// The machine every run boots: every optional device the fake models (its full machine), load
// options, a device tree and a runtime-properties table of the firmware's own.
firmware_set_up set_up_firmware() {
  fake::reset();
  fake::set_up_full_machine();
  fake::set_load_options(COMMAND_LINE);
  firmware_set_up set_up{};
  set_up.device_tree = fake::allocate_firmware_pool(EfiBootServicesData, 0x1000);
  EXPECT_EQ(fdt_create_empty_tree(set_up.device_tree, 0x1000), 0);
  fake::install_table(EFI_DTB_TABLE_GUID, set_up.device_tree);
  auto* properties = static_cast<EFI_RT_PROPERTIES_TABLE*>(
      fake::allocate_firmware_pool(EfiRuntimeServicesData, sizeof(EFI_RT_PROPERTIES_TABLE)));
  *properties = {EFI_RT_PROPERTIES_TABLE_VERSION, 8, 0xffff};
  fake::install_table(EFI_RT_PROPERTIES_TABLE_GUID, properties);
  set_up.tables = fake::configuration_tables();
  return set_up;
}

struct run_result {
  bool handed_off;
  EFI_STATUS status;
};

void boot_road(void* result) {
  static_cast<run_result*>(result)->status =
      uefi_app_entry(fake::image_handle(), fake::system_table());
}

run_result run_road() {
  run_result result{};
  result.handed_off = fake::run_until_handoff(boot_road, &result);
  return result;
}

// Tables the road installed (the firmware's own left out), in the firmware's order.
std::vector<EFI_CONFIGURATION_TABLE> road_tables(const firmware_set_up& set_up) {
  std::vector<EFI_CONFIGURATION_TABLE> out;
  for (const auto& table : fake::configuration_tables()) {
    const bool firmware_own =
        std::any_of(set_up.tables.begin(), set_up.tables.end(), [&](const auto& own) {
          return same_guid(own.VendorGuid, table.VendorGuid) &&
                 own.VendorTable == table.VendorTable;
        });
    if (!firmware_own) {
      out.push_back(table);
    }
  }
  return out;
}

bool is_table_payload(uint32_t address, const std::vector<EFI_CONFIGURATION_TABLE>& tables) {
  return std::any_of(tables.begin(), tables.end(), [&](const auto& t) {
    return reinterpret_cast<uint32_t>(t.VendorTable) == address;
  });
}

bool is_command_line(const fake::pool_allocation& block) {
  return block.size >= sizeof(COMMAND_LINE_8) &&
         strcmp(reinterpret_cast<const char*>(block.address), COMMAND_LINE_8) == 0;
}

// Pages an installed initial-RAM-disk record points at.
bool is_initrd(const fake::page_allocation& pages,
               const std::vector<EFI_CONFIGURATION_TABLE>& tables) {
  for (const auto& t : tables) {
    if (same_guid(t.VendorGuid, OVREL_EFI_INITRD_MEDIA_GUID)) {
      const auto* record = static_cast<const uefi::initrd_record*>(t.VendorTable);
      if (pages.address <= record->base &&
          record->base < pages.address + uint64_t{pages.pages} * EFI_PAGE_SIZE) {
        return true;
      }
    }
  }
  return false;
}

std::string last_error_line(const std::string& console) {
  const std::string mark = "EFI stub: ERROR: ";
  const size_t at = console.rfind(mark);
  if (at == std::string::npos) {
    return "";
  }
  const size_t end = console.find('\n', at);
  std::string line = console.substr(at + 10, end == std::string::npos ? end : end - at - 10);
  line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
  return line + "\n";
}

void check_nothing_held_open() {
  EXPECT_TRUE(fake::open_protocols().empty()) << "protocols left open";
  EXPECT_EQ(fake::live_events(), 0u) << "events left alive";
  EXPECT_TRUE(fake::tracked("protocol interface").empty()) << "protocol interfaces left behind";
}

// After a status went back to the firmware.
void check_failed_run(const run_result& result, const firmware_set_up& set_up) {
  EXPECT_NE(result.status & EFI_ERROR_BIT, 0u) << "a failed road returned " << result.status;
  EXPECT_FALSE(fake::boot_services_exited());
  const std::string last = last_error_line(fake::console_text());
  EXPECT_TRUE(std::any_of(std::begin(ENDING_MESSAGES), std::end(ENDING_MESSAGES),
                          [&](const char* m) { return last == m; }))
      << "the last error line is " << last;
  const auto tables = road_tables(set_up);
  for (const auto& t : tables) {
    EXPECT_TRUE(kept_on_failure(t.VendorGuid))
        << "a table left installed that the failure withdraws: " << std::hex << t.VendorGuid.Data1;
  }
  for (const auto& block : fake::caller_pool()) {
    EXPECT_TRUE(is_table_payload(block.address, tables) || is_command_line(block))
        << "pool left allocated at " << std::hex << block.address << ", " << block.size
        << " bytes, type " << block.type;
  }
  for (const auto& pages : fake::page_allocations()) {
    EXPECT_TRUE(is_initrd(pages, tables)) << "pages left allocated at " << std::hex << pages.address
                                          << ", " << pages.pages << " pages";
  }
  for (const auto& t : tables) {
    const auto pool = fake::caller_pool();
    EXPECT_TRUE(std::any_of(
        pool.begin(), pool.end(),
        [&](const auto& b) { return b.address == reinterpret_cast<uint32_t>(t.VendorTable); }))
        << "an installed table's memory was freed: " << std::hex << t.VendorGuid.Data1;
  }
  check_nothing_held_open();
}

// The kernel's memory map: runtime regions carry the virtual addresses the firmware was
// switched to, or all ones when SetVirtualAddressMap failed (the sweep runs without novamap).
void check_runtime_addresses(const uefi::memory_map_record& record) {
  const bool switched = fake::virtual_address_map().called;
  for (uint32_t at = 0; at + record.desc_size <= record.map_size; at += record.desc_size) {
    EFI_MEMORY_DESCRIPTOR d;
    memcpy(&d, record.descriptors + at, sizeof(d));
    if ((d.Attribute & EFI_MEMORY_RUNTIME) == 0) {
      continue;
    }
    if (switched) {
      EXPECT_GE(d.VirtualStart, 0x20000000u) << "runtime region at " << std::hex << d.PhysicalStart;
      EXPECT_LT(d.VirtualStart, 1ull << 32) << "runtime region at " << std::hex << d.PhysicalStart;
    } else {
      EXPECT_EQ(d.VirtualStart, ~0ull) << "runtime region at " << std::hex << d.PhysicalStart;
    }
  }
}

// After the hand-off: what the kernel is given is there and allocated.
void check_handed_off(const firmware_set_up& set_up,
                      uint32_t reservation_pages = RESERVATION_PAGES) {
  const fake::handoff_call& handoff = fake::handoff();
  EXPECT_TRUE(fake::boot_services_exited());
  const uint64_t base = handoff.kernel_address - KERNEL_RAM_OFFSET;
  EXPECT_EQ(base % 0x200000, 0u);
  const auto pages = fake::page_allocations();
  EXPECT_TRUE(std::any_of(pages.begin(), pages.end(),
                          [&](const auto& p) {
                            return p.address == base + RESERVATION_OFFSET &&
                                   p.pages == reservation_pages && p.type == EfiLoaderData;
                          }))
      << "no reservation of " << reservation_pages << " pages below the kernel";
  const uint32_t tree = reinterpret_cast<uint32_t>(handoff.device_tree);
  EXPECT_TRUE(std::any_of(pages.begin(), pages.end(), [&](const auto& p) {
    return p.address == tree && p.pages == TREE_PAGES;
  })) << "the tree is not its own 2 MiB allocation";
  ASSERT_EQ(fdt_check_header(handoff.device_tree), 0);
  EXPECT_EQ(fdt_totalsize(handoff.device_tree), handoff.tree_size);
  EXPECT_EQ(fdt_num_mem_rsv(handoff.device_tree), 0);
  const auto tables = road_tables(set_up);
  EXPECT_TRUE(std::any_of(tables.begin(), tables.end(), [](const auto& t) {
    return same_guid(t.VendorGuid, OVREL_MEMORY_MAP_RECORD_GUID);
  })) << "no memory map for the kernel";
  EXPECT_TRUE(std::any_of(tables.begin(), tables.end(), [](const auto& t) {
    return same_guid(t.VendorGuid, OVREL_CPU_STATE_RECORD_GUID);
  })) << "no processor-state record for the kernel";
  for (const auto& t : tables) {
    const auto pool = fake::caller_pool();
    EXPECT_TRUE(std::any_of(
        pool.begin(), pool.end(),
        [&](const auto& b) { return b.address == reinterpret_cast<uint32_t>(t.VendorTable); }))
        << "an installed table's memory was freed: " << std::hex << t.VendorGuid.Data1;
    if (same_guid(t.VendorGuid, OVREL_MEMORY_MAP_RECORD_GUID)) {
      check_runtime_addresses(*static_cast<const uefi::memory_map_record*>(t.VendorTable));
    }
  }
  check_nothing_held_open();
}

TEST(boot_road, reaches_the_hand_off_with_nothing_failing) {
  const firmware_set_up set_up = set_up_firmware();
  const run_result result = run_road();
  ASSERT_TRUE(result.handed_off) << "status " << std::hex << result.status << "\n"
                                 << fake::console_text();
  check_handed_off(set_up);
  const void* tree = fake::handoff().device_tree;
  const int chosen = fdt_path_offset(tree, "/chosen");
  ASSERT_GE(chosen, 0);
  int length = 0;
  const char* bootargs = static_cast<const char*>(fdt_getprop(tree, chosen, "bootargs", &length));
  ASSERT_NE(bootargs, nullptr);
  EXPECT_STREQ(bootargs, COMMAND_LINE_8);
  EXPECT_TRUE(fake::console_has("Booting Ovrel Kernel...\n"));
  // Neither "quiet" nor "efi=debug": the limit the image starts with hides the debug lines.
  EXPECT_EQ(fake::console_text().find("DEBUG:"), std::string::npos) << fake::console_text();
  fake::check_at_end();
}

TEST(boot_road, quiet_hides_the_booting_line) {
  const firmware_set_up set_up = set_up_firmware();
  fake::set_load_options(u"quiet");
  const run_result result = run_road();
  ASSERT_TRUE(result.handed_off) << fake::console_text();
  EXPECT_EQ(fake::console_text().find("Booting Ovrel Kernel"), std::string::npos);
  check_handed_off(set_up);
  fake::check_at_end();
}

// A firmware whose runtime services cannot switch to virtual addresses says so in its
// runtime-properties table: the road keeps them at their physical addresses.
TEST(boot_road, runtime_properties_without_virtual_map_support) {
  const firmware_set_up set_up = set_up_firmware();
  auto* properties =
      static_cast<EFI_RT_PROPERTIES_TABLE*>(fake::find_table(EFI_RT_PROPERTIES_TABLE_GUID));
  properties->RuntimeServicesSupported &= ~EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP;
  const run_result result = run_road();
  ASSERT_TRUE(result.handed_off) << fake::console_text();
  EXPECT_FALSE(fake::virtual_address_map().called);
  EXPECT_EQ(fake::call_count("SetVirtualAddressMap"), 0u);
  const auto* record =
      static_cast<const uefi::memory_map_record*>(fake::find_table(OVREL_MEMORY_MAP_RECORD_GUID));
  ASSERT_NE(record, nullptr);
  uint32_t runtime = 0;
  for (uint32_t at = 0; at + record->desc_size <= record->map_size; at += record->desc_size) {
    EFI_MEMORY_DESCRIPTOR d;
    memcpy(&d, record->descriptors + at, sizeof(d));
    if (d.Attribute & EFI_MEMORY_RUNTIME) {
      ++runtime;
      EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
    }
  }
  EXPECT_GT(runtime, 0u);
  fake::check_at_end();
}

// A processor without large physical addresses: the processor check ends the boot before any
// other platform step, and the kernel's reservation goes back.
TEST(boot_road, processor_without_lpae_ends_the_boot) {
  const firmware_set_up set_up = set_up_firmware();
  fake::cpu().id_mmfr0 = (fake::cpu().id_mmfr0 & ~0xfu) | 4;  // VMSA 4: short descriptors only
  const run_result result = run_road();
  ASSERT_FALSE(result.handed_off);
  EXPECT_EQ(result.status, EFI_UNSUPPORTED);
  EXPECT_EQ(last_error_line(fake::console_text()),
            "ERROR: This LPAE kernel is not supported by your CPU\n");
  EXPECT_TRUE(road_tables(set_up).empty()) << "a table left installed";
  EXPECT_EQ(fake::call_count("LocateHandle"), 0u) << "the graphics step ran";
  check_failed_run(result, set_up);
  fake::check_at_end();
}

TEST(boot_road, wrong_signature_touches_nothing) {
  set_up_firmware();
  const size_t calls_before = fake::calls().size();
  fake::system_table()->Hdr.Signature ^= 0x100;
  EXPECT_EQ(uefi_app_entry(fake::image_handle(), fake::system_table()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fake::calls().size(), calls_before);
  EXPECT_TRUE(fake::console_text().empty());
  EXPECT_TRUE(fake::caller_pool().empty());
  EXPECT_TRUE(fake::page_allocations().empty());
  fake::check_at_end();
}

// Placement finds no room: its own line, then the flow's, and nothing else runs or stays.
TEST(boot_road, no_room_for_the_kernel) {
  fake::reset();
  auto map = fake::default_memory_map();
  for (auto& region : map) {
    if (region.type == EfiConventionalMemory) {
      region.pages = 0x2000;  // 32 MiB: less than the 34 MiB placement takes
    }
  }
  fake::set_memory_map(map);
  fake::set_load_options(u"x");
  const run_result result = run_road();
  ASSERT_FALSE(result.handed_off);
  EXPECT_EQ(result.status, EFI_NOT_FOUND);
  const std::string console = fake::console_text();
  const std::string two_lines =
      "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n"
      "EFI stub: ERROR: Failed to relocate kernel\r\n";
  EXPECT_NE(console.find(two_lines), std::string::npos) << console;
  EXPECT_EQ(console.find("Entering in"), std::string::npos) << "a platform step ran";
  EXPECT_TRUE(fake::page_allocations().empty());
  fake::check_at_end();
}

// A kernel larger than 32 MiB with its zero-initialised data: the reservation reaches its end,
// and a later failure gives all of it back.
TEST(boot_road, large_kernel_is_reserved_to_its_end) {
  constexpr uint32_t SIZE = 63 << 20;
  constexpr uint32_t EXTRA = 375500;
  constexpr uint32_t PAGES = (SIZE + EXTRA + 0x5000 + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
  const firmware_set_up set_up = set_up_firmware();
  fake::set_kernel_image(SIZE, EXTRA);
  const run_result result = run_road();
  ASSERT_TRUE(result.handed_off) << fake::console_text();
  check_handed_off(set_up, PAGES);
  fake::check_at_end();

  const firmware_set_up again = set_up_firmware();
  fake::set_kernel_image(SIZE, EXTRA);
  fake::cpu().id_mmfr0 = (fake::cpu().id_mmfr0 & ~0xfu) | 4;  // no LPAE: the boot ends
  const run_result failed = run_road();
  ASSERT_FALSE(failed.handed_off);
  check_failed_run(failed, again);
  fake::check_at_end();
}

// A kernel that no allocation below 4 GiB can hold: refused with its own line and the flow's,
// before anything is allocated for it.
TEST(boot_road, kernel_too_large_to_reserve) {
  const firmware_set_up set_up = set_up_firmware();
  fake::set_kernel_image(0xffffffff, 0x5bacc);
  const run_result result = run_road();
  ASSERT_FALSE(result.handed_off);
  EXPECT_EQ(result.status, EFI_OUT_OF_RESOURCES);
  const std::string console = fake::console_text();
  const std::string two_lines =
      "EFI stub: ERROR: Kernel needs more memory than can be reserved below 4 GiB.\r\n"
      "EFI stub: ERROR: Failed to relocate kernel\r\n";
  EXPECT_NE(console.find(two_lines), std::string::npos) << console;
  EXPECT_EQ(fake::call_count("AllocatePages"), 0u);
  check_failed_run(result, set_up);
  fake::check_at_end();
}

TEST(boot_road, every_fallible_call_failed_once) {
  uint32_t run = 1;
  uint32_t handed_off = 0;
  for (; run <= MAX_RUNS; ++run) {
    const firmware_set_up set_up = set_up_firmware();
    fake::sweep_fail_call(run);
    const run_result result = run_road();
    if (!fake::sweep_fired()) {
      ASSERT_TRUE(result.handed_off)
          << "nothing failed, yet the road returned " << std::hex << result.status << "\n"
          << fake::console_text();
      check_handed_off(set_up);
      fake::check_at_end();
      break;
    }
    SCOPED_TRACE(fake::sweep_failed_call());
    if (result.handed_off) {
      ++handed_off;
      check_handed_off(set_up);
    } else {
      check_failed_run(result, set_up);
    }
    fake::check_at_end();
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "stopped the sweep at run " << run << "\n" << fake::console_text();
      break;
    }
  }
  EXPECT_LT(run, MAX_RUNS) << "the road kept finding calls to fail";
  EXPECT_GT(run, 1u);
  printf("sweep: %u runs, %u failed calls, %u of them still reached the hand-off\n", run, run - 1,
         handed_off);
}

}  // namespace
