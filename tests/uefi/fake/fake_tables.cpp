// Configuration tables, kept in the system table's own array as the firmware keeps them.
#include <string.h>

#include "tests/uefi/fake/fake_internal.h"

namespace fake {
namespace {

// Holds the configuration tables in one vector and mirrors its address and length into the system
// table. The boot service and the test's install_table both go through change_table, which adds,
// replaces or removes an entry and then publishes. reset_tables must come first, since publish
// writes through the system pointer stored there.
struct table_state {
  EFI_SYSTEM_TABLE* system;
  std::vector<EFI_CONFIGURATION_TABLE> entries;
};

table_state& tables() {
  static table_state state;
  return state;
}

// The firmware moves the array when it grows; so do we, and the system table follows.
void publish(table_state& t) {
  t.system->NumberOfTableEntries = t.entries.size();
  t.system->ConfigurationTable = t.entries.empty() ? nullptr : t.entries.data();
}

int index_of(const table_state& t, const EFI_GUID& guid) {
  for (size_t i = 0; i < t.entries.size(); ++i) {
    if (memcmp(&t.entries[i].VendorGuid, &guid, sizeof(EFI_GUID)) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

EFI_STATUS change_table(const EFI_GUID& guid, void* table) {
  table_state& t = tables();
  int at = index_of(t, guid);
  if (table == nullptr) {
    if (at < 0) {
      return EFI_NOT_FOUND;
    }
    t.entries.erase(t.entries.begin() + at);
  } else if (at >= 0) {
    t.entries[at].VendorTable = table;
  } else {
    // Growing into a second vector moves the array on every addition, so a ConfigurationTable
    // pointer read earlier goes stale when the old storage is released at the end of this block.
    std::vector<EFI_CONFIGURATION_TABLE> grown(t.entries);
    grown.push_back({guid, table});
    t.entries.swap(grown);
  }
  // Needed after a removal too: the count drops, and the pointer becomes null with the last entry.
  publish(t);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI install_configuration_table(const EFI_GUID* guid, VOID* table) {
  if (EFI_STATUS s = enter_service("InstallConfigurationTable", EFI_OUT_OF_RESOURCES)) {
    return s;
  }
  if (guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return change_table(*guid, table);
}

}  // namespace

void install_table(const EFI_GUID& guid, void* table) {
  // Goes round enter_service, so an injected InstallConfigurationTable failure cannot hit a test's
  // set-up. A null table for an absent GUID fails the test.
  EXPECT_EQ(EFI_SUCCESS, change_table(guid, table)) << "install_table";
}

void* find_table(const EFI_GUID& guid) {
  table_state& t = tables();
  int at = index_of(t, guid);
  return at < 0 ? nullptr : t.entries[at].VendorTable;
}

uint32_t table_count() { return tables().entries.size(); }

std::vector<EFI_CONFIGURATION_TABLE> configuration_tables() { return tables().entries; }

void internal::reset_tables(EFI_SYSTEM_TABLE& system, EFI_BOOT_SERVICES& boot) {
  table_state& t = tables();
  t.system = &system;
  t.entries.clear();
  publish(t);
  boot.InstallConfigurationTable = install_configuration_table;
}

}  // namespace fake
