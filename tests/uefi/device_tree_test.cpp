// The kernel's device tree: built from each kind of source into its 2 MiB, and the memory-map
// properties filled in place by the final-map callback. Source trees are made here with libfdt,
// each no larger than its case needs.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/uefi/fake/fake_firmware.h"
#include "uefi/command_line.h"
#include "uefi/device_tree.h"
#include "uefi/efi/efi_system_table.h"
#include "uefi/firmware.h"

#include <libfdt.h>

namespace {

using uefi::build_device_tree_into;
using uefi::device_tree_source;
using uefi::NEW_DEVICE_TREE_BYTES;

using bytes = std::vector<uint8_t>;

// 8-aligned blocks, as pages and pool are.
struct block {
  explicit block(size_t size) : words((size + 7) / 8, 0) {}
  void* data() { return words.data(); }
  std::vector<uint64_t> words;
};

bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
bytes be64(uint64_t v) {
  bytes high = be32(v >> 32);
  bytes low = be32(uint32_t(v));
  high.insert(high.end(), low.begin(), low.end());
  return high;
}
bytes all_ones(size_t n) { return bytes(n, 0xff); }
bytes text(const char* s) { return bytes(s, s + strlen(s) + 1); }

// The value of a property, or nullopt-like empty with found = false.
struct property {
  bool found;
  bytes value;
};
property get(const void* tree, const char* path, const char* name) {
  int node = fdt_path_offset(tree, path);
  if (node < 0) {
    return {false, {}};
  }
  int len = 0;
  const void* p = fdt_getprop(tree, node, name, &len);
  if (p == nullptr) {
    return {false, {}};
  }
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return {true, bytes(b, b + len)};
}

// A small source tree: a node with a property, /chosen with what the case gives, and memory
// reservations.
struct source_spec {
  int reservations;
  const char* bootargs;      // null: none
  bytes foreign_mmap_start;  // empty: none; else an "ovrel,uefi-mmap-start" of that value
  size_t padding_property;   // bytes of a large property, to make the tree outgrow 2 MiB
};

block make_source(const source_spec& spec) {
  size_t size = 0x4000 + spec.padding_property;
  block b(size);
  void* t = b.data();
  EXPECT_EQ(fdt_create_empty_tree(t, size), 0);
  for (int i = 0; i < spec.reservations; ++i) {
    EXPECT_EQ(fdt_add_mem_rsv(t, 0x48000000 + i * 0x100000, 0x1000), 0);
  }
  int uart = fdt_add_subnode(t, 0, "pl011@9000000");
  EXPECT_GE(uart, 0);
  EXPECT_EQ(fdt_setprop_string(t, uart, "compatible", "arm,pl011"), 0);
  int chosen = fdt_add_subnode(t, 0, "chosen");
  EXPECT_GE(chosen, 0);
  if (spec.bootargs != nullptr) {
    EXPECT_EQ(fdt_setprop_string(t, chosen, "bootargs", spec.bootargs), 0);
  }
  if (!spec.foreign_mmap_start.empty()) {
    EXPECT_EQ(fdt_setprop(t, chosen, "ovrel,uefi-mmap-start", spec.foreign_mmap_start.data(),
                          spec.foreign_mmap_start.size()),
              0);
  }
  if (spec.padding_property != 0) {
    std::vector<uint8_t> big(spec.padding_property, 0xa5);
    EXPECT_EQ(fdt_setprop(t, uart, "padding", big.data(), big.size()), 0);
  }
  EXPECT_EQ(fdt_pack(t), 0);
  return b;
}

device_tree_source source_of(block& b) {
  return {uint32_t(reinterpret_cast<uintptr_t>(b.data())), fdt_totalsize(b.data()), false};
}

class device_tree : public fake_firmware_test {
 protected:
  void* tree() { return tree_.data(); }
  uint64_t table_address() const { return reinterpret_cast<uintptr_t>(fake::system_table()); }

  // The properties every new tree has under /chosen, before the final map is known.
  void expect_placeholders() {
    EXPECT_EQ(get(tree(), "/chosen", "ovrel,uefi-system-table").value, be64(table_address()));
    EXPECT_EQ(get(tree(), "/chosen", "ovrel,uefi-mmap-start").value, all_ones(8));
    EXPECT_EQ(get(tree(), "/chosen", "ovrel,uefi-mmap-size").value, all_ones(4));
    EXPECT_EQ(get(tree(), "/chosen", "ovrel,uefi-mmap-desc-size").value, all_ones(4));
    EXPECT_EQ(get(tree(), "/chosen", "ovrel,uefi-mmap-desc-ver").value, all_ones(4));
  }

 private:
  block tree_{NEW_DEVICE_TREE_BYTES};
};

TEST_F(device_tree, generated_tree_has_two_cells_and_chosen) {
  ASSERT_EQ(build_device_tree_into(tree(), {}, "console=ttyAMA0 root=/dev/vda"), EFI_SUCCESS);
  EXPECT_EQ(fdt_check_header(tree()), 0);
  EXPECT_EQ(get(tree(), "/", "#address-cells").value, be32(2));
  EXPECT_EQ(get(tree(), "/", "#size-cells").value, be32(2));
  EXPECT_EQ(get(tree(), "/chosen", "bootargs").value, text("console=ttyAMA0 root=/dev/vda"));
  expect_placeholders();
  EXPECT_EQ(fdt_num_mem_rsv(tree()), 0);
  // Packed: the kernel is told the tree's own size, not the 2 MiB around it.
  EXPECT_LT(fdt_totalsize(tree()), 0x1000u);
}

TEST_F(device_tree, source_tree_is_copied_without_reservations) {
  block source = make_source({3, "from the firmware", {}, 0});
  ASSERT_EQ(fdt_num_mem_rsv(source.data()), 3);
  ASSERT_EQ(build_device_tree_into(tree(), source_of(source), "quiet"), EFI_SUCCESS);
  EXPECT_EQ(fdt_num_mem_rsv(tree()), 0);
  EXPECT_EQ(get(tree(), "/pl011@9000000", "compatible").value, text("arm,pl011"));
  EXPECT_EQ(get(tree(), "/chosen", "bootargs").value, text("quiet"));
  EXPECT_FALSE(get(tree(), "/", "#address-cells").found);  // only a generated root gets cells
  expect_placeholders();
  EXPECT_EQ(fdt_num_mem_rsv(source.data()), 3);  // the source is only read
}

// An empty or absent line writes no "bootargs": a generated tree has none, a source keeps its own.
TEST_F(device_tree, bootargs_only_for_a_non_empty_line) {
  struct line_case {
    const char* line;
    bool from_source;
    property expected;
  };
  const line_case cases[] = {
      {"", false, {false, {}}},
      {nullptr, false, {false, {}}},
      {"", true, {true, text("the source's own")}},
      {nullptr, true, {true, text("the source's own")}},
  };
  for (const line_case& c : cases) {
    SCOPED_TRACE(std::string(c.line == nullptr ? "(null)" : "\"\"") +
                 (c.from_source ? " over a source" : " generated"));
    block source = make_source({0, "the source's own", {}, 0});
    device_tree_source from = c.from_source ? source_of(source) : device_tree_source{};
    ASSERT_EQ(build_device_tree_into(tree(), from, c.line), EFI_SUCCESS);
    property bootargs = get(tree(), "/chosen", "bootargs");
    EXPECT_EQ(bootargs.found, c.expected.found);
    EXPECT_EQ(bootargs.value, c.expected.value);
    expect_placeholders();
  }
}

// A source made for another boot may carry the property at another length: the placeholder
// replaces it, so that the in-place write of the final value fits.
TEST_F(device_tree, foreign_memory_map_property_gets_the_placeholder_length) {
  block source = make_source({0, nullptr, be32(0x12345678), 0});
  ASSERT_EQ(build_device_tree_into(tree(), source_of(source), "x"), EFI_SUCCESS);
  expect_placeholders();
}

TEST_F(device_tree, damaged_truncated_or_oversized_source_fails) {
  struct failing_case {
    const char* name;
    source_spec spec;
    void (*damage)(device_tree_source* source, void* tree);
    const char* message;  // the source's own; the caller adds the construction message
  };
  const failing_case cases[] = {
      {"bad magic",
       {0, nullptr, {}, 0},
       [](device_tree_source*, void* t) { static_cast<uint8_t*>(t)[0] ^= 0xff; },
       "EFI stub: ERROR: Device Tree header not valid!\r\n"},
      {"loaded size below totalsize",
       {0, nullptr, {}, 0},
       [](device_tree_source* s, void*) { s->size -= 1; },
       "EFI stub: ERROR: Truncated device tree! foo!\r\n"},
      {"larger than 2 MiB", {0, nullptr, {}, NEW_DEVICE_TREE_BYTES}, nullptr, ""},
  };
  for (const failing_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    block source = make_source(c.spec);
    device_tree_source from = source_of(source);
    if (c.damage != nullptr) {
      c.damage(&from, source.data());
    }
    EXPECT_EQ(build_device_tree_into(tree(), from, "x"), EFI_LOAD_ERROR);
    EXPECT_EQ(fake::console_text(), c.message);
  }
}

// A memory-map record as leave_boot_services hands it over: three descriptors, one of them
// runtime.
struct record_block {
  record_block(uint32_t map_key, uint32_t desc_version) : storage(24 + 3 * 48) {
    record()->map_size = 3 * 48;
    record()->desc_size = 48;
    record()->desc_version = desc_version;
    record()->map_key = map_key;
    record()->buffer_size = 3 * 48;
    auto* d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(record()->descriptors + 48);
    d->Type = EfiRuntimeServicesData;
    d->PhysicalStart = 0x7f000000;
    d->NumberOfPages = 16;
    d->Attribute = EFI_MEMORY_RUNTIME;
  }
  uefi::memory_map_record* record() {
    return static_cast<uefi::memory_map_record*>(storage.data());
  }
  block storage;
};

class final_map_callback : public device_tree {
 protected:
  void SetUp() override {
    device_tree::SetUp();
    uefi::option_novamap = 0;
    ASSERT_EQ(build_device_tree_into(tree(), {}, "x"), EFI_SUCCESS);
    context_.device_tree = tree();
    context_.virtual_map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(virtual_map_.data());
    context_.virtual_map_room = 3 * 48;
  }
  uefi::exit_boot_context context_ = {};
  block virtual_map_{3 * 48};
};

TEST_F(final_map_callback, overwrites_the_placeholders_on_every_run) {
  record_block first(7, 1);
  ASSERT_EQ(uefi::final_map_callback(first.record(), &context_), EFI_SUCCESS);
  EXPECT_EQ(context_.final_map, first.record());
  EXPECT_EQ(context_.virtual_count, 1u);
  EXPECT_EQ(get(tree(), "/chosen", "ovrel,uefi-mmap-start").value,
            be64(reinterpret_cast<uintptr_t>(first.record()) + 0x18));
  EXPECT_EQ(get(tree(), "/chosen", "ovrel,uefi-mmap-size").value, be32(3 * 48));
  EXPECT_EQ(get(tree(), "/chosen", "ovrel,uefi-mmap-desc-size").value, be32(48));
  EXPECT_EQ(get(tree(), "/chosen", "ovrel,uefi-mmap-desc-ver").value, be32(1));

  // The retry's map, here in another record of another size.
  record_block second(8, 2);
  second.record()->map_size = 2 * 48;
  ASSERT_EQ(uefi::final_map_callback(second.record(), &context_), EFI_SUCCESS);
  EXPECT_EQ(context_.final_map, second.record());
  EXPECT_EQ(get(tree(), "/chosen", "ovrel,uefi-mmap-start").value,
            be64(reinterpret_cast<uintptr_t>(second.record()) + 0x18));
  EXPECT_EQ(get(tree(), "/chosen", "ovrel,uefi-mmap-size").value, be32(2 * 48));
  EXPECT_EQ(get(tree(), "/chosen", "ovrel,uefi-mmap-desc-ver").value, be32(2));
  EXPECT_EQ(context_.virtual_count, 1u);
  EXPECT_EQ(fdt_check_header(tree()), 0);
}

TEST_F(final_map_callback, refused_tree_gives_load_error) {
  record_block map(7, 1);
  // A placeholder of the wrong length: the writes before it land, the ones after it do not.
  int chosen = fdt_path_offset(tree(), "/chosen");
  ASSERT_EQ(fdt_open_into(tree(), tree(), NEW_DEVICE_TREE_BYTES), 0);
  ASSERT_EQ(fdt_setprop_u64(tree(), chosen, "ovrel,uefi-mmap-desc-size", 0), 0);
  EXPECT_EQ(uefi::final_map_callback(map.record(), &context_), EFI_LOAD_ERROR);
  EXPECT_EQ(get(tree(), "/chosen", "ovrel,uefi-mmap-size").value, be32(3 * 48));
  EXPECT_EQ(get(tree(), "/chosen", "ovrel,uefi-mmap-desc-ver").value, all_ones(4));

  ASSERT_EQ(fdt_del_node(tree(), fdt_path_offset(tree(), "/chosen")), 0);
  EXPECT_EQ(uefi::final_map_callback(map.record(), &context_), EFI_LOAD_ERROR);
}

}  // namespace
