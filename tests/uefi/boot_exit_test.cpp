// The end of the UEFI road against the fake firmware: the device tree from each source, the exit
// from boot services with its one retry, the runtime virtual map, the hand-off, and what each
// failure gives back. uefi_handoff_entry is defined here: it records its arguments and leaves
// by longjmp, back into run_exit.
#include <gtest/gtest.h>
#include <setjmp.h>
#include <string.h>

#include <string>
#include <vector>

#include "include/uefi_handoff.h"
#include "tests/uefi/fake/fake_files.h"
#include "tests/uefi/fake/fake_firmware.h"
#include "tests/uefi/fake/fake_platform.h"
#include "uefi/boot_exit.h"
#include "uefi/command_line.h"
#include "uefi/cpu_state.h"
#include "uefi/device_tree.h"
#include "uefi/efi/efi_guids.h"
#include "uefi/kernel_records.h"
#include "uefi/memory_map.h"

#include <libfdt.h>

namespace {

struct handoff_arguments {
  bool entered;
  uint32_t kernel_address;
  const void* tree;
  uint32_t tree_size;
};
handoff_arguments handoff;
jmp_buf handoff_return;

}  // namespace

extern "C" void uefi_handoff_entry(uint32_t kernel_address, const void* device_tree,
                                   uint32_t tree_size) {
  handoff = {true, kernel_address, device_tree, tree_size};
  longjmp(handoff_return, 1);
}

namespace {

constexpr uint32_t KERNEL_ADDRESS = 0x80208000;
constexpr uint64_t MIB = 0x100000;
constexpr uint64_t ALL_ONES = ~0ull;

using bytes = std::vector<uint8_t>;

bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
bytes be64(uint64_t v) {
  bytes b = be32(v >> 32);
  bytes low = be32(uint32_t(v));
  b.insert(b.end(), low.begin(), low.end());
  return b;
}

bytes chosen_property(const void* tree, const char* name) {
  int node = fdt_path_offset(tree, "/chosen");
  int len = 0;
  const void* p = node < 0 ? nullptr : fdt_getprop(tree, node, name, &len);
  if (p == nullptr) {
    return {};
  }
  return bytes(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + len);
}

EFI_MEMORY_DESCRIPTOR* descriptor(uefi::memory_map_record* map, uint32_t index) {
  return reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map->descriptors + index * map->desc_size);
}

// A tree as the firmware would publish it: its own /chosen "bootargs", two memory reservations,
// in firmware pool. padding (bytes of one property) makes it as large as a case needs.
void* install_firmware_tree(uint32_t padding = 0) {
  uint32_t size = 0x2000 + padding;
  void* tree = fake::allocate_firmware_pool(EfiBootServicesData, size);
  EXPECT_EQ(fdt_create_empty_tree(tree, size), 0);
  EXPECT_EQ(fdt_add_mem_rsv(tree, 0x80000000, 0x10000), 0);
  EXPECT_EQ(fdt_add_mem_rsv(tree, 0x81000000, 0x10000), 0);
  int chosen = fdt_add_subnode(tree, 0, "chosen");
  EXPECT_EQ(fdt_setprop_string(tree, chosen, "bootargs", "firmware's own"), 0);
  int node = fdt_add_subnode(tree, 0, "firmware-node");
  if (padding != 0) {
    std::vector<uint8_t> big(padding, 0x5a);
    EXPECT_EQ(fdt_setprop(tree, node, "padding", big.data(), big.size()), 0);
  }
  EXPECT_EQ(fdt_pack(tree), 0);
  fake::install_table(EFI_DTB_TABLE_GUID, tree);
  return tree;
}

// Fails the service's kth call from now (calls before this moment are not counted).
void fail_from_now(const std::string& service, uint32_t k, EFI_STATUS status) {
  fake::fail_call(service, fake::call_count(service) + k, status);
}

// Secure Boot on unless a case says otherwise: no "dtb=" file is looked for.
void set_secure_boot(const std::vector<uint8_t>& value) {
  fake::set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE,
                     EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, value);
}

class boot_exit : public fake_firmware_test {
 protected:
  void SetUp() override {
    fake_firmware_test::SetUp();
    fresh_firmware();
  }
  // For cases that run the step more than once in a test.
  void fresh_firmware() {
    fake::reset();
    handoff = {};
    set_secure_boot({1});
    // The boot flow's first step: the processor-state record the hand-off completes.
    ASSERT_EQ(uefi::record_cpu_state_and_check_lpae(), EFI_SUCCESS);
  }

  // Runs the last step; EFI_SUCCESS stands for "entered the start-up code".
  EFI_STATUS run_exit(const char* command_line) {
    if (setjmp(handoff_return) != 0) {
      return EFI_SUCCESS;
    }
    EFI_STATUS status = uefi::build_fdt_exit_and_jump(fake::image_handle(), fake::loaded_image(),
                                                      KERNEL_ADDRESS, command_line);
    EXPECT_NE(status, EFI_SUCCESS) << "returned success instead of entering the start-up code";
    return status;
  }

  uefi::memory_map_record* installed_map() {
    return static_cast<uefi::memory_map_record*>(fake::find_table(OVREL_MEMORY_MAP_RECORD_GUID));
  }

  std::vector<EFI_MEMORY_DESCRIPTOR*> runtime_descriptors() {
    std::vector<EFI_MEMORY_DESCRIPTOR*> list;
    uefi::memory_map_record* map = installed_map();
    for (uint32_t i = 0; i < map->map_size / map->desc_size; ++i) {
      if (descriptor(map, i)->Attribute & EFI_MEMORY_RUNTIME) {
        list.push_back(descriptor(map, i));
      }
    }
    return list;
  }

  // What the kernel gets: the tree's memory-map properties name the installed record.
  void expect_tree_names_installed_map() {
    uefi::memory_map_record* map = installed_map();
    ASSERT_NE(map, nullptr);
    const void* tree = handoff.tree;
    EXPECT_EQ(chosen_property(tree, "ovrel,uefi-mmap-start"),
              be64(reinterpret_cast<uintptr_t>(map) + 0x18));
    EXPECT_EQ(chosen_property(tree, "ovrel,uefi-mmap-size"), be32(map->map_size));
    EXPECT_EQ(chosen_property(tree, "ovrel,uefi-mmap-desc-size"), be32(48));
    EXPECT_EQ(chosen_property(tree, "ovrel,uefi-mmap-desc-ver"), be32(1));
    EXPECT_EQ(chosen_property(tree, "ovrel,uefi-system-table"),
              be64(reinterpret_cast<uintptr_t>(fake::system_table())));
  }

  // Every ExitBootServices directly follows the GetMemoryMap whose key it uses: nothing
  // allocated, freed or printed in between.
  void expect_exit_right_after_map() {
    const std::vector<fake::call_record>& log = fake::calls();
    uint32_t exits = 0;
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i].service == "ExitBootServices") {
        ++exits;
        ASSERT_GT(i, 0u);
        EXPECT_EQ(log[i - 1].service, "GetMemoryMap") << "call " << i;
      }
    }
    EXPECT_GT(exits, 0u);
  }

  // Pool the step leaves, besides the processor-state record from before it.
  std::vector<fake::pool_allocation> pool_left() {
    std::vector<fake::pool_allocation> left;
    for (const fake::pool_allocation& p : fake::caller_pool()) {
      if (reinterpret_cast<void*>(p.address) != fake::find_table(OVREL_CPU_STATE_RECORD_GUID)) {
        left.push_back(p);
      }
    }
    return left;
  }

  // What a failed run may leave: only a memory-map record that is still installed.
  void expect_only_installed_map_left() {
    for (const fake::pool_allocation& p : pool_left()) {
      EXPECT_EQ(reinterpret_cast<void*>(p.address), installed_map())
          << "pool of " << p.size << " bytes left at 0x" << std::hex << p.address;
    }
    EXPECT_TRUE(fake::page_allocations().empty());
  }
};

TEST_F(boot_exit, generated_tree_and_virtual_map_reach_the_kernel) {
  ASSERT_EQ(run_exit("console=ttyAMA0"), EFI_SUCCESS);
  EXPECT_TRUE(fake::boot_services_exited());
  EXPECT_EQ(handoff.kernel_address, KERNEL_ADDRESS);
  ASSERT_EQ(fdt_check_header(handoff.tree), 0);
  EXPECT_EQ(handoff.tree_size, fdt_totalsize(handoff.tree));
  EXPECT_LT(handoff.tree_size, 0x1000u);
  // The tree lives in its own 2 MiB of loader data below 4 GiB, and stays there.
  ASSERT_EQ(fake::page_allocations().size(), 1u);
  EXPECT_EQ(fake::page_allocations()[0].address, reinterpret_cast<uintptr_t>(handoff.tree));
  EXPECT_EQ(fake::page_allocations()[0].pages, 512u);
  EXPECT_EQ(fake::page_allocations()[0].type, uint32_t(EfiLoaderData));
  EXPECT_EQ(chosen_property(handoff.tree, "bootargs"),
            bytes("console=ttyAMA0", "console=ttyAMA0" + 16));
  expect_tree_names_installed_map();
  expect_exit_right_after_map();

  // The default map's three runtime regions, in map order, from 0x20000000 on.
  std::vector<EFI_MEMORY_DESCRIPTOR*> runtime = runtime_descriptors();
  ASSERT_EQ(runtime.size(), 3u);
  EXPECT_EQ(runtime[0]->VirtualStart, 0x20000000u);
  EXPECT_EQ(runtime[1]->VirtualStart, 0x20000000u + 2 * MIB);
  EXPECT_EQ(runtime[2]->VirtualStart, 0x20000000u + 4 * MIB);
  const fake::virtual_map_call& svam = fake::virtual_address_map();
  ASSERT_TRUE(svam.called);
  EXPECT_EQ(svam.map_size, 3u * 48);
  EXPECT_EQ(svam.descriptor_size, 48u);
  EXPECT_EQ(svam.descriptor_version, 1u);
  for (size_t i = 0; i < runtime.size(); ++i) {
    EXPECT_EQ(memcmp(svam.descriptors.data() + i * 48, runtime[i], 48), 0) << "descriptor " << i;
  }
  // The virtual map stays for the kernel, which reads it once boot services are gone: loader
  // data, like everything else the kernel is handed outside the records.
  std::vector<fake::pool_allocation> left = pool_left();
  ASSERT_EQ(left.size(), 2u);
  for (const fake::pool_allocation& p : left) {
    if (reinterpret_cast<void*>(p.address) != installed_map()) {
      EXPECT_EQ(p.type, uint32_t(EfiLoaderData)) << "the virtual map";
    }
  }
}

// The bus-master stop allocates and frees: it must run before the final map is read, or the
// map key it leaves behind is stale and ExitBootServices refuses the first time.
TEST_F(boot_exit, early_pci_dma_stop_runs_before_the_final_map) {
  fake::add_pci_function({0, 1, 0, 0x0604, 0x0107});
  fake::add_pci_function({1, 0, 0, 0x0200, 0x0007});
  uefi::option_disable_early_pci_dma = 1;
  ASSERT_EQ(run_exit("x"), EFI_SUCCESS);
  EXPECT_FALSE(fake::pci_config_writes().empty()) << "the stop did not run";
  EXPECT_EQ(fake::call_count("ExitBootServices"), 1u);
  expect_exit_right_after_map();
}

TEST_F(boot_exit, firmware_tree_is_copied_and_left_alone) {
  void* firmware_tree = install_firmware_tree();
  bytes before(static_cast<uint8_t*>(firmware_tree),
               static_cast<uint8_t*>(firmware_tree) + fdt_totalsize(firmware_tree));
  ASSERT_EQ(run_exit(""), EFI_SUCCESS);
  EXPECT_NE(handoff.tree, firmware_tree);
  EXPECT_EQ(fdt_num_mem_rsv(handoff.tree), 0);
  EXPECT_GE(fdt_path_offset(handoff.tree, "/firmware-node"), 0);
  // An empty line leaves the tree's own "bootargs".
  EXPECT_EQ(chosen_property(handoff.tree, "bootargs"),
            bytes("firmware's own", "firmware's own" + 15));
  expect_tree_names_installed_map();
  EXPECT_EQ(memcmp(before.data(), firmware_tree, before.size()), 0);
}

TEST_F(boot_exit, damaged_firmware_tree_gives_a_generated_one) {
  void* firmware_tree = install_firmware_tree();
  static_cast<uint8_t*>(firmware_tree)[0] = 0;
  ASSERT_EQ(run_exit("x"), EFI_SUCCESS);
  EXPECT_LT(fdt_path_offset(handoff.tree, "/firmware-node"), 0);
  int root = fdt_path_offset(handoff.tree, "/");
  int len = 0;
  const void* cells = fdt_getprop(handoff.tree, root, "#size-cells", &len);
  ASSERT_NE(cells, nullptr);
  EXPECT_EQ(bytes(static_cast<const uint8_t*>(cells), static_cast<const uint8_t*>(cells) + len),
            be32(2));
  EXPECT_NE(fake::console_text().find(
                "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\r\n"
                "EFI stub: Generating empty DTB\r\n"
                "EFI stub: Exiting boot services...\r\n"),
            std::string::npos)
      << fake::console_text();
}

// No file is opened for "dtb=" unless Secure Boot is known to be off (on, or a "SecureBoot" that
// cannot be read); the word only draws an error, even inside another word.
TEST_F(boot_exit, dtb_word_ignored_while_secure_boot_is_not_off) {
  struct ignored_case {
    std::vector<uint8_t> secure_boot;  // 1: on; two bytes: unreadable, so unknown
    const char* line;
  };
  const ignored_case cases[] = {
      {{1}, "dtb=board.dtb"}, {{1}, "xdtb=1"}, {{1, 0}, "dtb=board.dtb"}, {{1, 0}, "xdtb=1"}};
  for (const ignored_case& c : cases) {
    SCOPED_TRACE(std::string(c.line) + ", SecureBoot of " + std::to_string(c.secure_boot.size()) +
                 " bytes");
    fresh_firmware();
    set_secure_boot(c.secure_boot);
    ASSERT_EQ(run_exit(c.line), EFI_SUCCESS);
    EXPECT_NE(fake::console_text().find("ERROR: Ignoring DTB from command line.\r\n"),
              std::string::npos)
        << fake::console_text();
    EXPECT_EQ(fake::call_count("LocateProtocol") + fake::call_count("OpenProtocol"), 0u);
  }
}

// A "dtb=" that names a folder is a tree that cannot be read: the boot fails before the
// firmware is left, and nothing of it stays.
TEST_F(boot_exit, dtb_naming_afolder_fails_the_boot) {
  set_secure_boot({0});
  fake::add_file(fake::image_volume(), u"EFI\\BOOT\\BOOTARM.EFI", bytes(3000, 0x5a));
  fake::set_load_options(u"dtb=EFI");
  const size_t before = fake::console_text().size();
  EXPECT_EQ(run_exit("dtb=EFI"), EFI_LOAD_ERROR);
  EXPECT_EQ(fake::console_text().substr(before),
            "EFI stub: ERROR: Failed to read file\r\n"
            "EFI stub: ERROR: Failed to load device tree!\r\n"
            "EFI stub: ERROR: Failed to update FDT and exit boot services\r\n");
  EXPECT_FALSE(fake::boot_services_exited());
  EXPECT_EQ(fake::call_count("File.Read"), 0u);
  EXPECT_TRUE(fake::tracked("open file").empty());
  EXPECT_TRUE(pool_left().empty());
  EXPECT_TRUE(fake::page_allocations().empty());
}

// A tree in a "dtb=" file on the image's volume (Secure Boot off), with a node of its own.
bytes dtb_file_bytes() {
  bytes tree(0x400);
  EXPECT_EQ(fdt_create_empty_tree(tree.data(), tree.size()), 0);
  EXPECT_GE(fdt_add_subnode(tree.data(), 0, "from-file"), 0);
  EXPECT_EQ(fdt_pack(tree.data()), 0);
  tree.resize(fdt_totalsize(tree.data()));
  return tree;
}

void add_dtb_file() {
  set_secure_boot({0});
  fake::add_file(fake::image_volume(), u"t.dtb", dtb_file_bytes());
  fake::set_load_options(u"dtb=t.dtb");
}

// The console as it stood when the new tree's 2 MiB were asked for.
std::string console_at_tree_allocation;

TEST_F(boot_exit, tree_from_a_dtb_file_and_exiting_printed_before_the_new_tree) {
  add_dtb_file();
  static EFI_ALLOCATE_PAGES real_allocate_pages;
  real_allocate_pages = fake::system_table()->BootServices->AllocatePages;
  console_at_tree_allocation.clear();
  fake::system_table()->BootServices->AllocatePages =
      [](EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
         EFI_PHYSICAL_ADDRESS* memory) -> EFI_STATUS {
    if (pages == uefi::NEW_DEVICE_TREE_BYTES / EFI_PAGE_SIZE) {
      console_at_tree_allocation = fake::console_text();
    }
    return real_allocate_pages(type, memory_type, pages, memory);
  };
  ASSERT_EQ(run_exit("dtb=t.dtb"), EFI_SUCCESS);
  EXPECT_GE(fdt_path_offset(handoff.tree, "/from-file"), 0);
  const std::string last_lines =
      "\nEFI stub: Using DTB from command line\r\nEFI stub: Exiting boot services...\r\n";
  ASSERT_GE(console_at_tree_allocation.size(), last_lines.size()) << console_at_tree_allocation;
  EXPECT_EQ(
      console_at_tree_allocation.substr(console_at_tree_allocation.size() - last_lines.size()),
      last_lines);
}

// Once loaded, the file's pages are the step's to give back when the boot fails after all.
TEST_F(boot_exit, fail_path_after_a_dtb_file_frees_its_pages) {
  struct fail_case {
    const char* service;
    uint32_t k;  // the service's kth call from now
    EFI_STATUS answer;
  };
  const fail_case cases[] = {
      {"AllocatePages", 2, EFI_OUT_OF_RESOURCES},  // the new tree, after the file's pages
      {"ExitBootServices", 1, EFI_DEVICE_ERROR},
  };
  for (const fail_case& c : cases) {
    SCOPED_TRACE(c.service);
    fresh_firmware();
    add_dtb_file();
    fail_from_now(c.service, c.k, c.answer);
    EXPECT_EQ(run_exit("dtb=t.dtb"), EFI_LOAD_ERROR);
    EXPECT_TRUE(fake::console_has("Using DTB from command line\n")) << fake::console_text();
    expect_only_installed_map_left();
    EXPECT_TRUE(fake::tracked("open file").empty());
  }
}

TEST_F(boot_exit, novamap_keeps_physical_addresses) {
  uefi::option_novamap = 1;
  ASSERT_EQ(run_exit("x"), EFI_SUCCESS);
  EXPECT_FALSE(fake::virtual_address_map().called);
  for (EFI_MEMORY_DESCRIPTOR* d : runtime_descriptors()) {
    EXPECT_EQ(d->VirtualStart, d->PhysicalStart);
  }
  // No virtual map was probed for or allocated: the record is all the pool left behind.
  EXPECT_EQ(fake::call_count("GetMemoryMap"), 2u);
  ASSERT_EQ(pool_left().size(), 1u);
  EXPECT_EQ(reinterpret_cast<void*>(pool_left()[0].address), installed_map());
}

TEST_F(boot_exit, refused_virtual_map_leaves_runtime_regions_unmapped) {
  fail_from_now("SetVirtualAddressMap", 1, EFI_UNSUPPORTED);
  ASSERT_EQ(run_exit("x"), EFI_SUCCESS);
  std::vector<EFI_MEMORY_DESCRIPTOR*> runtime = runtime_descriptors();
  ASSERT_EQ(runtime.size(), 3u);
  for (EFI_MEMORY_DESCRIPTOR* d : runtime) {
    EXPECT_EQ(d->VirtualStart, ALL_ONES);
  }
}

// The virtual map is sized by a probe taken before the tree and the record were allocated; a
// final map with more runtime regions than that room never overruns it: SetVirtualAddressMap is
// skipped, the kernel is told the regions are unmapped, and the boot goes on.
TEST_F(boot_exit, final_map_outgrowing_the_virtual_map_skips_it) {
  static EFI_GET_MEMORY_MAP real_get_memory_map;
  real_get_memory_map = fake::system_table()->BootServices->GetMemoryMap;
  // The first call is the virtual map's probe: it reports room for two descriptors only.
  fake::system_table()->BootServices->GetMemoryMap = [](UINTN* size, EFI_MEMORY_DESCRIPTOR* map,
                                                        UINTN* key, UINTN* desc_size,
                                                        UINT32* version) -> EFI_STATUS {
    EFI_STATUS status = real_get_memory_map(size, map, key, desc_size, version);
    if (fake::call_count("GetMemoryMap") == 1) {
      *size = 2 * 48;
    }
    return status;
  };
  ASSERT_EQ(run_exit("x"), EFI_SUCCESS);
  EXPECT_FALSE(fake::virtual_address_map().called);
  for (EFI_MEMORY_DESCRIPTOR* d : runtime_descriptors()) {
    EXPECT_EQ(d->VirtualStart, ALL_ONES);
  }
  // check_at_end (TearDown) finds the virtual map's canary intact.
}

// The firmware refuses the first ExitBootServices because the map changed after it was read
// (here: the firmware allocated for itself). The map is read again into the same record, the
// callback reruns, and /chosen carries the new map's values.
TEST_F(boot_exit, refused_exit_is_retried_once_with_a_fresh_map) {
  static EFI_EXIT_BOOT_SERVICES real_exit;
  static uint32_t first_map_size;
  real_exit = fake::system_table()->BootServices->ExitBootServices;
  fake::system_table()->BootServices->ExitBootServices = [](EFI_HANDLE image,
                                                            UINTN key) -> EFI_STATUS {
    if (fake::call_count("ExitBootServices") == 0) {
      first_map_size =
          static_cast<uefi::memory_map_record*>(fake::find_table(OVREL_MEMORY_MAP_RECORD_GUID))
              ->map_size;
      fake::allocate_firmware_pool(EfiBootServicesData, 0x3000);
    }
    return real_exit(image, key);
  };
  uint32_t installs_before = fake::call_count("InstallConfigurationTable");
  ASSERT_EQ(run_exit("x"), EFI_SUCCESS);
  EXPECT_EQ(fake::call_count("ExitBootServices"), 2u);
  // One record, installed once and never replaced.
  EXPECT_EQ(fake::call_count("InstallConfigurationTable"), installs_before + 1);
  uefi::memory_map_record* map = installed_map();
  EXPECT_GT(map->map_size, first_map_size);
  expect_tree_names_installed_map();
  expect_exit_right_after_map();
  std::vector<EFI_MEMORY_DESCRIPTOR*> runtime = runtime_descriptors();
  ASSERT_EQ(runtime.size(), 3u);
  EXPECT_EQ(runtime[0]->VirtualStart, 0x20000000u);  // assigned afresh, not carried on
}

TEST_F(boot_exit, exit_refused_twice_or_otherwise_fails_the_boot) {
  struct refusal_case {
    std::vector<EFI_STATUS> answers;
    uint32_t exit_calls;
  };
  const refusal_case cases[] = {
      {{EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER}, 2},
      {{EFI_DEVICE_ERROR}, 1},  // only a changed map is worth a retry
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.exit_calls);
    fresh_firmware();
    for (size_t i = 0; i < c.answers.size(); ++i) {
      fail_from_now("ExitBootServices", i + 1, c.answers[i]);
    }
    EXPECT_EQ(run_exit("x"), EFI_LOAD_ERROR);
    EXPECT_FALSE(handoff.entered);
    EXPECT_EQ(fake::call_count("ExitBootServices"), c.exit_calls);
    EXPECT_NE(fake::console_text().find("ERROR: Exit boot services failed.\r\n"
                                        "EFI stub: ERROR: Failed to update FDT and exit boot "
                                        "services\r\n"),
              std::string::npos)
        << fake::console_text();
    // The record stays installed once ExitBootServices was tried; the tree and the virtual map
    // are given back.
    EXPECT_NE(installed_map(), nullptr);
    expect_only_installed_map_left();
  }
}

// Each early failure: its messages, its status, and nothing left behind. A tree from the
// firmware's table is never freed.
TEST_F(boot_exit, early_failures_give_back_what_they_took) {
  struct early_case {
    const char* service;
    EFI_STATUS answer;
    uint32_t firmware_tree_padding;  // 0: no firmware tree
    EFI_STATUS result;
    const char* message;
  };
  const early_case cases[] = {
      {"GetMemoryMap", EFI_DEVICE_ERROR, 0, EFI_LOAD_ERROR,
       "ERROR: Unable to retrieve UEFI memory map.\r\n"},
      {"AllocatePool", EFI_OUT_OF_RESOURCES, 0, EFI_OUT_OF_RESOURCES,
       "ERROR: Unable to retrieve UEFI memory map.\r\n"},
      {"AllocatePages", EFI_OUT_OF_RESOURCES, 0x10, EFI_LOAD_ERROR,
       "ERROR: Unable to allocate memory for new device tree.\r\n"},
      {nullptr, 0, 2 * MIB, EFI_LOAD_ERROR, "ERROR: Unable to construct new device tree.\r\n"},
  };
  for (const early_case& c : cases) {
    SCOPED_TRACE(c.message);
    fresh_firmware();
    void* firmware_tree =
        c.firmware_tree_padding != 0 ? install_firmware_tree(c.firmware_tree_padding) : nullptr;
    if (c.service != nullptr) {
      fail_from_now(c.service, 1, c.answer);
    }
    EXPECT_EQ(run_exit("x"), c.result);
    std::string console = fake::console_text();
    EXPECT_NE(console.find(c.message), std::string::npos) << console;
    EXPECT_NE(console.find("ERROR: Failed to update FDT and exit boot services\r\n"),
              std::string::npos)
        << console;
    EXPECT_EQ(installed_map(), nullptr);
    EXPECT_TRUE(pool_left().empty());
    EXPECT_TRUE(fake::page_allocations().empty());
    if (firmware_tree != nullptr) {
      EXPECT_EQ(fake::find_table(EFI_DTB_TABLE_GUID), firmware_tree);
      EXPECT_EQ(fdt_check_header(firmware_tree), 0);
    }
  }
}

// A callback that fails the first time: the record is withdrawn from the configuration tables
// before its pool is freed, and boot services stay.
TEST_F(boot_exit, failed_callback_withdraws_the_record_before_freeing_it) {
  uefi::exit_boot_context context = {};
  size_t first_call = fake::calls().size();
  EFI_STATUS status = uefi::leave_boot_services(
      fake::image_handle(), &context,
      [](uefi::memory_map_record*, uefi::exit_boot_context*) -> EFI_STATUS {
        return EFI_LOAD_ERROR;
      });
  EXPECT_EQ(status, EFI_LOAD_ERROR);
  EXPECT_FALSE(fake::boot_services_exited());
  EXPECT_EQ(installed_map(), nullptr);
  EXPECT_TRUE(pool_left().empty());
  std::vector<std::string> order;
  const std::vector<fake::call_record>& log = fake::calls();
  for (size_t i = first_call; i < log.size(); ++i) {
    const fake::call_record& call = log[i];
    if (call.service == "InstallConfigurationTable" || call.service == "FreePool") {
      order.push_back(call.service);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"InstallConfigurationTable",
                                             "InstallConfigurationTable", "FreePool"}));
}

// Every fallible call of the step failed in turn: each run ends in the hand-off or in a status,
// and a failed one leaves nothing but a record that was already installed when the exit failed.
TEST_F(boot_exit, every_fallible_call_failed_once) {
  for (uint32_t n = 1;; ++n) {
    fresh_firmware();
    install_firmware_tree();
    fake::sweep_fail_call(fake::fallible_calls() + n);
    EFI_STATUS status = run_exit("console=ttyAMA0");
    if (!fake::sweep_fired()) {
      EXPECT_TRUE(handoff.entered);
      EXPECT_GT(n, 5u);
      break;
    }
    SCOPED_TRACE(fake::sweep_failed_call());
    if (handoff.entered) {
      expect_tree_names_installed_map();
      continue;
    }
    EXPECT_TRUE(EFI_ERROR(status));
    expect_only_installed_map_left();
    EXPECT_NE(fake::find_table(EFI_DTB_TABLE_GUID), nullptr);
  }
}

}  // namespace
