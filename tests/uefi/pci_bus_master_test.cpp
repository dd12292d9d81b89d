/*
 * Runs uefi::stop_pci_bus_mastering over made-up PCI functions and checks its two passes. The
 * first disconnects the drivers of functions off bus 0, except a VGA display; the second clears
 * the bus master bit in the Command register of PCI bridges on every bus. A test adds functions to
 * the fake firmware, may arm one failing call, runs the code once per case and then compares what
 * the fake recorded. That record is shared state, so a test that loops over cases calls SetUp
 * again before each one.
 */
#include "uefi/pci_bus_master.h"

#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/uefi/fake/fake_platform.h"
#include "uefi/command_line.h"

namespace {

constexpr char LOCATE_FAILED[] = "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n";
constexpr char WRITE_FAILED[] = "EFI stub: ERROR: Failed to disable PCI busmastering\r\n";

// Controllers in the order they were disconnected. A null driver and a null child ask the firmware
// to disconnect every driver from the controller, so anything narrower fails here.
std::vector<EFI_HANDLE> disconnected() {
  std::vector<EFI_HANDLE> list;
  for (const fake::disconnect_record& d : fake::disconnected_controllers()) {
    EXPECT_EQ(d.driver, nullptr);
    EXPECT_EQ(d.child, nullptr);
    list.push_back(d.controller);
  }
  return list;
}

// The width matters as much as the offset: a four-byte write at 4 would also reach the Status
// register, where writing ones clears bits.
std::vector<std::pair<EFI_HANDLE, uint32_t>> command_writes() {
  std::vector<std::pair<EFI_HANDLE, uint32_t>> list;
  for (const fake::pci_config_write& w : fake::pci_config_writes()) {
    EXPECT_EQ(w.offset, 4u) << "only the Command register is written";
    EXPECT_EQ(w.width, 2u);
    list.push_back({w.handle, w.value});
  }
  return list;
}

using pci_bus_master = fake_firmware_test;

TEST_F(pci_bus_master, drivers_off_the_root_bus_disconnected_and_bridges_stopped) {
  // Each initialiser gives bus, device, function, class with subclass, and the starting Command
  // value. Class 0x0604 is a PCI-to-PCI bridge and 0x0300 a VGA display.
  EFI_HANDLE root_nic = fake::add_pci_function({0, 2, 0, 0x0200, 0x0007});
  // Bit 8 is set besides the low three, so clearing only bit 2 (0x0004) turns 0x0107 into 0x0103
  // and shows that the high byte survives.
  EFI_HANDLE root_bridge = fake::add_pci_function({0, 1, 0, 0x0604, 0x0107});
  EFI_HANDLE vga = fake::add_pci_function({1, 0, 0, 0x0300, 0x0007});
  EFI_HANDLE other_display = fake::add_pci_function({1, 1, 0, 0x0380, 0x0007});
  EFI_HANDLE bridge = fake::add_pci_function({1, 2, 0, 0x0604, 0x0006});
  EFI_HANDLE quiet_bridge = fake::add_pci_function({2, 0, 0, 0x0604, 0x0003});
  EFI_HANDLE storage = fake::add_pci_function({2, 3, 1, 0x0106, 0x0007});

  uefi::stop_pci_bus_mastering();

  // Subclass 0x80 of the display class is disconnected although VGA is not, and a bridge is
  // disconnected whether or not it needs a write later.
  EXPECT_EQ(disconnected(),
            (std::vector<EFI_HANDLE>{other_display, bridge, quiet_bridge, storage}));
  // Other Command bits are written back as they were; a bridge already stopped is not written.
  EXPECT_EQ(command_writes(), (std::vector<std::pair<EFI_HANDLE, uint32_t>>{{root_bridge, 0x0103},
                                                                            {bridge, 0x0002}}));
  // Neither of the first two is a bridge, so both keep bus mastering; 0x0003 already lacks bit 2.
  EXPECT_EQ(fake::pci_command(root_nic), 0x0007);
  EXPECT_EQ(fake::pci_command(vga), 0x0007);
  EXPECT_EQ(fake::pci_command(quiet_bridge), 0x0003);
  // The first pass reads no class code on the root bus: 5 there, then 7 class codes and 3
  // Command registers of bridges.
  EXPECT_EQ(fake::call_count("PCI.Pci.Read"), 5u + 7u + 3u);
  // Both passes walk the same handle buffer.
  EXPECT_EQ(fake::call_count("AllocatePool"), 1u);
  EXPECT_TRUE(fake::caller_pool().empty()) << "the handle buffer is freed";
  EXPECT_EQ(fake::console_text(), "");
}

TEST_F(pci_bus_master, failed_write_reported_and_the_next_bridge_still_stopped) {
  EFI_HANDLE first = fake::add_pci_function({0, 1, 0, 0x0604, 0x0007});
  EFI_HANDLE second = fake::add_pci_function({0, 2, 0, 0x0604, 0x0007});
  // Calls are counted from 1, so this hits the write for the first bridge. The tested function
  // returns no status, which leaves the console as the only sign of the failure.
  fake::fail_call("PCI.Pci.Write", 1, EFI_DEVICE_ERROR);

  uefi::stop_pci_bus_mastering();

  EXPECT_EQ(fake::console_text(), WRITE_FAILED);
  EXPECT_EQ(fake::pci_command(first), 0x0007);
  EXPECT_EQ(fake::pci_command(second), 0x0003);
}

// A call that fails for one handle skips that handle in that pass only.
TEST_F(pci_bus_master, failing_calls_skip_the_handle_in_their_pass) {
  // In the first pass: the protocol, the location and the class code; the handle is then not
  // disconnected, and the second pass still stops its bus mastering.
  for (const char* service : {"HandleProtocol", "PCI.GetLocation", "PCI.Pci.Read"}) {
    SCOPED_TRACE(service);
    // The finished case is checked before SetUp starts the next, and the call counts begin again,
    // so "1" means the first call of this case.
    fake::check_at_end();
    SetUp();
    EFI_HANDLE bridge = fake::add_pci_function({3, 0, 0, 0x0604, 0x0007});
    fake::fail_call(service, 1, EFI_DEVICE_ERROR);

    uefi::stop_pci_bus_mastering();

    // These failures are silent, unlike a failed write.
    EXPECT_TRUE(disconnected().empty());
    EXPECT_EQ(fake::pci_command(bridge), 0x0003);
    EXPECT_EQ(fake::console_text(), "");
  }
  // In the second pass: the class code (2nd read) and the Command register (3rd read).
  for (uint32_t read : {2u, 3u}) {
    fake::check_at_end();
    SetUp();
    EFI_HANDLE bridge = fake::add_pci_function({3, 0, 0, 0x0604, 0x0007});
    fake::fail_call("PCI.Pci.Read", read, EFI_DEVICE_ERROR);
    uefi::stop_pci_bus_mastering();
    // The first pass was already over when the read failed, so the disconnection stands.
    EXPECT_EQ(disconnected(), std::vector<EFI_HANDLE>{bridge});
    EXPECT_EQ(fake::pci_command(bridge), 0x0007) << "read " << read;
    // Without a known Command value there is nothing to write back, so the bridge is left as it
    // is.
    EXPECT_TRUE(fake::pci_config_writes().empty());
  }
}

TEST_F(pci_bus_master, handle_list_failures) {
  struct list_case {
    const char* name;
    const char* service;
    // 0 arms no failure and adds no PCI function.
    uint32_t nth;
    EFI_STATUS status;
    std::string console;
    // Counts attempts, so a refused allocation is 1 as well.
    uint32_t allocations;
  };
  // The handles are looked up twice, before and after the buffer is allocated. Only the last case
  // fails while a buffer is held, and it must still be freed. Having no PCI handle at all is not
  // an error and prints nothing.
  const list_case cases[] = {
      {"no PCI I/O handle", "", 0, 0, "", 0},
      {"first lookup", "LocateHandle", 1, EFI_DEVICE_ERROR, LOCATE_FAILED, 0},
      {"buffer", "AllocatePool", 1, EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n", 1},
      {"second lookup", "LocateHandle", 2, EFI_DEVICE_ERROR, LOCATE_FAILED, 1},
  };
  for (const list_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::check_at_end();
    SetUp();
    EFI_HANDLE bridge = nullptr;
    if (c.nth != 0) {
      bridge = fake::add_pci_function({1, 0, 0, 0x0604, 0x0007});
      fake::fail_call(c.service, c.nth, c.status);
    }

    uefi::stop_pci_bus_mastering();

    EXPECT_EQ(fake::console_text(), c.console);
    EXPECT_EQ(fake::call_count("AllocatePool"), c.allocations);
    EXPECT_TRUE(fake::caller_pool().empty());
    EXPECT_TRUE(fake::disconnected_controllers().empty());
    if (bridge != nullptr) {
      // Without a complete handle list neither pass touches a device.
      EXPECT_EQ(fake::pci_command(bridge), 0x0007);
    }
  }
}

}  // namespace
