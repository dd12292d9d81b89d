// The fake firmware's core: reset, the system table, the call log, fault injection and the
// generic ledger. The modelled services live in one file per area.
#include <stdio.h>

#include <map>

#include "tests/uefi/fake/fake_internal.h"
#include "uefi/command_line.h"
#include "uefi/console.h"

namespace fake {
namespace {

// Owns the system table and the state that the modelled services share. A service announces itself
// through enter_service or enter_runtime_service, which counts and logs the call and returns
// either 0, to let it run, or a status it must fail with. That status comes from a fail_call rule
// for one service or from the sweep, which counts fallible calls over all services. reset rebuilds
// everything in a fixed order before a test, and check_at_end reports rules that never fired.
struct fault_rule {
  std::string service;
  // Counts from 1, per service, since the last reset.
  uint32_t nth;
  EFI_STATUS status;
  bool fired;
};

// The tables live here by value, so their addresses stay the same across resets and only their
// contents are rebuilt.
struct core_state {
  EFI_SYSTEM_TABLE system;
  EFI_BOOT_SERVICES boot;
  EFI_RUNTIME_SERVICES runtime;
  std::vector<call_record> calls;
  std::map<std::string, uint32_t> call_counts;
  std::vector<fault_rule> faults;
  // 0 switches the sweep off, as fallible_count is already 1 when it is first compared.
  uint32_t sweep_target;
  uint32_t fallible_count;
  std::string sweep_description;
  bool exited;
  // From the kind of resource to its address to a description.
  std::map<std::string, std::map<const void*, std::string>> ledger;
};

core_state& core() {
  static core_state state;
  return state;
}

// Built on first use, so add_reset_hook works even from another file's static initialisers,
// whatever order those run in.
std::vector<reset_hook>& hooks() {
  static std::vector<reset_hook> list;
  return list;
}

// Has to run before the per-area resets: they overwrite the slots they model, and a later run of
// this function would wipe those out.
void fill_boot_services_unmodelled(EFI_BOOT_SERVICES& b) {
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, RaiseTPL);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, RestoreTPL);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, AllocatePages);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, FreePages);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, GetMemoryMap);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, AllocatePool);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, FreePool);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, CreateEvent);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, SetTimer);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, WaitForEvent);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, SignalEvent);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, CloseEvent);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, CheckEvent);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, InstallProtocolInterface);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, ReinstallProtocolInterface);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, UninstallProtocolInterface);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, HandleProtocol);
  // A plain pointer in the table and not a service, so there is no call to report.
  b.Reserved = nullptr;
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, RegisterProtocolNotify);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, LocateHandle);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, LocateDevicePath);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, InstallConfigurationTable);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, LoadImage);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, StartImage);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, Exit);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, UnloadImage);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, ExitBootServices);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, GetNextMonotonicCount);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, Stall);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, SetWatchdogTimer);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, ConnectController);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, DisconnectController);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, OpenProtocol);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, CloseProtocol);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, OpenProtocolInformation);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, ProtocolsPerHandle);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, LocateHandleBuffer);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, LocateProtocol);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, InstallMultipleProtocolInterfaces);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, UninstallMultipleProtocolInterfaces);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, CalculateCrc32);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, CopyMem);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, SetMem);
  FAKE_UNMODELLED(EFI_BOOT_SERVICES, b, CreateEventEx);
}

void fill_runtime_services_unmodelled(EFI_RUNTIME_SERVICES& r) {
  FAKE_UNMODELLED(EFI_RUNTIME_SERVICES, r, GetTime);
  FAKE_UNMODELLED(EFI_RUNTIME_SERVICES, r, SetTime);
  FAKE_UNMODELLED(EFI_RUNTIME_SERVICES, r, GetWakeupTime);
  FAKE_UNMODELLED(EFI_RUNTIME_SERVICES, r, SetWakeupTime);
  FAKE_UNMODELLED(EFI_RUNTIME_SERVICES, r, SetVirtualAddressMap);
  FAKE_UNMODELLED(EFI_RUNTIME_SERVICES, r, ConvertPointer);
  FAKE_UNMODELLED(EFI_RUNTIME_SERVICES, r, GetVariable);
  FAKE_UNMODELLED(EFI_RUNTIME_SERVICES, r, GetNextVariableName);
  FAKE_UNMODELLED(EFI_RUNTIME_SERVICES, r, SetVariable);
  FAKE_UNMODELLED(EFI_RUNTIME_SERVICES, r, GetNextHighMonotonicCount);
  FAKE_UNMODELLED(EFI_RUNTIME_SERVICES, r, ResetSystem);
  FAKE_UNMODELLED(EFI_RUNTIME_SERVICES, r, UpdateCapsule);
  FAKE_UNMODELLED(EFI_RUNTIME_SERVICES, r, QueryCapsuleCapabilities);
  FAKE_UNMODELLED(EFI_RUNTIME_SERVICES, r, QueryVariableInfo);
}

// Clears the three tables completely, function pointers included, so it must come before any slot
// is filled.
void reset_headers(core_state& s) {
  s.system = {};
  s.system.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  s.system.Hdr.Revision = 0x00020046;
  s.system.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  s.boot = {};
  s.boot.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  s.boot.Hdr.Revision = 0x00020046;
  s.boot.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  s.runtime = {};
  s.runtime.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  s.runtime.Hdr.Revision = 0x00020046;
  s.runtime.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  // Static because the table keeps a pointer to it after this function returns.
  static CHAR16 vendor[] = u"Ovrel fake firmware";
  s.system.FirmwareVendor = vendor;
  s.system.FirmwareRevision = 0x10000;
  s.system.BootServices = &s.boot;
  s.system.RuntimeServices = &s.runtime;
}

std::string status_text(EFI_STATUS status) {
  char text[32];
  snprintf(text, sizeof(text), "0x%08x", static_cast<unsigned>(status));
  return text;
}

// Applies fail_call rules and the sweep to one call; 0 lets it run.
EFI_STATUS forced_failure(core_state& s, const std::string& service, uint32_t nth,
                          EFI_STATUS sweep_status) {
  // Rules come before the sweep, and a call that a rule fails does not add to fallible_count. Each
  // rule fires once; of two rules for the same service and call, the second never fires and
  // check_at_end reports it.
  for (fault_rule& rule : s.faults) {
    if (!rule.fired && rule.service == service && rule.nth == nth) {
      rule.fired = true;
      return rule.status;
    }
  }
  // A sweep status of 0 marks a call that the sweep neither fails nor counts.
  if (sweep_status == 0) {
    return 0;
  }
  // Counted even with the sweep off, so a plain run yields through fallible_calls how many
  // positions there are to sweep. With a target of 3, the third fallible call fails, whichever
  // service it belongs to.
  s.fallible_count += 1;
  if (s.fallible_count != s.sweep_target) {
    return 0;
  }
  s.sweep_description =
      service + " call " + std::to_string(nth) + " (EFI status " + status_text(sweep_status) + ")";
  return sweep_status;
}

// A boot service called after exit is logged and reported as a test failure, but gets no number in
// call_counts and uses up no fault rule.
EFI_STATUS enter(const char* service, EFI_STATUS sweep_status, bool boot_time) {
  core_state& s = core();
  if (boot_time && s.exited) {
    ADD_FAILURE() << service << " called after ExitBootServices";
    s.calls.push_back({service, EFI_UNSUPPORTED});
    return EFI_UNSUPPORTED;
  }
  // A missing entry starts at 0, so the first call is number 1.
  uint32_t nth = ++s.call_counts[service];
  EFI_STATUS forced = forced_failure(s, service, nth, sweep_status);
  // Logged before the service does its work: a 0 here means the call was let through, not that it
  // succeeded.
  s.calls.push_back({service, forced});
  return forced;
}

// The front end's option globals as the image starts with them: read before main, when they
// still hold the values of their own definitions and no test has parsed a command line.
struct front_end_options {
  int32_t message_level_limit;
  uint8_t nokaslr;
  uint8_t noinitrd;
  uint8_t nochunk;
  uint8_t novamap;
  uint8_t disable_early_pci_dma;
  uint8_t efi_option_flag;
};

front_end_options read_front_end_options() {
  // The values are matched to the fields by position, and the flags share one type, so a swapped
  // pair would compile unnoticed. Keep this order equal to the struct's.
  return {uefi::message_level_limit, uefi::option_nokaslr, uefi::option_noinitrd,
          uefi::option_nochunk,      uefi::option_novamap, uefi::option_disable_early_pci_dma,
          uefi::efi_option_flag};
}

// Relies on the options having constant initialisers: those take effect before any dynamic
// initialiser such as this one, while dynamic ones in different files have no fixed order among
// themselves.
const front_end_options image_options = read_front_end_options();

// So that no test sees the options an earlier test parsed.
void reset_front_end_options() {
  uefi::message_level_limit = image_options.message_level_limit;
  uefi::option_nokaslr = image_options.nokaslr;
  uefi::option_noinitrd = image_options.noinitrd;
  uefi::option_nochunk = image_options.nochunk;
  uefi::option_novamap = image_options.novamap;
  uefi::option_disable_early_pci_dma = image_options.disable_early_pci_dma;
  uefi::efi_option_flag = image_options.efi_option_flag;
}

}  // namespace

// The order matters. Headers are cleared first, then the slots get their unmodelled defaults, then
// each area installs its services. The console follows handles and events because it creates some
// of both. Hooks come last, in the order they were added, and find the base firmware complete.
void reset() {
  core_state& s = core();
  s.calls.clear();
  s.call_counts.clear();
  s.faults.clear();
  s.sweep_target = 0;
  s.fallible_count = 0;
  s.sweep_description.clear();
  s.exited = false;
  s.ledger.clear();
  reset_headers(s);
  fill_boot_services_unmodelled(s.boot);
  fill_runtime_services_unmodelled(s.runtime);
  internal::reset_memory(s.boot);
  internal::reset_tables(s.system, s.boot);
  internal::reset_handles(s.boot);
  internal::reset_events(s.boot);
  internal::reset_console(s.system);
  internal::reset_variables(s.runtime);
  internal::reset_exit(s.boot, s.runtime);
  internal::reset_cpu();
  reset_front_end_options();
  internal::reset_kernel_image();
  // Points the image's own global at the fake table.
  uefi_system_table = &s.system;
  for (reset_hook hook : hooks()) {
    hook();
  }
}

EFI_SYSTEM_TABLE* system_table() { return &core().system; }

// A sweep that did not fire is no failure here; the caller learns of it from sweep_fired.
void check_at_end() {
  internal::check_pool_canaries();
  for (const fault_rule& rule : core().faults) {
    if (!rule.fired) {
      ADD_FAILURE() << "fail_call for " << rule.service << " call " << rule.nth
                    << " never fired: the code made fewer such calls";
    }
  }
}

const std::vector<call_record>& calls() { return core().calls; }

// Uses find so that asking about a service adds no entry for it.
uint32_t call_count(const std::string& service) {
  auto found = core().call_counts.find(service);
  return found == core().call_counts.end() ? 0 : found->second;
}

// nth counts from the last reset, not from this call: after two calls of a service, 3 names the
// next one. Numbers already passed can no longer fire.
void fail_call(const std::string& service, uint32_t nth, EFI_STATUS status) {
  core().faults.push_back({service, nth, status, false});
}

void sweep_fail_call(uint32_t nth) { core().sweep_target = nth; }

bool sweep_fired() { return !core().sweep_description.empty(); }

// Empty until the sweep has failed a call; sweep_fired rests on that.
std::string sweep_failed_call() { return core().sweep_description; }

uint32_t fallible_calls() { return core().fallible_count; }

EFI_STATUS enter_service(const char* service, EFI_STATUS sweep_status) {
  return enter(service, sweep_status, true);
}

// Not bound to boot time, so these calls still go through after ExitBootServices.
EFI_STATUS enter_runtime_service(const char* service, EFI_STATUS sweep_status) {
  return enter(service, sweep_status, false);
}

bool boot_services_exited() { return core().exited; }

void internal::mark_exited() { core().exited = true; }

// Tracking the same address again under one kind replaces its description and adds no second
// entry.
void track(const std::string& kind, const void* id, const std::string& what) {
  core().ledger[kind][id] = what;
}

// An address that is not tracked, such as one released twice, fails the test.
void untrack(const std::string& kind, const void* id) {
  auto& entries = core().ledger[kind];
  if (entries.erase(id) == 0) {
    ADD_FAILURE() << "untrack of a " << kind << " that is not on the ledger";
  }
}

// The order follows the addresses, not the order of tracking, so a test should not depend on it
// when several entries are live.
std::vector<std::string> tracked(const std::string& kind) {
  std::vector<std::string> list;
  for (const auto& entry : core().ledger[kind]) {
    list.push_back(entry.second);
  }
  return list;
}

// The call enters the log but not call_counts.
void report_unmodelled(const char* slot) {
  ADD_FAILURE() << "the fake firmware does not model " << slot;
  core().calls.push_back({slot, EFI_UNSUPPORTED});
}

// The result is always true, so the call can serve as a variable's initialiser. Hooks outlive
// every reset, and one added twice runs twice.
bool add_reset_hook(reset_hook hook) {
  hooks().push_back(hook);
  return true;
}

}  // namespace fake
