// A model of the UEFI firmware for the front end's unit tests, run as 32-bit ARM programs under
// qemu-arm so that every table and record has the binding's real layout.
//
// Using it
//   Derive the test fixture from fake_firmware_test (or call fake::reset() yourself): every test
//   starts with a fresh firmware, uefi_system_table points at its EFI_SYSTEM_TABLE, and TearDown
//   checks that the test left nothing broken behind (pool overruns, fault rules that never fired).
//   A call to a service that is not modelled fails the test naming the slot and returns
//   EFI_UNSUPPORTED; so does a boot-time call after a successful ExitBootServices.
//
//   Memory:    the map is a list of memory_region; the default is 256 MiB of RAM at 0x80000000
//              with a few firmware regions around a conventional one, and an MMIO region. (The
//              virt board puts RAM at 0x40000000, but qemu-arm keeps the test's stack there.)
//              RAM regions below 4 GiB (any type but memory-mapped I/O) are real memory of the
//              test process at their own addresses; regions above 4 GiB may be described but
//              are never backed, and nothing is allocated there.
//              AllocatePages/AllocatePool carve from conventional regions (top-down, as the real
//              firmware does; pool takes whole pages), retype the range, and change the map key.
//              Pool comes filled with 0xAF; its page tail is a canary checked at FreePool and at
//              the end of the test. FreePool of a block that an installed configuration table
//              still names fails the test. Pages come as they are (zero in a fresh test).
//   Console:   console_calls() lists each OutputString call; console_text() is all of it as UTF-8.
//              script_key() queues keys, each due at a virtual time.
//   Clock:     virtual, in microseconds. Stall advances it; timer events fire on it; WaitForEvent
//              jumps it to the first moment one of its events can fire (a timer, or a due key).
//   Image:     the records of the image that the front end reads (the kernel's sizes) are
//              defined here too; set_kernel_image() sets them.
//   Tables, handles, protocols, variables: pre-install with the helpers below. image_handle()
//              carries loaded_image() (no load options, ImageBase in the default map's
//              EfiLoaderCode region); ExitBootServices wants that handle and the current key.
//   Ledger:    what the code under test holds or left: caller_pool(), page_allocations(),
//              configuration_tables(), tracked("protocol interface") (installed by the code),
//              open_protocols(), live_events(); calls() is the log of every service call.
//   Failures:  fail_call("AllocatePool", 2, EFI_OUT_OF_RESOURCES) makes the 2nd AllocatePool of
//              the test fail. Services are named by their slot ("LocateHandle", "GetVariable"),
//              protocol members as "ConOut.OutputString", "ConIn.ReadKeyStroke", "GOP.SetMode".
//              A sweep fails exactly the Nth fallible call of the run, with a status the
//              firmware could give for that service:
//                for (uint32_t n = 1;; ++n) {
//                  fake::reset();            // and reset the front end's own globals
//                  fake::sweep_fail_call(n);
//                  ... run the code under test ...
//                  if (!fake::sweep_fired()) break;   // the run had no Nth fallible call
//                  SCOPED_TRACE(fake::sweep_failed_call());
//                  ... check what is left behind ...
//                }
//              Fallible in a sweep, with the status forced: AllocatePages (OUT_OF_RESOURCES;
//              NOT_FOUND for AllocateAddress), AllocatePool, CreateEvent, InstallProtocolInterface,
//              InstallConfigurationTable (OUT_OF_RESOURCES); GetMemoryMap (BUFFER_TOO_SMALL, with
//              a larger size, as if the map had grown); SetTimer, ExitBootServices
//              (INVALID_PARAMETER); WaitForEvent, HandleProtocol, OpenProtocol,
//              SetVirtualAddressMap (UNSUPPORTED); LocateHandle, LocateHandleBuffer,
//              LocateDevicePath, LocateProtocol (NOT_FOUND); DisconnectController, GetVariable,
//              SetVariable, GetTime,
//              ConIn.ReadKeyStroke (DEVICE_ERROR). Frees, closes, Stall, CheckEvent, SignalEvent
//              and OutputString never fail.
//   Processor: read_cpsr/read_sctlr/read_hsctlr/read_id_mmfr0 return fake::cpu() values (SVC with
//              IRQ/FIQ enabled, MMU and caches on, LPAE); after ExitBootServices read_cpsr gives
//              cpu().cpsr_after_exit (interrupts masked, as the firmware leaves them).
//   Hand-off:  uefi_handoff_entry is defined here too: run_until_handoff() runs a step and comes
//              back when the step entered the start-up code; handoff() has the arguments.
//
// Adding a protocol (fake_gop.cpp, fake_tcg2.cpp, fake_files.cpp, ...) without touching the core
//   - Keep the protocol's state in the file; FAKE_RESET_HOOK(function) runs function at the end
//     of every reset, after the core is fresh: clear the state there and install the protocol on
//     a handle with install_protocol() when it should be present by default. (The hook is
//     registered once the test program links the file, that is, uses one of its helpers.)
//   - Fill every slot with FAKE_UNMODELLED(TYPE, object, Slot) first, then set the modelled
//     slots to your routines.
//   - Begin every modelled routine with
//       if (EFI_STATUS s = fake::enter_service("GOP.QueryMode", EFI_DEVICE_ERROR)) return s;
//     which logs the call, applies fail_call and the sweep (pass 0 as the second argument for a
//     call that never fails, such as a Close), and refuses boot-time calls after the exit.
//   - Memory the protocol hands to the caller (QueryMode's Info, a converted device path) comes
//     from allocate_caller_pool(), so that the ledger expects the caller to free it; memory the
//     firmware keeps for itself from allocate_firmware_pool().
//   - Resources the caller must give back (open files, mappings) go on the ledger with
//     track()/untrack(); tests read them with tracked().
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <type_traits>
#include <vector>

#include "uefi/efi/efi_console.h"
#include "uefi/efi/efi_loaded_image.h"
#include "uefi/efi/efi_system_table.h"
#include "uefi/firmware.h"

namespace fake {

// ---- Lifetime ----

// A fresh firmware: default map, no tables, the image handle with its loaded image, console in
// and out, no variables, clock at 0, no fault rules, processor defaults. Points
// uefi_system_table at it, and puts the front end's option globals back at the values of their
// own definitions in the image (read once, before any test ran).
void reset();
EFI_SYSTEM_TABLE* system_table();

// Checks that belong at the end of every test: pool canaries intact, every fail_call rule fired.
// fake_firmware_test calls it in TearDown.
void check_at_end();

// ---- Memory ----

struct memory_region {
  uint32_t type;  // an EFI_MEMORY_TYPE
  uint64_t start;
  uint64_t pages;
  uint64_t attribute;
};

constexpr uint64_t RAM_ATTRIBUTES = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
constexpr uint64_t DEFAULT_RAM_START = 0x80000000;
constexpr uint64_t DEFAULT_RAM_SIZE = 0x10000000;

// The regions as GetMemoryMap lists them, in that order (not sorted: the runtime MMIO region
// comes last, as on the real firmware).
std::vector<memory_region> default_memory_map();
// Replaces the map (and the memory behind it); call it before any allocation of the test.
// Overlapping regions fail the test.
void set_memory_map(const std::vector<memory_region>& regions);
std::vector<memory_region> memory_map();
void set_descriptor_size(uint32_t size);  // 48 by default, like the real firmware
uint32_t map_key();
// The type of the region holding address, or EfiMaxMemoryType when no region does.
uint32_t memory_type_at(uint64_t address);

struct pool_allocation {
  uint32_t address;
  uint32_t size;
  uint32_t type;
  bool firmware_owned;  // the firmware's own, or set up by the test: not the caller's to free
};
struct page_allocation {
  uint64_t address;
  uint32_t pages;
  uint32_t type;
};
// Live allocations. caller_pool() leaves out firmware_owned ones.
std::vector<pool_allocation> pool_allocations();
std::vector<pool_allocation> caller_pool();
std::vector<page_allocation> page_allocations();

// Pool outside the code under test's accounting: for test set-up and for the firmware's own
// data. Fails the test (and gives null) when the map has no room.
void* allocate_firmware_pool(uint32_t type, uint32_t size);
// Pool that a protocol hands to the caller, who must FreePool it.
void* allocate_caller_pool(uint32_t type, uint32_t size);

// ---- Configuration tables ----

void install_table(const EFI_GUID& guid, void* table);  // add or replace, as the firmware does
void* find_table(const EFI_GUID& guid);                 // VendorTable, or null
uint32_t table_count();
std::vector<EFI_CONFIGURATION_TABLE> configuration_tables();  // in the firmware's order

// ---- The image's own records ----

// The kernel that the image carries, as the front end reads it: the decompressed size word
// after the payload and the boot info table's kernel_extra_size. Every reset puts back the
// sample image's sizes (0xe983c4 and 0x5bacc), for which the least reservation suffices.
void set_kernel_image(uint32_t decompressed_size, uint32_t extra_size);

// ---- Handles and protocols ----

EFI_HANDLE create_handle();
// Installs an interface as firmware set-up (not logged, never fails). A null handle creates one;
// the handle is returned.
EFI_HANDLE install_protocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
void* protocol_on(EFI_HANDLE handle, const EFI_GUID& guid);  // the interface, or null
std::vector<EFI_HANDLE> handles_with(const EFI_GUID& guid);  // in creation order

EFI_HANDLE image_handle();
EFI_LOADED_IMAGE_PROTOCOL* loaded_image();
// Points the loaded image's LoadOptions at a copy of text (its NUL included in the size).
void set_load_options(const std::u16string& text);

struct open_protocol_record {
  EFI_HANDLE handle;
  EFI_GUID guid;
  EFI_HANDLE agent;
  EFI_HANDLE controller;
  uint32_t attributes;
};
std::vector<open_protocol_record> open_protocols();  // opened and not yet closed

struct disconnect_record {
  EFI_HANDLE controller;
  EFI_HANDLE driver;
  EFI_HANDLE child;
};
std::vector<disconnect_record> disconnected_controllers();

// ---- Console ----

std::vector<std::u16string> console_calls();
std::string console_text();  // every OutputString so far, as UTF-8
// Whole lines of text, each with its line feed ("\n", written "\r\n" on the console), starting a
// line of console_text() or following the "EFI stub: " prefix there.
bool console_has(const std::string& lines);
void script_key(EFI_INPUT_KEY key, uint64_t due_microseconds = 0);
uint32_t keys_left();
void remove_console_in();   // ConIn null, as on a machine without console input
void remove_console_out();  // ConOut and StdErr null

// ---- Clock and events ----

uint64_t now_microseconds();
uint32_t live_events();  // created by the code under test and not closed

// ---- Variables ----

struct variable {
  uint32_t attributes;
  std::vector<uint8_t> data;
};
void set_variable(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                  const std::vector<uint8_t>& data);
const variable* find_variable(const std::u16string& name, const EFI_GUID& guid);

// ---- Leaving boot services ----

bool boot_services_exited();
struct virtual_map_call {
  bool called;
  uint32_t map_size;
  uint32_t descriptor_size;
  uint32_t descriptor_version;
  std::vector<uint8_t> descriptors;  // a copy of the map_size bytes handed over
};
const virtual_map_call& virtual_address_map();

// ---- The hand-off to the start-up code ----

// Runs body(context); true when it ended in uefi_handoff_entry, whose arguments handoff() then
// holds (the call never returns, so the fake jumps back here). The code between is plain C-like
// code without destructors, which the jump skips.
bool run_until_handoff(void (*body)(void*), void* context);
struct handoff_call {
  bool called;
  uint32_t kernel_address;
  const void* device_tree;
  uint32_t tree_size;
};
const handoff_call& handoff();

// ---- A machine with every optional device ----

// Protocol models register how they appear on a fully equipped machine (a TPM, a graphics
// device, ...); set_up_full_machine(), after reset(), runs every registered part. The boot
// road's failure sweep boots such a machine, so a model that registers a part joins it.
using machine_part = void (*)();
bool add_full_machine_part(machine_part part);
void set_up_full_machine();

// ---- Processor registers ----

struct cpu_registers {
  uint32_t cpsr;
  uint32_t cpsr_after_exit;
  uint32_t sctlr;
  uint32_t hsctlr;
  uint32_t id_mmfr0;
};
cpu_registers& cpu();

// ---- Call log and fault injection ----

struct call_record {
  std::string service;
  EFI_STATUS injected;  // the failure forced on this call, or 0
};
const std::vector<call_record>& calls();
uint32_t call_count(const std::string& service);

// The nth call (from 1) of service in this test returns status instead of running.
void fail_call(const std::string& service, uint32_t nth, EFI_STATUS status);
// Fails the nth fallible call of the run, whichever service it is.
void sweep_fail_call(uint32_t nth);
bool sweep_fired();
std::string sweep_failed_call();  // "AllocatePool call 2 (EFI status 0x80000009)"
uint32_t fallible_calls();        // counted so far in this run

// ---- For protocol models ----

// Opening of every modelled routine: logs the call and returns the status it must fail with,
// or 0 to go on. sweep_status is the failure a sweep forces on it (0: never fails).
EFI_STATUS enter_service(const char* service, EFI_STATUS sweep_status);
// Same, for runtime services: still allowed after ExitBootServices.
EFI_STATUS enter_runtime_service(const char* service, EFI_STATUS sweep_status);

void track(const std::string& kind, const void* id, const std::string& what);
void untrack(const std::string& kind, const void* id);  // fails the test when not tracked
std::vector<std::string> tracked(const std::string& kind);

void report_unmodelled(const char* slot);

using reset_hook = void (*)();
bool add_reset_hook(reset_hook hook);

namespace detail {
template <typename R>
R unmodelled_result() {
  if constexpr (std::is_void<R>::value) {
    return;
  } else if constexpr (std::is_pointer<R>::value) {
    return nullptr;
  } else {
    return static_cast<R>(EFI_UNSUPPORTED);
  }
}

template <typename Table, size_t Offset>
const char* slot_name = "";

template <typename Table, size_t Offset, typename R, typename... A>
R EFIAPI unmodelled_call(A...) {
  report_unmodelled(slot_name<Table, Offset>);
  return unmodelled_result<R>();
}
template <typename Table, size_t Offset, typename R, typename... A>
R EFIAPI unmodelled_variadic_call(A..., ...) {
  report_unmodelled(slot_name<Table, Offset>);
  return unmodelled_result<R>();
}
template <typename Table, size_t Offset, typename R, typename... A>
void make_unmodelled(R (*&slot)(A...), const char* name) {
  slot_name<Table, Offset> = name;
  slot = &unmodelled_call<Table, Offset, R, A...>;
}
template <typename Table, size_t Offset, typename R, typename... A>
void make_unmodelled(R (*&slot)(A..., ...), const char* name) {
  slot_name<Table, Offset> = name;
  slot = &unmodelled_variadic_call<Table, Offset, R, A...>;
}
}  // namespace detail

}  // namespace fake

// Sets object.Slot to a routine that fails the test naming "TYPE.Slot".
#define FAKE_UNMODELLED(TYPE, object, Slot) \
  ::fake::detail::make_unmodelled<TYPE, offsetof(TYPE, Slot)>((object).Slot, #TYPE "." #Slot)

#define FAKE_RESET_HOOK_NAME2(line) fake_reset_hook_##line
#define FAKE_RESET_HOOK_NAME(line)  FAKE_RESET_HOOK_NAME2(line)
// Registers function to run at the end of every fake::reset().
#define FAKE_RESET_HOOK(function) \
  static const bool FAKE_RESET_HOOK_NAME(__LINE__) = ::fake::add_reset_hook(function)

// Registers function as a part of the fully equipped machine.
#define FAKE_FULL_MACHINE_PART(function) \
  static const bool FAKE_RESET_HOOK_NAME(__LINE__) = ::fake::add_full_machine_part(function)

// The fixture for front-end tests: a fresh firmware for every test.
class fake_firmware_test : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
  void TearDown() override { fake::check_at_end(); }
};
