/*
 * Checks uefi::install_boot_random_seed, which joins up to three sources into one record, in the
 * order firmware RNG, RandomSeed variable, earlier record, and installs it as a configuration
 * table for the kernel. Each case sets up the sources in the fake firmware, arms a failure if it
 * needs one, makes the call and compares status, console, variable, table and pool. The fixture
 * puts a watcher in front of AllocatePool, so that tests can look into blocks already freed and
 * see that no seed bytes stayed behind. The last test covers read_rng_protocol_bytes, which fills
 * a caller's buffer.
 */
#include "uefi/random_seed.h"

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/uefi/fake/fake_platform.h"
#include "uefi/command_line.h"
#include "uefi/efi/efi_guids.h"
#include "uefi/kernel_records.h"

namespace {

using fake::rng_algorithm;

constexpr char FAILED_TO_OBTAIN[] =
    "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
constexpr char FAILED_TO_ALLOCATE[] =
    "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
// No line feed: whatever the console prints next follows on the same line.
constexpr char RETAINING[] = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

const std::u16string SEED_VARIABLE = u"RandomSeed";
// The values differ from each other and from the first bytes of an earlier record, so a part that
// is misplaced or cut short shows in the comparison.
const std::vector<uint8_t> VARIABLE_BYTES = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// Every pool block the code under test was given, so that a test can read a block after its
// FreePool: the fake leaves freed pool as it was, so the bytes show what the code left there.
struct pool_block {
  uint8_t* address;
  uint32_t size;
};
// These are globals because a boot service is called through a plain function pointer, which has
// no room for a context argument.
std::vector<pool_block> given_pool;
EFI_ALLOCATE_POOL firmware_allocate_pool;

// Forwards first and records only a success, since *buffer means nothing after a failure. The
// status goes back unchanged, so an allocation failure armed in the fake still reaches the code
// under test.
EFI_STATUS EFIAPI watched_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  EFI_STATUS status = firmware_allocate_pool(type, size, buffer);
  if (status == EFI_SUCCESS) {
    given_pool.push_back({static_cast<uint8_t*>(*buffer), static_cast<uint32_t>(size)});
  }
  return status;
}

bool all_zero(const uint8_t* bytes, uint32_t size) {
  for (uint32_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) {
      return false;
    }
  }
  return true;
}

// Compares start addresses only and never reads the block, so it may be asked about one that has
// been freed.
bool is_live_pool(const void* block) {
  for (const fake::pool_allocation& p : fake::pool_allocations()) {
    if (p.address == reinterpret_cast<uintptr_t>(block)) {
      return true;
    }
  }
  return false;
}

// Null when no table with this GUID is installed; the cases without an earlier record rely on
// that.
const uefi::rng_seed_record* installed_seed() {
  return static_cast<const uefi::rng_seed_record*>(fake::find_table(OVREL_RNG_SEED_RECORD_GUID));
}

class random_seed : public fake_firmware_test {
 protected:
  void SetUp() override {
    // The base SetUp must come first. Tests run this function again for each case, and the pointer
    // saved below has to be the fake's own AllocatePool: were the watcher still in place, it would
    // be saved as its own target and call itself without end.
    fake_firmware_test::SetUp();
    // Addresses from the previous case must not be read in the next one.
    given_pool.clear();
    firmware_allocate_pool = fake::system_table()->BootServices->AllocatePool;
    fake::system_table()->BootServices->AllocatePool = watched_allocate_pool;
  }

  // A record a boot loader installed before this image ran, seed bytes 0xE0, 0xE1, ...
  uefi::rng_seed_record* install_earlier_record(uint32_t size) {
    auto* record = static_cast<uefi::rng_seed_record*>(
        fake::allocate_firmware_pool(EfiACPIReclaimMemory, sizeof(uefi::rng_seed_record) + size));
    // The size counts the seed bytes only, without the record's header.
    record->size = size;
    for (uint32_t i = 0; i < size; ++i) {
      // The cast wraps at 256: byte 31 is 0xFF, byte 32 is 0x00, and the pattern repeats every 256
      // bytes.
      record->seed[i] = static_cast<uint8_t>(0xE0 + i);
    }
    fake::install_table(OVREL_RNG_SEED_RECORD_GUID, record);
    return record;
  }

  void add_seed_variable() {
    // The variable and the configuration table share one GUID.
    fake::set_variable(SEED_VARIABLE, OVREL_RNG_SEED_RECORD_GUID,
                       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, VARIABLE_BYTES);
  }
};

// With none there is no RNG protocol; default_only has one that refuses the raw algorithm; failing
// supports raw, but its first request ends in a device error.
enum class rng_setup { none, raw, default_only, failing };

struct seed_case {
  const char* name;
  rng_setup rng;
  bool variable;
  // When false, the first SetVariable call fails, so the variable can be read but not removed.
  bool variable_deletable;
  int earlier_size;  // -1: no earlier record
  // What the kernel must find: the parts in their order, or no new record at all.
  bool installed;
  uint32_t rng_part;
  // Nonzero also means that the variable must be gone afterwards.
  uint32_t variable_part;
  // An earlier record of up to 512 bytes is merged whole; one of 513 adds nothing and is simply
  // replaced.
  uint32_t merged_part;
  // Algorithms in the order they were asked for. Raw comes first and the default follows only when
  // raw is unsupported; after a device error there is no second request.
  std::vector<rng_algorithm> requests;
  std::string console;
  // When both the RNG and the variable fail, the variable's status is returned, as it was tried
  // last. With no source present the answer is EFI_NOT_FOUND, without a warning.
  EFI_STATUS status;
};

const rng_algorithm RAW = rng_algorithm::raw;
const rng_algorithm DEFAULT = rng_algorithm::firmware_default;
// Must be defined before seed_cases, which copies it: objects at namespace scope in one file are
// initialised in the order of their definitions.
const std::string BOTH_WARNINGS = std::string(FAILED_TO_OBTAIN) + RETAINING;

// clang-format off
const seed_case seed_cases[] = {
    // rng, variable, deletable, earlier size; installed, rng part, variable part, merged part,
    // the RNG requests, the console, the status
    {"rng only",
     rng_setup::raw, false, true, -1, true, 32, 0, 0, {RAW}, "", EFI_SUCCESS},
    {"raw unsupported, then the default",
     rng_setup::default_only, false, true, -1, true, 32, 0, 0, {RAW, DEFAULT}, "", EFI_SUCCESS},
    {"rng failing once, variable at offset 4",
     rng_setup::failing, true, true, -1, true, 0, 8, 0, {RAW}, "", EFI_SUCCESS},
    {"variable only, consumed",
     rng_setup::none, true, true, -1, true, 0, 8, 0, {}, "", EFI_SUCCESS},
    {"rng then variable",
     rng_setup::raw, true, true, -1, true, 32, 8, 0, {RAW}, "", EFI_SUCCESS},
    {"variable read but not deletable",
     rng_setup::raw, true, false, -1, true, 32, 0, 0, {RAW}, "", EFI_SUCCESS},
    {"earlier record of 512 merged",
     rng_setup::raw, false, true, 512, true, 32, 0, 512, {RAW}, "", EFI_SUCCESS},
    {"earlier record of 513 replaced",
     rng_setup::raw, false, true, 513, true, 32, 0, 0, {RAW}, "", EFI_SUCCESS},
    {"every source failing, earlier record kept",
     rng_setup::failing, true, false, 16, false, 0, 0, 0, {RAW}, BOTH_WARNINGS,
     EFI_WRITE_PROTECTED},
    {"every source failing, no earlier record",
     rng_setup::failing, true, false, -1, false, 0, 0, 0, {RAW}, FAILED_TO_OBTAIN,
     EFI_WRITE_PROTECTED},
    {"nothing to take, earlier record untouched",
     rng_setup::none, false, true, 16, false, 0, 0, 0, {}, "", EFI_NOT_FOUND},
};
// clang-format on

TEST_F(random_seed, sources_and_merges) {
  for (const seed_case& c : seed_cases) {
    SCOPED_TRACE(c.name);
    fake::check_at_end();
    SetUp();
    if (c.rng != rng_setup::none) {
      // The argument tells whether the raw algorithm is supported, so the failing setup gets a
      // protocol that accepts raw.
      fake::install_rng(c.rng != rng_setup::default_only);
    }
    if (c.rng == rng_setup::failing) {
      fake::fail_call("RNG.GetRNG", 1, EFI_DEVICE_ERROR);
    }
    if (c.variable) {
      add_seed_variable();
    }
    if (!c.variable_deletable) {
      // Deleting a variable is a SetVariable call without data, so this failure hits the deletion.
      fake::fail_call("SetVariable", 1, EFI_WRITE_PROTECTED);
    }
    uefi::rng_seed_record* earlier = nullptr;
    std::vector<uint8_t> earlier_seed;
    if (c.earlier_size >= 0) {
      earlier = install_earlier_record(c.earlier_size);
      // Keeps a copy, because a merge clears and frees the original.
      earlier_seed.assign(earlier->seed, earlier->seed + c.earlier_size);
    }

    EXPECT_EQ(uefi::install_boot_random_seed(), c.status);

    std::vector<rng_algorithm> requests;
    for (const fake::rng_request& r : fake::rng_requests()) {
      // Both algorithms are asked for the same 32 bytes.
      EXPECT_EQ(r.length, 32u);
      requests.push_back(r.algorithm);
    }
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(fake::console_text(), c.console);
    // A variable that was read but could not be deleted counts as unused: its bytes would still be
    // there at the next boot, so they must not go into this seed.
    bool variable_used = c.variable_part != 0;
    EXPECT_EQ(fake::find_variable(SEED_VARIABLE, OVREL_RNG_SEED_RECORD_GUID) != nullptr,
              c.variable && !variable_used)
        << "the variable is gone exactly when its bytes were used";

    const uefi::rng_seed_record* record = installed_seed();
    if (!c.installed) {
      // Both pointers are null when the case has no earlier record.
      EXPECT_EQ(record, earlier) << "the earlier record, if any, stays the kernel's seed";
      if (earlier != nullptr) {
        EXPECT_EQ(std::vector<uint8_t>(earlier->seed, earlier->seed + c.earlier_size),
                  earlier_seed);
      }
      EXPECT_TRUE(fake::caller_pool().empty());
      // The earlier record is not in this list, since it came from the firmware's side; its
      // nonzero seed would fail the check. The loop passes with nothing to look at when the code
      // allocated no block.
      for (const pool_block& b : given_pool) {
        EXPECT_TRUE(all_zero(b.address, b.size)) << "a discarded record is cleared before FreePool";
      }
      continue;
    }
    // A failed ASSERT leaves the whole test, not just this case, because the lines below read
    // through the pointer.
    ASSERT_NE(record, nullptr);
    ASSERT_NE(record, earlier);
    // Builds the expected seed in the order of the sources. RNG and variable give 32 + 8 = 40
    // bytes; RNG and a merged record of 512 give 544.
    std::vector<uint8_t> expected(fake::rng_bytes_given().begin(),
                                  fake::rng_bytes_given().begin() + c.rng_part);
    if (variable_used) {
      expected.insert(expected.end(), VARIABLE_BYTES.begin(), VARIABLE_BYTES.end());
    }
    expected.insert(expected.end(), earlier_seed.begin(), earlier_seed.begin() + c.merged_part);
    ASSERT_EQ(record->size, expected.size());
    EXPECT_EQ(std::vector<uint8_t>(record->seed, record->seed + record->size), expected);
    // One block is left, the installed record, so nothing else the code allocated has leaked.
    ASSERT_EQ(fake::caller_pool().size(), 1u);
    // The kernel reads the record after boot services have ended, so it has to be in memory that
    // is kept until then.
    EXPECT_EQ(fake::caller_pool()[0].type, static_cast<uint32_t>(EfiACPIReclaimMemory));
    if (c.merged_part != 0) {
      EXPECT_FALSE(is_live_pool(earlier)) << "a merged earlier record is freed";
      // Reads a freed block, which works only because the fake leaves freed pool as it was. Just
      // the seed is cleared; the size field stays.
      EXPECT_EQ(earlier->size, static_cast<uint32_t>(c.earlier_size));
      EXPECT_TRUE(all_zero(earlier->seed, c.merged_part)) << "and its seed cleared first";
    } else if (earlier != nullptr) {
      EXPECT_TRUE(is_live_pool(earlier)) << "an earlier record not merged is left alone";
      EXPECT_EQ(std::vector<uint8_t>(earlier->seed, earlier->seed + c.earlier_size), earlier_seed);
    }
  }
}

// The variable's reserved space follows the RNG bytes; discarded, it must hold no seed bytes.
TEST_F(random_seed, undeletable_variable_leaves_its_space_cleared) {
  fake::install_rng();
  add_seed_variable();
  fake::fail_call("SetVariable", 1, EFI_WRITE_PROTECTED);

  ASSERT_EQ(uefi::install_boot_random_seed(), EFI_SUCCESS);

  const uefi::rng_seed_record* record = installed_seed();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->size, 32u);
  // These 8 bytes lie past record->size but still inside the block, which was sized before the
  // deletion was tried.
  EXPECT_TRUE(all_zero(record->seed + 32, VARIABLE_BYTES.size()));
  EXPECT_NE(fake::find_variable(SEED_VARIABLE, OVREL_RNG_SEED_RECORD_GUID), nullptr);
}

// Failures after the allocation: each leaves the earlier record as the kernel's seed, clears and
// frees the new block, and answers with the failing call's status.
struct failure_case {
  const char* name;
  const char* service;
  // Which call of the service fails, counted from 1.
  uint32_t nth;
  EFI_STATUS status;
  std::string console;
  uint32_t earlier_size;  // 512 or less: merged into the new record
};

TEST_F(random_seed, failures_keep_the_earlier_record) {
  // GetVariable is called once for the size and once for the data, so the second call is the one
  // that reads the seed. A size of 600 is over the merge limit and shows that even a record about
  // to be replaced survives a failure.
  const failure_case cases[] = {
      {"allocation", "AllocatePool", 1, EFI_OUT_OF_RESOURCES,
       std::string(FAILED_TO_ALLOCATE) + RETAINING, 600},
      {"install", "InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES, BOTH_WARNINGS, 600},
      // The merged record is released only once the new one is in.
      {"install, earlier record merged", "InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES,
       BOTH_WARNINGS, 16},
      {"variable read, rng absent", "GetVariable", 2, EFI_DEVICE_ERROR, BOTH_WARNINGS, 600},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::check_at_end();
    SetUp();
    // With an RNG present, a failed variable read would still leave 32 good bytes and the install
    // would succeed, so that case runs without one.
    if (strcmp(c.service, "GetVariable") != 0) {
      fake::install_rng();
    }
    add_seed_variable();
    uefi::rng_seed_record* earlier = install_earlier_record(c.earlier_size);
    const std::vector<uint8_t> earlier_seed(earlier->seed, earlier->seed + c.earlier_size);
    fake::fail_call(c.service, c.nth, c.status);

    EXPECT_EQ(uefi::install_boot_random_seed(), c.status);

    EXPECT_EQ(fake::console_text(), c.console);
    // The table must point at the same block as before, not at a copy.
    EXPECT_EQ(installed_seed(), earlier);
    EXPECT_TRUE(is_live_pool(earlier));
    EXPECT_EQ(earlier->size, c.earlier_size);
    EXPECT_EQ(std::vector<uint8_t>(earlier->seed, earlier->seed + c.earlier_size), earlier_seed);
    EXPECT_TRUE(fake::caller_pool().empty());
    for (const pool_block& b : given_pool) {
      EXPECT_TRUE(all_zero(b.address, b.size)) << "the new record is cleared before FreePool";
    }
  }
}

// A variable whose size, added to the rest, does not fit in 32 bits is an allocation failure:
// no block that the copies would overrun.
UINTN reported_variable_size;
EFI_GET_VARIABLE firmware_get_variable;

EFI_STATUS EFIAPI huge_variable_probe(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                                      UINTN* size, VOID* data) {
  // Answers only the size query, with the status the firmware gives when a buffer is too small.
  // Other calls go to the saved GetVariable.
  if (*size == 0 && data == nullptr) {
    *size = reported_variable_size;
    return EFI_BUFFER_TOO_SMALL;
  }
  return firmware_get_variable(name, guid, attributes, size, data);
}

TEST_F(random_seed, sum_that_does_not_fit_is_an_allocation_failure) {
  fake::install_rng();
  install_earlier_record(16);
  firmware_get_variable = fake::system_table()->RuntimeServices->GetVariable;
  fake::system_table()->RuntimeServices->GetVariable = huge_variable_probe;
  // 4 + 32 + size is 2^32 already, without the earlier record's 16.
  reported_variable_size = 0xFFFFFFFFu - 4 - 32 + 1;

  // The reported size is 0xFFFFFFDC. A sum kept in 32 bits would wrap to 0, or to 16 with the
  // earlier record, and such a small block would be overrun by the copies.
  EXPECT_EQ(uefi::install_boot_random_seed(), EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(fake::call_count("AllocatePool"), 0u);
  // The sizes are settled before any random bytes are drawn.
  EXPECT_EQ(fake::call_count("RNG.GetRNG"), 0u);
  EXPECT_EQ(fake::console_text(), std::string(FAILED_TO_ALLOCATE) + RETAINING);
  EXPECT_TRUE(fake::caller_pool().empty());
}

TEST_F(random_seed, read_rng_protocol_bytes_asks_the_default_algorithm) {
  // The length differs from the 32 bytes used for the boot seed, so the request must follow the
  // caller's size.
  uint8_t buffer[48] = {};
  EXPECT_EQ(uefi::read_rng_protocol_bytes(sizeof(buffer), buffer), EFI_NOT_FOUND);

  fake::install_rng(false);
  ASSERT_EQ(uefi::read_rng_protocol_bytes(sizeof(buffer), buffer), EFI_SUCCESS);
  // A single request shows that raw was not tried first.
  ASSERT_EQ(fake::rng_requests().size(), 1u);
  EXPECT_EQ(fake::rng_requests()[0].algorithm, rng_algorithm::firmware_default);
  EXPECT_EQ(fake::rng_requests()[0].length, sizeof(buffer));
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + sizeof(buffer)), fake::rng_bytes_given());

  // The second GetRNG call of this test, as the first succeeded above; the call without a protocol
  // never reached GetRNG.
  fake::fail_call("RNG.GetRNG", 2, EFI_DEVICE_ERROR);
  EXPECT_EQ(uefi::read_rng_protocol_bytes(sizeof(buffer), buffer), EFI_DEVICE_ERROR);
  // Failures come back as a status only, and nothing is printed.
  EXPECT_EQ(fake::console_text(), "");
}

}  // namespace
