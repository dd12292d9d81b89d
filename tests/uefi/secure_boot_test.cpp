// The Secure Boot state as the firmware's variables give it, against the fake firmware.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/uefi/fake/fake_firmware.h"
#include "uefi/command_line.h"
#include "uefi/console.h"
#include "uefi/efi/efi_guids.h"
#include "uefi/secure_boot.h"

namespace {

constexpr uint32_t VOLATILE = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Only the non-volatile bit differs, so a case using it tests that bit alone.
constexpr uint32_t NON_VOLATILE = VOLATILE | EFI_VARIABLE_NON_VOLATILE;

const char* const ERROR_TEXT = "ERROR: Could not determine UEFI Secure Boot status.\n";
const char* const ENABLED_TEXT = "UEFI Secure Boot is enabled.\n";

// A case expects at most one of the two messages.
enum class message { none, error, enabled };

// A variable of the case: absent when data is empty.
struct stored {
  // Emptiness can stand for absence because a UEFI variable without data does not exist.
  std::vector<uint8_t> data;
  // The default lets {{1}} mean one volatile byte of value 1; only the non-volatile case names its
  // attributes.
  uint32_t attributes = VOLATILE;
};

struct state_case {
  const char* name;
  stored secure_boot;
  stored setup_mode;
  stored mok_state;
  uint32_t failing_read;  // the GetVariable call (from 1) that fails with a device error, or 0
  uefi::secure_boot_state state;
  message shown;
  // Shows where the query stops: 1 when SecureBoot is absent or unusable, 2 when SecureBoot and
  // SetupMode settle the answer, 3 when MokSBStateRT is consulted too.
  uint32_t reads;
};

void store(const std::u16string& name, const EFI_GUID& guid, const stored& v) {
  if (!v.data.empty()) {
    fake::set_variable(name, guid, v.attributes, v.data);
  }
}

using fake::console_has;

using secure_boot = fake_firmware_test;

// SecureBoot must be a single readable byte; absent means disabled, anything else wrong with it
// means unknown. SetupMode and MokSBStateRT switch the state to disabled only as exactly one
// readable byte of value 1, and MokSBStateRT must also be volatile. In any other form they count
// as not set, so an odd value never turns an enabled state off.
TEST_F(secure_boot, state_from_the_variables) {
  using uefi::SECURE_BOOT_DISABLED;
  using uefi::SECURE_BOOT_ENABLED;
  using uefi::SECURE_BOOT_UNKNOWN;
  const stored none;
  const state_case cases[] = {
      {"no SecureBoot: nothing else is read",
       none,
       {{1}},
       {{1}},
       0,
       SECURE_BOOT_DISABLED,
       message::none,
       1},
      {"SecureBoot of two bytes", {{1, 0}}, none, none, 0, SECURE_BOOT_UNKNOWN, message::error, 1},
      {"SecureBoot unreadable", {{1}}, none, none, 1, SECURE_BOOT_UNKNOWN, message::error, 1},
      {"SecureBoot 0", {{0}}, {{0}}, none, 0, SECURE_BOOT_DISABLED, message::none, 2},
      {"SecureBoot 1 in setup mode", {{1}}, {{1}}, none, 0, SECURE_BOOT_DISABLED, message::none, 2},
      {"SecureBoot 0xff in setup mode",
       {{0xff}},
       {{1}},
       none,
       0,
       SECURE_BOOT_DISABLED,
       message::none,
       2},
      {"SetupMode 2", {{1}}, {{2}}, none, 0, SECURE_BOOT_ENABLED, message::enabled, 3},
      {"no SetupMode", {{1}}, none, none, 0, SECURE_BOOT_ENABLED, message::enabled, 3},
      {"SetupMode 1 but unreadable counts as 0",
       {{1}},
       {{1}},
       none,
       2,
       SECURE_BOOT_ENABLED,
       message::enabled,
       3},
      {"SetupMode of two bytes",
       {{1}},
       {{1, 0}},
       none,
       0,
       SECURE_BOOT_ENABLED,
       message::enabled,
       3},
      {"MokSBStateRT 1, volatile", {{1}}, {{0}}, {{1}}, 0, SECURE_BOOT_DISABLED, message::none, 3},
      {"MokSBStateRT 1, non-volatile",
       {{1}},
       {{0}},
       {{1}, NON_VOLATILE},
       0,
       SECURE_BOOT_ENABLED,
       message::enabled,
       3},
      {"MokSBStateRT 0", {{1}}, {{0}}, {{0}}, 0, SECURE_BOOT_ENABLED, message::enabled, 3},
      {"MokSBStateRT 2", {{1}}, {{0}}, {{2}}, 0, SECURE_BOOT_ENABLED, message::enabled, 3},
      {"MokSBStateRT of two bytes",
       {{1}},
       {{0}},
       {{1, 0}},
       0,
       SECURE_BOOT_ENABLED,
       message::enabled,
       3},
      {"MokSBStateRT 1 but unreadable",
       {{1}},
       {{0}},
       {{1}},
       3,
       SECURE_BOOT_ENABLED,
       message::enabled,
       3},
  };
  for (const state_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Variables, console text and call counts must not carry over, since the checks below compare
    // all of them for this case alone.
    fake::reset();
    store(u"SecureBoot", EFI_GLOBAL_VARIABLE, c.secure_boot);
    store(u"SetupMode", EFI_GLOBAL_VARIABLE, c.setup_mode);
    store(u"MokSBStateRT", MOK_VARIABLE_VENDOR_GUID, c.mok_state);
    if (c.failing_read != 0) {
      // The variables are read in the order SecureBoot, SetupMode, MokSBStateRT, so the number
      // picks the variable: 2 makes SetupMode unreadable.
      fake::fail_call("GetVariable", c.failing_read, EFI_DEVICE_ERROR);
    }
    EXPECT_EQ(c.state, uefi::query_secure_boot_state());
    EXPECT_EQ(c.reads, fake::call_count("GetVariable"));
    // Comparing two truth values checks both ways: the text must appear when expected and be
    // missing when not.
    EXPECT_EQ(c.shown == message::error, console_has(ERROR_TEXT));
    EXPECT_EQ(c.shown == message::enabled, console_has(ENABLED_TEXT));
    if (c.shown == message::none) {
      // Stricter than the two searches: no other text may appear either.
      EXPECT_EQ("", fake::console_text());
    }
  }
}

// The same variable under the wrong vendor is another variable.
TEST_F(secure_boot, variables_are_read_under_their_own_vendors) {
  fake::set_variable(u"SecureBoot", MOK_VARIABLE_VENDOR_GUID, VOLATILE, {1});
  // The variable counts as absent here, hence disabled rather than unknown.
  EXPECT_EQ(uefi::SECURE_BOOT_DISABLED, uefi::query_secure_boot_state());
  fake::reset();
  fake::set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, VOLATILE, {1});
  // Under its own vendor this value would give disabled, so the enabled state below proves that
  // this copy is ignored.
  fake::set_variable(u"MokSBStateRT", EFI_GLOBAL_VARIABLE, VOLATILE, {1});
  EXPECT_EQ(uefi::SECURE_BOOT_ENABLED, uefi::query_secure_boot_state());
}

TEST_F(secure_boot, quiet_hides_the_enabled_message_but_not_the_error) {
  // A limit of 4 holds back the enabled message and lets the error through; the returned state
  // does not depend on it.
  uefi::message_level_limit = 4;
  fake::set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, VOLATILE, {1});
  EXPECT_EQ(uefi::SECURE_BOOT_ENABLED, uefi::query_secure_boot_state());
  EXPECT_FALSE(console_has(ENABLED_TEXT));
  // Replaces the one-byte value with two bytes, which makes the state unknown and brings up the
  // error.
  fake::set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, VOLATILE, {1, 1});
  EXPECT_EQ(uefi::SECURE_BOOT_UNKNOWN, uefi::query_secure_boot_state());
  EXPECT_TRUE(console_has(ERROR_TEXT));
}

}  // namespace
