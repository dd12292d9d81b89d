/*
 * Runs uefi::obtain_initrd on a fake machine and checks what it returns, prints, publishes and
 * leaves allocated. The fixture builds the machine in fresh(), a test then adds a provider, files,
 * options or one injected failure, and obtain() makes the call. Results are held against two end
 * states: expect_published for a record naming the right bytes, and expect_nothing_left for a full
 * clean-up. Tests that loop call fresh() on each pass, so arranging has to come after it.
 */
#include "uefi/initrd.h"

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/uefi/fake/fake_files.h"
#include "tests/uefi/fake/fake_measurement.h"
#include "uefi/command_line.h"
#include "uefi/efi/efi_guids.h"
#include "uefi/files.h"

namespace {

using bytes = std::vector<uint8_t>;
using uefi::initrd_record;

// The limit is inclusive: it is the highest address the last byte of the pages may have, which is
// why the checks subtract 1 from the end.
constexpr uint32_t hard_limit = 0x88000000;

// The i >> 9 term exposes misplaced blocks, because the low byte of i * 13 repeats every 256
// bytes. With seed 0x5a, bytes 0 and 256 are both 0x5a, but byte 512 is 0x5b.
bytes pattern(uint32_t size, uint8_t seed) {
  bytes b(size);
  for (uint32_t i = 0; i < size; ++i) {
    b[i] = static_cast<uint8_t>(seed ^ (i * 13) ^ (i >> 9));
  }
  return b;
}

bytes memory_at(uint32_t address, uint32_t size) {
  const uint8_t* start = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
  return bytes(start, start + size);
}

// Gives each line the console prefix and turns its newline into CR LF. Every message has to end in
// a newline, because the loop advances by finding it; empty text stays empty.
std::string shown(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    out += "EFI stub: " + text.substr(start, end - start) + "\r\n";
    start = end + 1;
  }
  return out;
}

const std::string from_provider = "Loaded initrd from OVREL_EFI_INITRD_MEDIA_GUID device path\n";
const std::string measured = "Measured initrd data into PCR 9\n";
const std::string from_files = "Loaded initrd from command line option\n";

std::string failed(EFI_STATUS status) {
  char text[64];
  snprintf(text, sizeof text, "ERROR: Failed to load initrd: 0x%x\n", status);
  return text;
}

const initrd_record* installed_record() {
  return static_cast<const initrd_record*>(fake::find_table(OVREL_EFI_INITRD_MEDIA_GUID));
}

uint32_t pages_for(uint64_t size) { return static_cast<uint32_t>((size + 4095) / 4096); }

// The published initrd: a record of loader-data pool naming pages of loader data below the
// hard limit that hold want, and nothing else left behind.
void expect_published(const bytes& want, const initrd_record* handed_out) {
  const initrd_record* record = installed_record();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(handed_out, record);
  EXPECT_EQ(record->size, want.size());
  EXPECT_EQ(memory_at(record->base, record->size), want);
  const std::vector<fake::page_allocation> pages = fake::page_allocations();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].address, record->base);
  EXPECT_EQ(pages[0].type, EfiLoaderData);
  EXPECT_LE(pages[0].address + pages[0].pages * 4096ull - 1, hard_limit);
  const std::vector<fake::pool_allocation> pool = fake::caller_pool();
  // Paths converted from text stay in pool after the call, so they are counted besides the record,
  // which has to be listed first.
  ASSERT_EQ(pool.size(), 1u + fake::converted_paths().size());
  EXPECT_EQ(pool[0].address, reinterpret_cast<uintptr_t>(record));
  EXPECT_EQ(pool[0].size, sizeof(initrd_record));
  EXPECT_EQ(pool[0].type, EfiLoaderData);
  EXPECT_TRUE(fake::tracked("open file").empty());
}

void expect_nothing_left() {
  EXPECT_EQ(installed_record(), nullptr);
  EXPECT_TRUE(fake::page_allocations().empty());
  EXPECT_EQ(fake::caller_pool().size(), fake::converted_paths().size());
  EXPECT_TRUE(fake::tracked("open file").empty());
}

class obtain_initrd : public fake_firmware_test {
 protected:
  void SetUp() override {
    fake_firmware_test::SetUp();
    fresh();
  }

  // A machine whose image volume holds the file "f", named by "initrd=f" in the options.
  void fresh() {
    fake::reset();
    // This pointer belongs to the code under test, not to the fake machine, so a value found in
    // one pass must not carry over into the next.
    uefi::text_to_path_protocol = nullptr;
    fake::add_file(fake::image_volume(), u"f", file_bytes);
    fake::set_load_options(u"quiet initrd=f");
  }

  // Clearing record first means that a non-null value afterwards can only come from this call.
  EFI_STATUS obtain(EFI_LOADED_IMAGE_PROTOCOL* image = fake::loaded_image()) {
    record = nullptr;
    return uefi::obtain_initrd(image, 0xffffffff, hard_limit, &record);
  }

  // Different seeds and sizes tell the two sources apart. The 10000 provided bytes need three
  // pages: two full ones and 1808 bytes of a third.
  const bytes file_bytes = pattern(700, 0x5a);
  const bytes provided = pattern(10000, 0xc3);
  initrd_record* record = nullptr;
};

TEST_F(obtain_initrd, a_provider_initrd_is_measured_and_published) {
  fake::install_tcg2();
  fake::install_initrd_provider(provided);
  EXPECT_EQ(obtain(), EFI_SUCCESS);
  expect_published(provided, record);
  EXPECT_EQ(fake::console_text(), shown(from_provider + measured));
  ASSERT_EQ(fake::tcg2_events().size(), 1u);
  EXPECT_EQ(fake::tcg2_events()[0].hashed, provided);
  const std::vector<fake::load_file_call>& calls = fake::load_file_calls();
  // The first LoadFile call passes size 0 and no buffer, just to learn the size. The second passes
  // that size and the very address the record names, so the data is loaded in place.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].size_in, 0u);
  EXPECT_FALSE(calls[0].with_buffer);
  EXPECT_EQ(calls[1].size_in, provided.size());
  EXPECT_EQ(calls[1].buffer, record->base);
  EXPECT_TRUE(fake::open_calls().empty()) << "the initrd= files are never opened";
}

// Having nothing to measure with is no error: the status is still success and only the measured
// line is absent.
TEST_F(obtain_initrd, without_a_tpm_the_provider_initrd_is_published_unmeasured) {
  fake::install_initrd_provider(provided);
  EXPECT_EQ(obtain(), EFI_SUCCESS);
  expect_published(provided, record);
  EXPECT_EQ(fake::console_text(), shown(from_provider));
}

TEST_F(obtain_initrd, an_empty_load_is_published_with_size_0_unmeasured) {
  fake::install_tcg2();
  fake::initrd_provider& provider = fake::install_initrd_provider(provided);
  // The probe still yields the full size while the load reports 0 bytes, so the record has to take
  // its size from the load, not from the probe.
  provider.report_loaded_size = true;
  provider.loaded_size = 0;
  EXPECT_EQ(obtain(), EFI_SUCCESS);
  ASSERT_NE(installed_record(), nullptr);
  EXPECT_EQ(installed_record()->size, 0u);
  EXPECT_EQ(fake::page_allocations().size(), 1u) << "the pages are the kernel's all the same";
  EXPECT_TRUE(fake::tcg2_events().empty());
  EXPECT_EQ(fake::console_text(), shown(from_provider));
}

TEST_F(obtain_initrd, the_files_serve_only_when_there_is_no_provider) {
  fake::install_tcg2();
  fake::add_file(fake::image_volume(), u"g", pattern(5000, 1));
  fake::set_load_options(u"initrd=f initrd=g");
  // A null out parameter is accepted; the record is then found through the configuration table
  // alone.
  EXPECT_EQ(uefi::obtain_initrd(fake::loaded_image(), 0xffffffff, hard_limit, nullptr),
            EFI_SUCCESS);
  // Files are joined in option order with no padding: 700 bytes of f, then 5000 of g, 5700 in all.
  bytes want = file_bytes;
  const bytes second = pattern(5000, 1);
  want.insert(want.end(), second.begin(), second.end());
  expect_published(want, installed_record());
  EXPECT_EQ(fake::console_text(), shown(from_files));
  EXPECT_TRUE(fake::tcg2_events().empty()) << "files from the options are not measured";
}

TEST_F(obtain_initrd, the_provider_route_and_where_its_failures_lead) {
  struct row {
    const char* what;
    std::function<void(fake::initrd_provider&)> arrange;
    EFI_STATUS status;
    std::string console;
    bool from_files;  // published from the initrd= files instead
  };
  // Captures by value, since the returned lambda runs after these parameters are gone.
  auto fail = [](const char* service, uint32_t nth, EFI_STATUS status) {
    return [=](fake::initrd_provider&) { fake::fail_call(service, nth, status); };
  };
  // EFI_NOT_FOUND from HandleProtocol or AllocatePages leads on to the files, while the other
  // failures here end the attempt. Only one call fails, so the file route can use AllocatePages
  // again. A wrong probe answer gives EFI_LOAD_ERROR, even if that answer was EFI_NOT_FOUND.
  // LoadFile fails at call 2 because call 1 is the probe. The last two rows fail after the load,
  // so its message is already on the console.
  const std::vector<row> rows = {
      {"the probe answers success", [](fake::initrd_provider& p) { p.probe_answer = EFI_SUCCESS; },
       EFI_LOAD_ERROR, failed(EFI_LOAD_ERROR), false},
      {"the probe answers not found",
       [](fake::initrd_provider& p) { p.probe_answer = EFI_NOT_FOUND; }, EFI_LOAD_ERROR,
       failed(EFI_LOAD_ERROR), false},
      {"the device path lookup fails otherwise", fail("LocateDevicePath", 1, EFI_DEVICE_ERROR),
       EFI_DEVICE_ERROR, failed(EFI_DEVICE_ERROR), false},
      {"the provider's interface is not found", fail("HandleProtocol", 1, EFI_NOT_FOUND),
       EFI_SUCCESS, from_files, true},
      {"the provider's interface is unsupported", fail("HandleProtocol", 1, EFI_UNSUPPORTED),
       EFI_UNSUPPORTED, failed(EFI_UNSUPPORTED), false},
      {"no pages found for it", fail("AllocatePages", 1, EFI_NOT_FOUND), EFI_SUCCESS, from_files,
       true},
      {"no pages to spare for it", fail("AllocatePages", 1, EFI_OUT_OF_RESOURCES),
       EFI_OUT_OF_RESOURCES, failed(EFI_OUT_OF_RESOURCES), false},
      {"the load fails", fail("LoadFile2.LoadFile", 2, EFI_DEVICE_ERROR), EFI_LOAD_ERROR,
       failed(EFI_LOAD_ERROR), false},
      {"no pool for the record", fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES),
       EFI_OUT_OF_RESOURCES, from_provider + failed(EFI_OUT_OF_RESOURCES), false},
      {"the record is not installed", fail("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES),
       EFI_OUT_OF_RESOURCES, from_provider + failed(EFI_OUT_OF_RESOURCES), false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fresh();
    r.arrange(fake::install_initrd_provider(provided));
    EXPECT_EQ(obtain(), r.status);
    EXPECT_EQ(fake::console_text(), shown(r.console));
    if (r.from_files) {
      expect_published(file_bytes, record);
    } else {
      EXPECT_TRUE(fake::open_calls().empty()) << "no fallback to the initrd= files";
      EXPECT_EQ(record, nullptr);
      expect_nothing_left();
    }
  }
}

// The 10000 bytes announced by the probe take three pages, while the 100 loaded would take one, so
// the release has to go by the allocation. The failed install forces that release after a good
// load.
TEST_F(obtain_initrd, pages_go_back_as_they_were_allocated_even_after_a_shorter_load) {
  fake::initrd_provider& provider = fake::install_initrd_provider(provided);
  provider.report_loaded_size = true;
  provider.loaded_size = 100;
  fake::fail_call("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(obtain(), EFI_OUT_OF_RESOURCES);
  expect_nothing_left();  // the fake refuses a FreePages of another page count
}

TEST_F(obtain_initrd, quietly_nothing_when_there_is_nothing_to_load) {
  struct row {
    const char* what;
    std::function<void()> arrange;
    bool with_image;
  };
  // The last row counts on a second add_file of f taking the place of the 700 bytes from fresh().
  const std::vector<row> rows = {
      {"noinitrd, even with a provider and files",
       [] {
         uefi::option_noinitrd = 1;
         fake::install_initrd_provider({1, 2, 3});
       },
       true},
      {"no provider and no loaded image", [] {}, false},
      {"no provider and no initrd= word", [] { fake::set_load_options(u"quiet"); }, true},
      {"no provider and only an empty file", [] { fake::add_file(fake::image_volume(), u"f", {}); },
       true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fresh();
    r.arrange();
    EXPECT_EQ(obtain(r.with_image ? fake::loaded_image() : nullptr), EFI_SUCCESS);
    EXPECT_EQ(fake::console_text(), "");
    EXPECT_EQ(record, nullptr);
    expect_nothing_left();
  }
  // "noinitrd" asks no one at all.
  fresh();
  uefi::option_noinitrd = 1;
  EXPECT_EQ(obtain(), EFI_SUCCESS);
  EXPECT_TRUE(fake::calls().empty());
}

// A file that cannot be had, or a folder named in its place: no initrd, and the boot goes on.
TEST_F(obtain_initrd, a_failing_file_is_reported_with_its_status) {
  struct row {
    std::u16string options;
    EFI_STATUS status;
    std::string message;
  };
  // In the second row f is good, yet the failure on the next name drops the whole initrd. The
  // folder EFI exists through the file added beneath it; it opens, and the error comes from the
  // read.
  const std::vector<row> rows = {
      {u"initrd=missing", EFI_NOT_FOUND, "ERROR: Failed to open file: missing\n"},
      {u"initrd=f initrd=EFI", EFI_ACCESS_DENIED, "ERROR: Failed to read file\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.options.begin(), r.options.end()));
    fresh();
    fake::add_file(fake::image_volume(), u"EFI\\BOOT\\BOOTARM.EFI", pattern(3000, 1));
    fake::set_load_options(r.options);
    EXPECT_EQ(obtain(), r.status);
    EXPECT_EQ(fake::console_text(), shown(r.message + failed(r.status)));
    expect_nothing_left();
  }
}

TEST_F(obtain_initrd, the_provider_pages_end_at_or_below_the_hard_limit) {
  // All three limits give the same answer: 0x80203fff is the last byte of a page, and the other
  // two fall inside the next page, which does not fit whole. The three pages therefore run from
  // 0x80201000 to 0x80203fff each time.
  for (uint32_t limit : {0x80203fffu, 0x80204000u, 0x80204800u}) {
    SCOPED_TRACE(limit);
    fresh();
    fake::install_initrd_provider(provided);
    EXPECT_EQ(uefi::obtain_initrd(fake::loaded_image(), 0xffffffff, limit, nullptr), EFI_SUCCESS);
    ASSERT_EQ(fake::page_allocations().size(), 1u);
    const fake::page_allocation pages = fake::page_allocations()[0];
    EXPECT_LE(pages.address + pages.pages * 4096ull - 1, limit);
    EXPECT_GT(pages.address + pages.pages * 4096ull - 1, limit - 0x1000) << "the highest fit";
  }
}

// Every fallible call failed once in turn: each run ends either published or with nothing
// left behind.
TEST_F(obtain_initrd, any_single_failure_leaves_a_published_initrd_or_nothing) {
  struct route {
    const char* what;
    std::function<void()> arrange;
  };
  // The second route mixes a plain name with a device path, so the sweep also fails the calls that
  // convert the path and reach another volume.
  const std::vector<route> routes = {
      {"provider",
       [this] {
         fake::install_tcg2();
         fake::install_initrd_provider(provided);
       }},
      {"files by device path",
       [] {
         fake::install_device_path_from_text();
         fake::add_file(fake::add_volume(u"VenHw(1)"), u"g", pattern(6000, 3));
         fake::set_load_options(u"initrd=f initrd=VenHw(1)/g");
       }},
  };
  for (const route& r : routes) {
    // Pass n fails the nth fallible call. When the sweep does not fire, the run made fewer than n
    // such calls, so all have had their turn.
    for (uint32_t n = 1;; ++n) {
      fresh();
      r.arrange();
      fake::sweep_fail_call(n);
      obtain();
      if (!fake::sweep_fired()) {
        break;
      }
      SCOPED_TRACE(std::string(r.what) + ": " + fake::sweep_failed_call());
      // The status of obtain() is left unchecked because some failures are survived, for instance
      // by going on to the files; only a half-finished state is wrong.
      if (installed_record() != nullptr) {
        EXPECT_EQ(record, installed_record());
        EXPECT_EQ(fake::page_allocations().size(), 1u);
        EXPECT_TRUE(fake::tracked("open file").empty());
      } else {
        expect_nothing_left();
      }
    }
  }
}

}  // namespace
