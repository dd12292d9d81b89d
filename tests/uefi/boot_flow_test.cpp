// The boot flow against stand-ins for every step it calls: which steps run, in which order,
// with which arguments, and which failures end the boot. The steps themselves are tested with
// their own code; the whole road against the fake firmware is in boot_sweep_test.cpp. The few
// boot services the flow calls itself come from a small table here.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "uefi/boot_exit.h"
#include "uefi/command_line.h"
#include "uefi/console.h"
#include "uefi/cpu_state.h"
#include "uefi/efi/efi_guids.h"
#include "uefi/firmware.h"
#include "uefi/framebuffer.h"
#include "uefi/graphics.h"
#include "uefi/initrd.h"
#include "uefi/memory.h"
#include "uefi/random_seed.h"
#include "uefi/tpm_event_log.h"
#include "uefi/uefi_entry.h"

namespace {

constexpr uint32_t KERNEL_BASE = 0x40400000;
constexpr uint32_t IMAGE_ADDRESS = KERNEL_BASE + 0x8000;
constexpr uint32_t RESERVATION = KERNEL_BASE + 0x3000;
constexpr uint32_t RESERVATION_SIZE = 0x2000000;
// Bit 7 of the supported mask in the runtime properties table. The novamap cases below set or
// clear it to steer the flow.
constexpr uint32_t RT_SET_VIRTUAL_ADDRESS_MAP = 0x80;

// Compares the contents and not the pointers, because one of the checked GUIDs arrives by value
// and so has an address of its own.
bool same_guid(const EFI_GUID* a, const EFI_GUID& b) { return memcmp(a, &b, sizeof(b)) == 0; }

// What the stand-ins answer, and everything they and the boot services were asked.
struct world {
  // answers
  EFI_STATUS handle_protocol = EFI_SUCCESS;
  // When false, load_options_to_command_line returns null, which is how the flow learns that no
  // pool was left for the line.
  bool command_line_pool = true;
  std::string load_options;
  std::vector<EFI_STATUS> parse_answers;  // one per call, then EFI_SUCCESS
  EFI_STATUS placement = EFI_SUCCESS;
  uint32_t image_address = IMAGE_ADDRESS;
  EFI_STATUS cpu_check = EFI_SUCCESS;
  // This error is the good answer: a size query with no buffer reports the room needed this way.
  // Any other status stands for a machine without a graphics handle.
  EFI_STATUS locate_graphics = EFI_BUFFER_TOO_SMALL;
  bool framebuffer_table = true;
  EFI_STATUS setup_framebuffer = EFI_SUCCESS;
  const EFI_RT_PROPERTIES_TABLE* rt_properties = nullptr;
  EFI_STATUS memreserve_pool = EFI_SUCCESS;
  EFI_STATUS memreserve_install = EFI_SUCCESS;
  EFI_STATUS boot_exit = EFI_LOAD_ERROR;

  // what happened
  std::vector<std::string> calls;
  std::vector<std::string> messages;  // each with its level head
  std::vector<std::string> parsed;
  std::vector<void*> freed_pool;
  uint32_t initrd_soft = 0, initrd_hard = 0;
  std::string boot_exit_line;
  uint32_t boot_exit_address = 0;
  bool memreserve_zero = false;
  uefi::framebuffer_record framebuffer{};
  // Holds the argument of the latest drop only. The start value 1 differs from both null and the
  // address of the record, so "not called", "called with null" and "called with the table" can be
  // told apart.
  uefi::framebuffer_record* dropped =
      reinterpret_cast<uefi::framebuffer_record*>(1);  // never dropped yet
  uint8_t memreserve_pool_block[16];
  // Handed out as the command line. It is a member array, so its address stays the same when a
  // test assigns a fresh world, and freed_pool can be compared with it.
  char line_pool[256];

  // Matches the whole entry. Log lines are stored with a "log:" prefix, so a message cannot be
  // mistaken for a step.
  bool called(const std::string& name) const {
    for (const auto& c : calls) {
      if (c == name) {
        return true;
      }
    }
    return false;
  }
};

world* the_world = nullptr;

EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
// Cleared and refilled by SetUp. Services that SetUp does not fill in stay null, so a call to one
// of them would crash the test instead of passing unnoticed.
EFI_BOOT_SERVICES boot_table{};
EFI_SYSTEM_TABLE system_table{};
// An arbitrary value that is compared and never dereferenced.
EFI_HANDLE const IMAGE_HANDLE = reinterpret_cast<EFI_HANDLE>(0x1234);

EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** out) {
  the_world->calls.push_back("HandleProtocol");
  EXPECT_EQ(handle, IMAGE_HANDLE);
  EXPECT_TRUE(same_guid(protocol, EFI_LOADED_IMAGE_PROTOCOL_GUID));
  // The out pointer is written only on success, so a flow that used it after a failure would not
  // find the image there.
  if (the_world->handle_protocol == EFI_SUCCESS) {
    *out = &loaded_image;
  }
  return the_world->handle_protocol;
}

EFI_STATUS EFIAPI locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, VOID* key,
                                UINTN* size, EFI_HANDLE* buffer) {
  the_world->calls.push_back("LocateHandle");
  EXPECT_EQ(type, ByProtocol);
  EXPECT_TRUE(same_guid(protocol, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID));
  EXPECT_EQ(key, nullptr);
  // Together with the null buffer below, a size of zero makes this a pure size query.
  EXPECT_EQ(*size, 0u);
  EXPECT_EQ(buffer, nullptr);
  if (the_world->locate_graphics == EFI_BUFFER_TOO_SMALL) {
    *size = 2 * sizeof(EFI_HANDLE);
  }
  return the_world->locate_graphics;
}

EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID** out) {
  the_world->calls.push_back("AllocatePool");
  EXPECT_EQ(type, EfiLoaderData);
  EXPECT_EQ(size, 16u);
  // Leaves the out pointer unwritten, as there is no block to hand over.
  if (the_world->memreserve_pool != EFI_SUCCESS) {
    return the_world->memreserve_pool;
  }
  // The fill makes the later zero check meaningful: the block can only be all zero at installation
  // if the flow cleared it itself.
  memset(the_world->memreserve_pool_block, 0xa5, sizeof(the_world->memreserve_pool_block));
  *out = the_world->memreserve_pool_block;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI free_pool(VOID* block) {
  the_world->calls.push_back("FreePool");
  // Only the address is recorded. The blocks are members of the world, so there is nothing to
  // release.
  the_world->freed_pool.push_back(block);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI install_configuration_table(const EFI_GUID* guid, VOID* table) {
  the_world->calls.push_back("InstallConfigurationTable");
  EXPECT_TRUE(same_guid(guid, OVREL_MEMRESERVE_CONFIG_TABLE_GUID));
  EXPECT_EQ(table, the_world->memreserve_pool_block);
  // Checked at the moment of installation, since the table has to be cleared before it is
  // published. One nonzero byte turns the result false for good.
  the_world->memreserve_zero = true;
  for (uint8_t byte : the_world->memreserve_pool_block) {
    the_world->memreserve_zero = the_world->memreserve_zero && byte == 0;
  }
  return the_world->memreserve_install;
}

class boot_flow : public ::testing::Test {
 protected:
  // Tests that loop over cases call this again for each case. It resets the globals but not w, so
  // those loops also assign a fresh world; otherwise calls, messages and parse counts from the
  // previous case would carry over.
  void SetUp() override {
    the_world = &w;
    boot_table = {};
    boot_table.HandleProtocol = handle_protocol;
    boot_table.LocateHandle = locate_handle;
    boot_table.AllocatePool = allocate_pool;
    boot_table.FreePool = free_pool;
    boot_table.InstallConfigurationTable = install_configuration_table;
    system_table = {};
    system_table.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    system_table.BootServices = &boot_table;
    // The flag and the system table pointer are globals that a boot changes, so they would leak
    // from one test into the next without this.
    uefi::option_novamap = 0;
    uefi_system_table = nullptr;
  }
  void TearDown() override { the_world = nullptr; }

  // Runs the real entry point; everything it calls is answered by the functions in this file.
  EFI_STATUS boot() { return uefi_app_entry(IMAGE_HANDLE, &system_table); }

  // The calls after the placement, in order, as a successful road makes them up to the exit.
  static std::vector<std::string> platform_steps() {
    // The last two entries are the clean-up after the exit step has returned. The list holds no
    // "log:" entry, so a comparison with it also fails on an unexpected message.
    return {"record_cpu_state_and_check_lpae",
            "LocateHandle",
            "create_framebuffer_table",
            "setup_framebuffer",
            "fetch_tpm_event_log",
            "obtain_initrd",
            "install_boot_random_seed",
            "find_configuration_table",
            "AllocatePool",
            "InstallConfigurationTable",
            "build_fdt_exit_and_jump",
            "drop_framebuffer_table",
            "free_pages_bytes"};
  }

  // Searches for the first occurrence, which matters for steps that can run twice, such as the
  // parser. The result is empty both when the name was never called and when it was the last call.
  std::vector<std::string> calls_after(const std::string& name) const {
    for (size_t i = 0; i < w.calls.size(); ++i) {
      if (w.calls[i] == name) {
        return {w.calls.begin() + i + 1, w.calls.end()};
      }
    }
    return {};
  }

  world w;
};

TEST_F(boot_flow, wrong_signature_returns_invalid_parameter_and_touches_nothing) {
  // Zero, a flip of the lowest bit, a flip of the highest bit, and the valid signature of another
  // table. The two flips show that both 32-bit halves of the value are compared.
  for (uint64_t signature :
       {0ull, EFI_SYSTEM_TABLE_SIGNATURE ^ 1ull, EFI_SYSTEM_TABLE_SIGNATURE ^ (1ull << 63),
        EFI_BOOT_SERVICES_SIGNATURE}) {
    system_table.Hdr.Signature = signature;
    EXPECT_EQ(boot(), EFI_INVALID_PARAMETER);
    EXPECT_EQ(uefi_system_table, &system_table) << "stored before the test";
  }
  EXPECT_TRUE(w.calls.empty());
  EXPECT_TRUE(w.messages.empty());
}

TEST_F(boot_flow, no_loaded_image_ends_the_boot_with_its_status) {
  // A status that differs from the default end status, so the return value shows that the flow
  // passes it on unchanged.
  w.handle_protocol = EFI_UNSUPPORTED;
  EXPECT_EQ(boot(), EFI_UNSUPPORTED);
  EXPECT_FALSE(w.called("load_options_to_command_line"));
  EXPECT_EQ(w.messages,
            std::vector<std::string>{MSG_ERROR "ERROR: Failed to get loaded image protocol\n"});
}

TEST_F(boot_flow, no_pool_for_the_command_line) {
  w.command_line_pool = false;
  EXPECT_EQ(boot(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(w.messages, std::vector<std::string>{
                            MSG_ERROR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n"});
  EXPECT_FALSE(w.called("apply_command_line_options"));
  EXPECT_FALSE(w.called("place_kernel_image"));
}

TEST_F(boot_flow, empty_options_parse_the_built_in_line_then_the_empty_line) {
  EXPECT_EQ(boot(), EFI_LOAD_ERROR);
  // Two entries mean two parser calls. With load options present there is only one, as the next
  // test shows.
  EXPECT_EQ(w.parsed, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(w.boot_exit_line, "");
  EXPECT_TRUE(w.freed_pool.empty()) << "the line stays allocated";
}

TEST_F(boot_flow, options_are_parsed_once_and_booting_is_printed_after_them) {
  w.load_options = "console=ttyAMA0 quiet";
  EXPECT_EQ(boot(), EFI_LOAD_ERROR);
  EXPECT_EQ(w.parsed, std::vector<std::string>{"console=ttyAMA0 quiet"});
  const auto after_parse = calls_after("apply_command_line_options");
  // Has to be an ASSERT: front() on an empty vector is undefined, so the test must stop here.
  ASSERT_FALSE(after_parse.empty());
  EXPECT_EQ(after_parse.front(), "log:" MSG_INFO "Booting Ovrel Kernel...\n");
  EXPECT_EQ(w.boot_exit_line, "console=ttyAMA0 quiet");
}

// A parser failure frees the line and ends the boot with the parser's status; after a failing
// built-in line the load options are not parsed.
TEST_F(boot_flow, parse_failure_frees_the_line) {
  struct parse_case {
    const char* options;
    std::vector<EFI_STATUS> answers;
    // How many parser calls are expected, counting the one that fails.
    size_t parses;
  };
  // The second row lets the first parse succeed and the second fail, so two parses are expected.
  // In each row the last answer is the failing one, which is why back() below gives the expected
  // status.
  const parse_case cases[] = {
      {"", {EFI_INVALID_PARAMETER}, 1},
      {"", {EFI_SUCCESS, EFI_INVALID_PARAMETER}, 2},
      {"nokaslr", {EFI_OUT_OF_RESOURCES}, 1},
  };
  for (const auto& c : cases) {
    SetUp();
    w = world{};
    w.load_options = c.options;
    w.parse_answers = c.answers;
    EXPECT_EQ(boot(), c.answers.back()) << c.options;
    EXPECT_EQ(w.parsed.size(), c.parses);
    EXPECT_EQ(w.freed_pool, std::vector<void*>{w.line_pool});
    EXPECT_EQ(w.messages, std::vector<std::string>{MSG_ERROR "ERROR: Failed to parse options\n"});
    EXPECT_FALSE(w.called("place_kernel_image"));
  }
}

TEST_F(boot_flow, failing_placement_prints_two_lines_and_runs_no_platform_step) {
  w.placement = EFI_NOT_FOUND;
  EXPECT_EQ(boot(), EFI_NOT_FOUND);
  EXPECT_EQ(w.messages, (std::vector<std::string>{
                            MSG_INFO "Booting Ovrel Kernel...\n",
                            MSG_ERROR "ERROR: Unable to allocate memory for uncompressed kernel.\n",
                            MSG_ERROR "ERROR: Failed to relocate kernel\n"}));
  EXPECT_FALSE(w.called("record_cpu_state_and_check_lpae"));
  // The placement failed, so there is no reservation to give back.
  EXPECT_FALSE(w.called("free_pages_bytes"));
}

TEST_F(boot_flow, failing_processor_check_frees_the_reservation_and_runs_no_later_step) {
  w.cpu_check = EFI_UNSUPPORTED;
  EXPECT_EQ(boot(), EFI_UNSUPPORTED);
  // An exact comparison: the release is the only call after the check.
  EXPECT_EQ(calls_after("record_cpu_state_and_check_lpae"),
            std::vector<std::string>{"free_pages_bytes"});
}

TEST_F(boot_flow, steps_run_in_their_order_with_their_arguments) {
  w.load_options = "root=/dev/vda";
  EXPECT_EQ(boot(), EFI_LOAD_ERROR);
  // Everything after the Booting line is compared as one list, so a missing, extra or swapped step
  // fails here. The placement is put in front because platform_steps begins after it.
  EXPECT_EQ(calls_after("log:" MSG_INFO "Booting Ovrel Kernel...\n"), [] {
    auto steps = platform_steps();
    steps.insert(steps.begin(), "place_kernel_image");
    return steps;
  }());
  EXPECT_EQ(w.boot_exit_address, IMAGE_ADDRESS);
  EXPECT_EQ(w.boot_exit_line, "root=/dev/vda");
  // The highest 32-bit address, so the soft limit leaves the whole 32-bit range open.
  EXPECT_EQ(w.initrd_soft, 0xffffffffu);
  EXPECT_TRUE(w.memreserve_zero);
  EXPECT_EQ(w.dropped, &w.framebuffer) << "the table is withdrawn once the exit failed";
}

// The graphics step never ends the boot and prints nothing; a table it cannot fill is dropped
// before the next step, and the exit's failure drops nothing more.
TEST_F(boot_flow, graphics_without_handle_table_or_mode) {
  struct graphics_case {
    const char* name;
    EFI_STATUS locate;
    bool table;
    EFI_STATUS setup;
    // The expected calls right after the processor check, ending with the first step that follows
    // graphics.
    std::vector<std::string> calls;
  };
  const graphics_case cases[] = {
      {"no handle", EFI_NOT_FOUND, true, EFI_SUCCESS, {"LocateHandle", "fetch_tpm_event_log"}},
      {"no table",
       EFI_BUFFER_TOO_SMALL,
       false,
       EFI_SUCCESS,
       {"LocateHandle", "create_framebuffer_table", "fetch_tpm_event_log"}},
      {"no mode",
       EFI_BUFFER_TOO_SMALL,
       true,
       EFI_UNSUPPORTED,
       {"LocateHandle", "create_framebuffer_table", "setup_framebuffer", "drop_framebuffer_table",
        "fetch_tpm_event_log"}},
  };
  for (const auto& c : cases) {
    SetUp();
    w = world{};
    w.locate_graphics = c.locate;
    w.framebuffer_table = c.table;
    w.setup_framebuffer = c.setup;
    EXPECT_EQ(boot(), EFI_LOAD_ERROR) << c.name;
    auto after = calls_after("record_cpu_state_and_check_lpae");
    // Cuts the list down to the part under test. If it were shorter, it would be padded with empty
    // strings and the comparison below would fail cleanly.
    after.resize(c.calls.size());
    EXPECT_EQ(after, c.calls) << c.name;
    // Only the latest drop is kept. In the "no mode" case the record is dropped first and null
    // comes later from the failed exit, so a flow that held on to the old pointer would leave the
    // record's address here.
    EXPECT_EQ(w.dropped, nullptr) << c.name << ": the exit's failure drops only a null table";
    EXPECT_EQ(w.messages.size(), 1u) << c.name << ": only the Booting line";
  }
}

TEST_F(boot_flow, runtime_properties_without_virtual_map_support_raise_novamap) {
  struct rt_case {
    const char* name;
    bool table;
    uint32_t supported;
    uint8_t novamap_before;
    uint8_t novamap_after;
  };
  // A missing table leaves the flag as it was, and a set bit never lowers a flag that was already
  // given. Only a clear bit changes it: 0xffff without 0x80 is 0xff7f, which turns 0 into 1.
  const rt_case cases[] = {
      {"no table", false, 0, 0, 0},
      {"no table, novamap given", false, 0, 1, 1},
      {"bit set", true, 0xffff, 0, 0},
      {"bit set, novamap given", true, RT_SET_VIRTUAL_ADDRESS_MAP, 1, 1},
      {"bit clear", true, 0xffff & ~RT_SET_VIRTUAL_ADDRESS_MAP, 0, 1},
      {"nothing supported", true, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SetUp();
    w = world{};
    // The 8 is the length of the table in bytes: two 16-bit fields and the 32-bit mask. The table
    // lives on the stack and outlasts the boot() call that reads it.
    const EFI_RT_PROPERTIES_TABLE table = {EFI_RT_PROPERTIES_TABLE_VERSION, 8, c.supported};
    w.rt_properties = c.table ? &table : nullptr;
    // Must come after SetUp, which sets the flag to 0.
    uefi::option_novamap = c.novamap_before;
    EXPECT_EQ(boot(), EFI_LOAD_ERROR) << c.name;
    EXPECT_EQ(uefi::option_novamap, c.novamap_after) << c.name;
  }
}

// 512 MiB above the 4 MiB boundary at or below the run address.
TEST_F(boot_flow, initrd_hard_limit) {
  const uint32_t boundary = 0x40400000;
  // The addresses are 0x40408000, 0x40608000 and 0x407fffff. All round down to 0x40400000 at 4
  // MiB, giving a limit of 0x60400000. Rounding to 2 MiB would move the second and third to
  // 0x40600000, and the last is the highest address before the next boundary.
  for (uint32_t image_address : {boundary + 0x8000, boundary + 0x208000, boundary + 0x3fffff}) {
    SetUp();
    w = world{};
    w.image_address = image_address;
    boot();
    EXPECT_EQ(w.initrd_hard, boundary + 0x20000000) << std::hex << image_address;
    EXPECT_EQ(w.boot_exit_address, image_address);
  }
}

TEST_F(boot_flow, memreserve_failures_only_report) {
  struct memreserve_case {
    EFI_STATUS pool;
    EFI_STATUS install;
    const char* message;
    // Whether the install call is expected at all: without a block there is nothing to install,
    // while a failing install has still been called.
    bool installed;
  };
  const memreserve_case cases[] = {
      {EFI_OUT_OF_RESOURCES, EFI_SUCCESS, MSG_ERROR "ERROR: Failed to allocate memreserve entry!\n",
       false},
      {EFI_SUCCESS, EFI_OUT_OF_RESOURCES,
       MSG_ERROR "ERROR: Failed to install memreserve config table!\n", true},
  };
  for (const auto& c : cases) {
    SetUp();
    w = world{};
    w.memreserve_pool = c.pool;
    w.memreserve_install = c.install;
    EXPECT_EQ(boot(), EFI_LOAD_ERROR);
    EXPECT_EQ(w.messages.back(), c.message);
    EXPECT_EQ(w.called("InstallConfigurationTable"), c.installed);
    // The boot ran on to its normal clean-up, so the failure did not cut it short.
    EXPECT_EQ(calls_after("AllocatePool").back(), "free_pages_bytes");
    EXPECT_TRUE(w.called("build_fdt_exit_and_jump"));
  }
}

TEST_F(boot_flow, failed_exit_returns_its_status_after_dropping_the_table_and_the_reservation) {
  w.boot_exit = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(boot(), EFI_OUT_OF_RESOURCES);
  const std::vector<std::string> tail = {"build_fdt_exit_and_jump", "drop_framebuffer_table",
                                         "free_pages_bytes"};
  // Compares only the last three calls: the table is withdrawn before the reservation is given
  // back, and nothing follows.
  EXPECT_EQ(std::vector<std::string>(w.calls.end() - 3, w.calls.end()), tail);
  EXPECT_TRUE(w.freed_pool.empty()) << "the command line is the kernel's bootargs: kept";
}

TEST_F(boot_flow, load_and_parse_leaves_the_out_pointer_alone_on_failure) {
  // An arbitrary marker that is never dereferenced; any write to the out pointer would replace it.
  char* const untouched = reinterpret_cast<char*>(0x5a5a5a5a);
  char* line = untouched;
  // Calling the function directly skips the entry point, which normally stores this pointer, and
  // SetUp has set it to null.
  uefi_system_table = &system_table;
  w.command_line_pool = false;
  EXPECT_EQ(uefi::load_and_parse_command_line(&loaded_image, &line), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(line, untouched);
  w.command_line_pool = true;
  // The call without a pool never reached the parser, so the parse count is still zero and this
  // answer meets the very next parse.
  w.parse_answers = {EFI_INVALID_PARAMETER};
  EXPECT_EQ(uefi::load_and_parse_command_line(&loaded_image, &line), EFI_INVALID_PARAMETER);
  EXPECT_EQ(line, untouched);
  // With no answers left, each further parse succeeds, whatever the count has reached.
  w.parse_answers = {};
  w.load_options = "x";
  EXPECT_EQ(uefi::load_and_parse_command_line(&loaded_image, &line), EFI_SUCCESS);
  EXPECT_EQ(line, w.line_pool);
}

}  // namespace

// The stand-ins: each records its call and answers as the test's world says.
namespace uefi {

// Defines the flag the flow reads and raises, so tests can set it before a boot and inspect it
// afterwards.
uint8_t option_novamap = 0;

int log_printf(const char* format, ...) {
  // A message longer than 511 characters would be cut; vsnprintf still terminates it.
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  // Stored twice: the bare text for checks on what was printed, and the prefixed entry for checks
  // on when it was printed relative to the steps.
  the_world->messages.push_back(text);
  the_world->calls.push_back(std::string("log:") + text);
  return 0;
}

char* load_options_to_command_line(EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t* size) {
  the_world->calls.push_back("load_options_to_command_line");
  EXPECT_EQ(image, &loaded_image);
  if (!the_world->command_line_pool) {
    return nullptr;
  }
  // Empty options give an empty string and not null, so they are distinct from the missing pool
  // above. The size set below does not count the terminator.
  snprintf(the_world->line_pool, sizeof(the_world->line_pool), "%s",
           the_world->load_options.c_str());
  *size = static_cast<uint32_t>(the_world->load_options.size());
  return the_world->line_pool;
}

EFI_STATUS apply_command_line_options(const char* text) {
  the_world->calls.push_back("apply_command_line_options");
  // The number of parses so far, taken before this one is added, picks the answer: with two
  // answers given, the first call gets index 0, the second index 1, and a third would succeed.
  const size_t call = the_world->parsed.size();
  the_world->parsed.push_back(text);
  return call < the_world->parse_answers.size() ? the_world->parse_answers[call] : EFI_SUCCESS;
}

EFI_STATUS place_kernel_image(uint32_t* image_address, uint32_t* reservation_address,
                              uint32_t* reservation_size) {
  the_world->calls.push_back("place_kernel_image");
  // On failure the outputs stay unwritten. On success the reservation starts 0x3000 above the
  // image address rounded down to 2 MiB: 0x40408000 gives 0x40403000.
  if (the_world->placement != EFI_SUCCESS) {
    log_printf(MSG_ERROR "ERROR: Unable to allocate memory for uncompressed kernel.\n");
    return the_world->placement;
  }
  *image_address = the_world->image_address;
  *reservation_address = (the_world->image_address & ~0x1fffffu) + 0x3000;
  *reservation_size = RESERVATION_SIZE;
  return EFI_SUCCESS;
}

void free_pages_bytes(uint32_t size, uint32_t address) {
  the_world->calls.push_back("free_pages_bytes");
  // Both values must be those the placement reported, so freeing by the image address instead of
  // the reservation address would fail here.
  EXPECT_EQ(size, RESERVATION_SIZE);
  EXPECT_EQ(address, (the_world->image_address & ~0x1fffffu) + 0x3000);
}

void* find_configuration_table(EFI_GUID guid) {
  the_world->calls.push_back("find_configuration_table");
  EXPECT_TRUE(same_guid(&guid, EFI_RT_PROPERTIES_TABLE_GUID));
  // The default null means that the firmware has no such table. The cast is needed because the
  // interface returns a plain void pointer.
  return const_cast<EFI_RT_PROPERTIES_TABLE*>(the_world->rt_properties);
}

EFI_STATUS record_cpu_state_and_check_lpae() {
  the_world->calls.push_back("record_cpu_state_and_check_lpae");
  return the_world->cpu_check;
}

framebuffer_record* create_framebuffer_table() {
  the_world->calls.push_back("create_framebuffer_table");
  return the_world->framebuffer_table ? &the_world->framebuffer : nullptr;
}

EFI_STATUS setup_framebuffer(framebuffer_record* record, const EFI_GUID* gop_guid,
                             uint32_t handles_size) {
  the_world->calls.push_back("setup_framebuffer");
  EXPECT_EQ(record, &the_world->framebuffer);
  EXPECT_TRUE(same_guid(gop_guid, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID));
  // The size that LocateHandle reported, two handles, must arrive here unchanged.
  EXPECT_EQ(handles_size, 2 * sizeof(EFI_HANDLE));
  return the_world->setup_framebuffer;
}

void drop_framebuffer_table(framebuffer_record* record) {
  the_world->calls.push_back("drop_framebuffer_table");
  // Null is accepted and recorded, since the flow also calls this after a failed exit when it
  // holds no table.
  the_world->dropped = record;
}

void fetch_tpm_event_log() { the_world->calls.push_back("fetch_tpm_event_log"); }

EFI_STATUS obtain_initrd(EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t soft_limit, uint32_t hard_limit,
                         initrd_record** record) {
  the_world->calls.push_back("obtain_initrd");
  EXPECT_EQ(image, &loaded_image);
  // The flow passes null here, so it does not ask for the record back.
  EXPECT_EQ(record, nullptr);
  the_world->initrd_soft = soft_limit;
  the_world->initrd_hard = hard_limit;
  // Fails in each test, so every run that reaches the exit also shows that a missing initrd does
  // not end the boot.
  return EFI_NOT_FOUND;
}

EFI_STATUS install_boot_random_seed() {
  the_world->calls.push_back("install_boot_random_seed");
  // Likewise a failure each time: the steps after the seed must run regardless.
  return EFI_NOT_FOUND;
}

EFI_STATUS build_fdt_exit_and_jump(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL* image,
                                   uint32_t image_address, const char* command_line) {
  the_world->calls.push_back("build_fdt_exit_and_jump");
  EXPECT_EQ(image_handle, IMAGE_HANDLE);
  EXPECT_EQ(image, &loaded_image);
  the_world->boot_exit_address = image_address;
  // Copies the text, so the line can be compared after the boot has returned; the pointer must not
  // be null.
  the_world->boot_exit_line = command_line;
  return the_world->boot_exit;
}

}  // namespace uefi
