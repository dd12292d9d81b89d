/*
 * Tests uefi::load_option_files, which finds file names in a loaded image's options and loads the
 * files one after another into one run of pages. Each test puts files on volumes of a fake
 * firmware, sets the options, makes the call and compares the result with what the fake recorded:
 * opens, reads, page allocations, pool and console text. That record is shared state, so tests
 * that go through rows reset the firmware before each row, ahead of adding files or forcing
 * failures. Two helpers check the outcomes: one for pages that hold the expected bytes, one for a
 * failure that leaves nothing behind. Further helpers build raw device paths byte by byte for
 * texts whose nodes a test wants to choose itself.
 */
#include "uefi/files.h"

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/uefi/fake/fake_files.h"
#include "uefi/command_line.h"
#include "uefi/console.h"

namespace {

using bytes = std::vector<uint8_t>;

// Preset in the out-values before a call. It differs from 0, so a call that writes 0 can be told
// from one that writes nothing.
constexpr uint32_t untouched = 0xa5a5a5a5;
// The highest 32-bit address, so as a limit it rules out no page a 32-bit address can name.
constexpr uint32_t no_limit = 0xffffffff;

// Byte i is seed + 7 * i + i / 256, cut to 8 bits. Without the last term the bytes would repeat
// every 256, and data moved by a whole page would look right. With seed 1, byte 0 is 1 but byte
// 256 is 2.
bytes pattern(uint32_t size, uint8_t seed) {
  bytes b(size);
  for (uint32_t i = 0; i < size; ++i) {
    b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  }
  return b;
}

// Copies the bytes straight out of the test process, so the address must be one where the fake's
// pages are really mapped and still allocated.
bytes memory_at(uint32_t address, uint32_t size) {
  const uint8_t* start = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
  return bytes(start, start + size);
}

// A message as the console shows it.
std::string shown(const std::string& text) {
  // The prefix comes once per message, and each line feed gains a carriage return: "ERROR: x\n"
  // becomes "EFI stub: ERROR: x\r\n".
  std::string out = "EFI stub: ";
  for (char c : text) {
    out += c == '\n' ? "\r\n" : std::string(1, c);
  }
  return out;
}

// Keeps the order of the calls and any duplicates, so comparing the result also checks how many
// files were opened and in which order.
std::vector<std::u16string> opened_names() {
  std::vector<std::u16string> names;
  for (const fake::open_call& call : fake::open_calls()) {
    names.push_back(call.name);
  }
  return names;
}

// Rounds up to whole pages: 0 bytes take 0 pages, 4096 take 1 and 4097 take 2. The parameter has
// 64 bits so that adding 4095 to a size just below 4 GiB does not wrap.
uint32_t pages_for(uint64_t size) { return static_cast<uint32_t>((size + 4095) / 4096); }

// What one call returned, together with what it left in its two out-pointers.
struct load_result {
  EFI_STATUS status;
  uint32_t address;
  uint32_t size;
};

class load_option_files : public fake_firmware_test {
 protected:
  // The base fixture is set up first; fresh then gives the first row, or a test without rows, its
  // clean firmware.
  void SetUp() override {
    fake_firmware_test::SetUp();
    fresh();
  }

  // A fresh firmware whose image came from a volume of its own; no Device Path From Text.
  void fresh() {
    fake::reset();
    // The code under test keeps this pointer once it has located the protocol. Clearing it makes
    // the next call look again, so a row cannot use a protocol from an earlier one and the
    // LocateProtocol counts start from the same state.
    uefi::text_to_path_protocol = nullptr;
    volume = fake::image_volume();
  }

  // The options exactly as given, without a NUL added: a word can sit at their very end.
  void set_options(const std::u16string& text) {
    // LoadOptions points into this member, not into the argument, so the text stays alive until
    // the next call of set_options.
    options = text;
    fake::loaded_image()->LoadOptions = &options[0];
    // The size is in bytes, not units: "initrd=a" has 8 units and gives 16.
    fake::loaded_image()->LoadOptionsSize = text.size() * sizeof(char16_t);
  }

  // The 14 passed below is the size of the word in bytes: 7 units of 2 bytes, without a NUL. Both
  // limits default to no limit.
  load_result load(const std::u16string& text, uint32_t soft = no_limit, uint32_t hard = no_limit) {
    set_options(text);
    load_result r = {0, untouched, untouched};
    r.status = uefi::load_option_files(fake::loaded_image(), u"initrd=", 14, soft, hard, &r.address,
                                       &r.size);
    return r;
  }

  // The pages of a successful call: one allocation of loader data that covers exactly the
  // total and holds want.
  void expect_loaded(const load_result& r, const bytes& want) {
    // A failed ASSERT leaves only this helper, and the calling test goes on. It still has to come
    // first here, because the address and size mean nothing unless the call succeeded.
    ASSERT_EQ(r.status, EFI_SUCCESS);
    ASSERT_EQ(r.size, want.size());
    EXPECT_EQ(memory_at(r.address, r.size), want);
    const std::vector<fake::page_allocation> pages = fake::page_allocations();
    // Just one allocation may be left, so any smaller one used on the way must have been freed.
    // The check also guards the index 0 below.
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].address, r.address);
    EXPECT_EQ(pages[0].pages, pages_for(want.size()));
    EXPECT_EQ(pages[0].type, EfiLoaderData);
    EXPECT_TRUE(fake::tracked("open file").empty()) << "every file and root closed";
  }

  // A failed call: nothing left allocated or open, the out-pointers unwritten.
  void expect_nothing_left(const load_result& r) {
    EXPECT_EQ(r.address, untouched);
    EXPECT_EQ(r.size, untouched);
    EXPECT_TRUE(fake::page_allocations().empty()) << "every page given back";
    EXPECT_TRUE(fake::tracked("open file").empty()) << "every file and root closed";
    // Compares counts: with no converted path the pool must be empty, so a buffer the call took
    // for itself and did not free shows up here.
    EXPECT_EQ(fake::caller_pool().size(), fake::converted_paths().size())
        << "only converted device paths stay in pool";
  }

  // Backing store of the image's LoadOptions; changing it while a call still reads the options
  // would pull the text from under it.
  std::u16string options;
  fake::fake_volume* volume = nullptr;
};

// The word is found anywhere, even inside another ("xinitrd=a" gives a), but only in its exact
// case. A space, a line feed or a 0 unit ends a name, while a tab or a quote is part of it.
// Slashes become backslashes, runs of them shrink to one and leading ones go. A word with nothing
// at all after it gives no name.
TEST_F(load_option_files, takes_every_name_the_word_introduces) {
  struct row {
    std::u16string options;
    std::vector<std::u16string> names;  // as Open receives them
  };
  // 255 units are the most a name keeps. The search goes on right behind them, so a word that
  // follows without a space is still found, and surplus units such as "nnn" are dropped.
  const std::u16string long_name(255, u'n');
  // The row with 0 units passes its length, 18, because a string built from the pointer alone
  // would stop at the first 0.
  const std::vector<row> rows = {
      {u"initrd=a initrd=b", {u"a", u"b"}},
      {u"xinitrd=a mydtb=x", {u"a"}},
      {u"quiet\ninitrd=a\n", {u"a"}},
      {u"initrd=a initrd=", {u"a"}},
      {u"initrd=", {}},
      {u"INITRD=a initrd=b", {u"b"}},
      {u"initrd=//\\\\a/b\\c x", {u"a\\b\\c"}},
      {u"initrd=a\tb c", {u"a\tb"}},
      {u"initrd=a\nb", {u"a"}},
      {std::u16string(u"initrd=a\0initrd=b\0", 18), {u"a", u"b"}},
      {u"initrd=\"q r\" ", {u"\"q"}},
      {u"initrd=" + long_name + u"initrd=b", {long_name, u"b"}},
      {u"initrd=" + long_name + u"nnn ", {long_name}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.options.begin(), r.options.end()));
    fresh();
    bytes want;
    for (size_t i = 0; i < r.names.size(); ++i) {
      if (!r.names[i].empty()) {
        // Sizes and seeds differ per file, so swapped or missing files show: names a and b give 10
        // bytes of seed 0, then 11 bytes of seed 1.
        const bytes content = pattern(10 + i, static_cast<uint8_t>(i));
        fake::add_file(volume, r.names[i], content);
        want.insert(want.end(), content.begin(), content.end());
      }
    }
    const load_result result = load(r.options);
    EXPECT_EQ(opened_names(), r.names);
    EXPECT_EQ(fake::call_count("LocateProtocol"), r.names.size())
        << "without Device Path From Text, every name asks for it again";
    // Finding nothing to load is not treated like a failure: both out-values are written, as 0,
    // where a failure leaves them alone.
    if (want.empty()) {
      EXPECT_EQ(result.status, EFI_NOT_READY);
      EXPECT_EQ(result.address, 0u);
      EXPECT_EQ(result.size, 0u);
      EXPECT_TRUE(fake::page_allocations().empty());
    } else {
      expect_loaded(result, want);
    }
    // A missing Device Path From Text is no error, so nothing is printed about it.
    EXPECT_EQ(fake::console_text(), "");
  }
}

// A folder's information gives it a size (its clusters) and its reads give directory records,
// not bytes: it is refused on its information, before a page or a read is spent on it, and the
// files before it are given up with it. An empty name opens the root, a folder too.
TEST_F(load_option_files, a_folder_is_refused_before_anything_is_read) {
  struct row {
    std::u16string options;
    std::vector<std::u16string> read;  // what File.Read was called on
    uint32_t allocations;
  };
  // In the row with three names, a costs one allocation and one read. Then the folder ends the
  // call, so b is never read and the page of a is given back. In the row that starts with an empty
  // name, the space after the word makes it a name, unlike a word at the very end of the options.
  const std::vector<row> rows = {
      {u"initrd=EFI", {}, 0},       {u"initrd=EFI/BOOT", {}, 0},
      {u"initrd=empty", {}, 0},     {u"initrd=a initrd=\\EFI initrd=b", {u"a"}, 1},
      {u"initrd= initrd=b", {}, 0}, {u"initrd=VenHw(7)/sub", {}, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.options.begin(), r.options.end()));
    fresh();
    fake::install_device_path_from_text();
    // Adding a file also makes the folders on its path, which is where sub, EFI and EFI\BOOT come
    // from. Only the folder without content needs add_folder.
    fake::add_file(fake::add_volume(u"VenHw(7)"), u"sub\\x.txt", pattern(30, 1));
    fake::add_file(volume, u"EFI\\BOOT\\BOOTARM.EFI", pattern(3000, 2));
    fake::add_file(volume, u"EFI\\x", pattern(40, 3));
    fake::add_folder(volume, u"empty");
    fake::add_file(volume, u"a", pattern(100, 4));
    fake::add_file(volume, u"b", pattern(200, 5));
    const load_result result = load(r.options);
    EXPECT_EQ(result.status, EFI_ACCESS_DENIED);
    EXPECT_EQ(fake::console_text(), shown("ERROR: Failed to read file\n"));
    std::vector<std::u16string> read;
    for (const fake::read_call& call : fake::read_calls()) {
      read.push_back(call.name);
    }
    EXPECT_EQ(read, r.read);
    EXPECT_EQ(fake::call_count("AllocatePages"), r.allocations);
    expect_nothing_left(result);
  }
}

TEST_F(load_option_files, grows_its_allocation_only_when_the_pages_run_out) {
  struct row {
    std::vector<uint32_t> sizes;
    // AllocatePages calls expected for the whole list, including those whose pages were outgrown
    // and freed.
    uint32_t allocations;
  };
  // 3000 + 1096 bytes fill one page exactly, and one byte more needs a second allocation. 5000
  // bytes take two pages, so the single byte after them still fits. Empty files never cause an
  // allocation, wherever they stand in the list.
  const std::vector<row> rows = {
      {{100, 200}, 1},
      {{3000, 1096}, 1},
      {{3000, 1097}, 2},
      {{0, 5000, 0, 1}, 1},
      {{8192, 1}, 2},
      {{0, 0}, 0},
      {{4096, 4096, 4096}, 3},
      // The second file fits into the first allocation, the third outgrows it: the move must
      // take both files along, not only the bytes the allocation was made for.
      {{100, 200, 5000}, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.sizes));
    fresh();
    std::u16string text;
    bytes want;
    for (size_t i = 0; i < r.sizes.size(); ++i) {
      // One digit is enough for the name, as the lists are far shorter than ten files.
      const std::u16string name = u"f" + std::u16string(1, u'0' + i);
      const bytes content = pattern(r.sizes[i], static_cast<uint8_t>(0x40 + i));
      fake::add_file(volume, name, content);
      want.insert(want.end(), content.begin(), content.end());
      text += u"initrd=" + name + u" ";
    }
    const load_result result = load(text);
    EXPECT_EQ(fake::call_count("AllocatePages"), r.allocations);
    // The last allocation is the one handed to the caller, so there is one free fewer than there
    // are allocations. 0 is handled apart because the unsigned subtraction would wrap.
    EXPECT_EQ(fake::call_count("FreePages"), r.allocations == 0 ? 0 : r.allocations - 1)
        << "each outgrown allocation is given back once its bytes were copied";
    // Files that exist but are all empty end like options without a name: not ready, with both
    // out-values 0.
    if (want.empty()) {
      EXPECT_EQ(result.status, EFI_NOT_READY);
      EXPECT_EQ(result.address, 0u);
      EXPECT_EQ(result.size, 0u);
    } else {
      expect_loaded(result, want);
    }
  }
}

// Only EFI_OUT_OF_RESOURCES under the soft limit leads to a second try under the hard one; another
// status is returned as it is. When the soft limit is not below the hard one, a single try under
// the hard limit is made, since a second could not find more room.
TEST_F(load_option_files, tries_the_hard_limit_only_when_the_soft_one_has_no_room) {
  struct row {
    const char* what;
    uint32_t soft;
    uint32_t hard;
    EFI_STATUS first_failure;  // forced on the first AllocatePages, or 0
    uint32_t allocations;
    EFI_STATUS status;
    // Together with lowest_start this tells which range served the call: in the second row the
    // pages must start at or above 0x80200000, out of reach of the soft limit.
    uint32_t highest_end;  // of the pages, on success
    uint32_t lowest_start;
  };
  const std::vector<row> rows = {
      {"room below the soft limit", 0x80200000, no_limit, 0, 1, EFI_SUCCESS, 0x80200000,
       0x80100000},
      {"no RAM below the soft limit", 0x80000fff, no_limit, 0, 2, EFI_SUCCESS, 0x8f000000,
       0x80200000},
      {"soft limit refused otherwise", 0x80200000, no_limit, EFI_NOT_FOUND, 1, EFI_NOT_FOUND, 0, 0},
      {"soft limit equal to the hard one", 0x80200000, 0x80200000, 0, 1, EFI_SUCCESS, 0x80200000,
       0x80100000},
      {"soft limit above the hard one", no_limit, 0x80200000, 0, 1, EFI_SUCCESS, 0x80200000,
       0x80100000},
      {"no room below either", 0x80000fff, 0x800fffff, 0, 2, EFI_OUT_OF_RESOURCES, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fresh();
    fake::add_file(volume, u"a", pattern(5000, 1));
    if (r.first_failure != 0) {
      fake::fail_call("AllocatePages", 1, r.first_failure);
    }
    const load_result result = load(u"initrd=a", r.soft, r.hard);
    EXPECT_EQ(result.status, r.status);
    EXPECT_EQ(fake::call_count("AllocatePages"), r.allocations);
    if (r.status == EFI_SUCCESS) {
      expect_loaded(result, pattern(5000, 1));
      // 5000 bytes take two pages, so the end of the allocation is 8192 bytes after its start.
      EXPECT_LE(result.address + 2 * 4096u, r.highest_end);
      EXPECT_GE(result.address, r.lowest_start);
    } else {
      EXPECT_EQ(fake::console_text(), shown("ERROR: Failed to allocate memory for files\n"));
      expect_nothing_left(result);
    }
  }
}

// The first two files are loaded completely before the failure, so the call has pages to give back
// as well as open handles to close.
TEST_F(load_option_files, a_failure_on_the_third_file_gives_everything_back) {
  struct row {
    const char* service;
    uint32_t nth;
    EFI_STATUS status;
    std::string message;
  };
  const std::vector<row> rows = {
      {"HandleProtocol", 3, EFI_UNSUPPORTED, "ERROR: Failed to handle fs_proto\n"},
      {"SFS.OpenVolume", 3, EFI_DEVICE_ERROR, "ERROR: Failed to open volume\n"},
      {"File.Open", 3, EFI_NOT_FOUND, "ERROR: Failed to open file: c\n"},
      {"File.GetInfo", 3, EFI_DEVICE_ERROR, "ERROR: Failed to get file info\n"},
      {"AllocatePages", 3, EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files\n"},
      {"File.Read", 3, EFI_DEVICE_ERROR, "ERROR: Failed to read file\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.service);
    fresh();
    for (const char16_t* name : {u"a", u"b", u"c"}) {
      // 5000 bytes per file make each one outgrow the pages before it: totals of 5000, 10000 and
      // 15000 need 2, 3 and 4 pages. So the third AllocatePages call is the one for c.
      fake::add_file(volume, name, pattern(5000, static_cast<uint8_t>(name[0])));
    }
    fake::fail_call(r.service, r.nth, r.status);
    const load_result result = load(u"initrd=a initrd=b initrd=c");
    EXPECT_EQ(result.status, r.status);
    EXPECT_EQ(fake::console_text(), shown(r.message));
    expect_nothing_left(result);
  }
}

TEST_F(load_option_files, a_file_may_come_in_chunks_but_must_not_end_early) {
  fake::add_file(volume, u"a", pattern(10000, 3));
  fake::set_read_chunk(3000);
  expect_loaded(load(u"initrd=a"), pattern(10000, 3));
  // 10000 bytes in chunks of 3000 come as 3000, 3000, 3000 and 1000. The loop stops on the size
  // and spends no fifth read on finding the end.
  EXPECT_EQ(fake::read_calls().size(), 4u);

  // Its information promises more than it holds: Read then succeeds with nothing, which must
  // not be asked again for ever.
  fresh();
  fake::add_file(volume, u"a", pattern(100, 4));
  fake::add_file(volume, u"b", pattern(3000, 5))->reported_size = 5000;
  const load_result result = load(u"initrd=a initrd=b");
  EXPECT_EQ(result.status, EFI_END_OF_FILE);
  EXPECT_EQ(fake::console_text(), shown("ERROR: Failed to read file\n"));
  // One read for a, one that gives the 3000 bytes b holds, and one that gives nothing and ends the
  // call.
  EXPECT_EQ(fake::read_calls().size(), 3u);
  expect_nothing_left(result);
}

// The total is a 32-bit number, so a sum that wraps would ask for far too few pages: 0x1000 +
// 0xfffff800 would become 0x800, and 0x10 + 0xfffffff0 would become 0. A single file can be too
// large on its own as well.
TEST_F(load_option_files, refuses_files_that_add_up_to_4_gib) {
  const std::string refused = shown("ERROR: Files add up to 4 GiB or more\n");
  const std::string no_room = shown("ERROR: Failed to allocate memory for files\n");
  struct row {
    std::vector<uint64_t> reported;  // sizes the files' information gives
    uint32_t reads;                  // Read calls: those of the files before the refused one
    uint32_t allocations;
    EFI_STATUS status;
    // Refers to one of the two strings above, which therefore have to outlive the rows.
    const std::string& message;
  };
  // In the last row the total is 0xffffffff, the largest that still fits. It gets as far as a
  // second allocation, which then fails for lack of room.
  const std::vector<row> rows = {
      {{0x1000, 0xfffff800}, 1, 1, EFI_OUT_OF_RESOURCES, refused},
      {{0x10, 0xfffffff0}, 1, 1, EFI_OUT_OF_RESOURCES, refused},
      {{0x100000010ull}, 0, 0, EFI_OUT_OF_RESOURCES, refused},
      // Just below 4 GiB the total stands, and only the pages for it are missing.
      {{0x10, 0xffffffef}, 1, 2, EFI_OUT_OF_RESOURCES, no_room},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.reported));
    fresh();
    std::u16string text;
    for (size_t i = 0; i < r.reported.size(); ++i) {
      const std::u16string name = u"f" + std::u16string(1, u'0' + i);
      // A file really holds its size only up to 0x1000 bytes. The larger ones hold 16, which is
      // enough because they are refused before a read.
      const uint32_t held = r.reported[i] <= 0x1000 ? static_cast<uint32_t>(r.reported[i]) : 16;
      fake::add_file(volume, name, pattern(held, 9))->reported_size = r.reported[i];
      text += u"initrd=" + name + u" ";
    }
    const load_result result = load(text);
    EXPECT_EQ(result.status, r.status);
    EXPECT_EQ(fake::console_text(), r.message);
    EXPECT_EQ(fake::read_calls().size(), r.reads) << "no byte of a refused file is read";
    EXPECT_EQ(fake::call_count("AllocatePages"), r.allocations)
        << "a refused total is refused before any allocation for it";
    expect_nothing_left(result);
  }
}

TEST_F(load_option_files, a_device_path_text_names_the_volume) {
  fake::install_device_path_from_text();
  fake::fake_volume* other = fake::add_volume(u"VenHw(7)");
  // The same path exists on both volumes with different sizes and bytes, so opening it on the
  // wrong one cannot pass.
  fake::add_file(other, u"dir\\f", pattern(300, 1));
  fake::add_file(volume, u"dir\\f", pattern(200, 2));
  fake::add_file(volume, u"g", pattern(100, 3));
  // The expected total is 300 + 200 + 300 + 100 bytes in the order of the options; a file named
  // twice is loaded twice.
  expect_loaded(load(u"initrd=VenHw(7)/dir/f initrd=\\dir\\f initrd=VenHw(7)\\dir\\f initrd=g"),
                [] {
                  bytes want = pattern(300, 1);
                  for (const bytes& b : {pattern(200, 2), pattern(300, 1), pattern(100, 3)}) {
                    want.insert(want.end(), b.begin(), b.end());
                  }
                  return want;
                }());
  const std::vector<fake::open_call>& calls = fake::open_calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].volume, other);
  EXPECT_EQ(calls[0].name, u"dir\\f") << "the file-path node's text, with backslashes";
  EXPECT_EQ(calls[1].volume, volume) << "a plain path is opened on the image's volume";
  EXPECT_EQ(calls[2].volume, other);
  // A slash after the device only separates nodes, but a backslash there belongs to the node's
  // text, so this name keeps its leading one.
  EXPECT_EQ(calls[2].name, u"\\dir\\f");
  EXPECT_EQ(calls[3].volume, volume);
  EXPECT_EQ(fake::call_count("LocateProtocol"), 1u) << "the protocol is located once and kept";
  // Plain paths go through the conversion too, which makes four for four names.
  EXPECT_EQ(fake::converted_paths().size(), 4u);
  EXPECT_EQ(fake::caller_pool().size(), 4u) << "converted paths are kept, nothing else";
  EXPECT_EQ(fake::console_text(), "");
}

// A device path's node, its length in its header.
bytes node(uint8_t type, uint8_t subtype, const bytes& data) {
  const uint32_t length = 4 + data.size();
  bytes b = {type, subtype, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// A file-path node holding text, with its NUL unless told otherwise.
bytes file_node(const std::u16string& text, bool with_nul = true) {
  const uint8_t* units = reinterpret_cast<const uint8_t*>(text.c_str());
  return node(4, 4, bytes(units, units + (text.size() + with_nul) * sizeof(char16_t)));
}

// The volume's own path without its End node, the given nodes, then the End node.
bytes path_on(fake::fake_volume* volume, const std::vector<bytes>& nodes) {
  const bytes& own = fake::volume_device_path(volume);
  bytes path(own.begin(), own.end() - 4);
  for (const bytes& n : nodes) {
    path.insert(path.end(), n.begin(), n.end());
  }
  const bytes end = {0x7f, 0xff, 4, 0};
  path.insert(path.end(), end.begin(), end.end());
  return path;
}

// The firmware makes a file-path node of each folder of a path text: consecutive file-path
// nodes are one path, joined by a backslash where neither side has one, and it still fits the
// name's room with its NUL. A node of any other kind ends the path.
TEST_F(load_option_files, consecutive_file_path_nodes_make_one_path) {
  // 200 units, the joining backslash and 54 units make 255, which leaves one unit of the room for
  // the NUL.
  const std::u16string n200(200, u'n');
  const std::u16string n54(54, u'm');
  struct row {
    const char* what;
    std::u16string text;       // after "initrd="
    std::vector<bytes> nodes;  // given for the text; none: the text model's nodes
    std::u16string opened;     // the name Open receives
  };
  // The length in a node's header bounds its text, so a missing NUL does no harm. A length of 0
  // would never move on to the next node, which is why it has to end the path.
  const std::vector<row> rows = {
      {"one node per folder", u"VenHw(7)/sub/x.txt", {}, u"sub\\x.txt"},
      {"a backslash inside a node", u"VenHw(7)/sub\\x.txt", {}, u"sub\\x.txt"},
      {"three nodes, doubled slashes", u"VenHw(7)//a//sub/x.txt", {}, u"a\\sub\\x.txt"},
      {"separators at the nodes' edges",
       u"t1",
       {file_node(u"\\sub\\"), file_node(u"x"), file_node(u"\\y.txt")},
       u"\\sub\\x\\y.txt"},
      {"empty nodes add nothing",
       u"t2",
       {file_node(u""), file_node(u"sub"), file_node(u"", false), file_node(u"x.txt")},
       u"sub\\x.txt"},
      {"a node without its NUL",
       u"t3",
       {file_node(u"sub", false), file_node(u"x.txt", false)},
       u"sub\\x.txt"},
      {"another kind of node ends the path",
       u"t4",
       {file_node(u"sub"), file_node(u"x.txt"), node(4, 3, bytes(16, 0x11)), file_node(u"y")},
       u"sub\\x.txt"},
      {"a node of length 0 ends the path", u"t5", {file_node(u"sub"), bytes{4, 4, 0, 0}}, u"sub"},
      {"exactly fills the room", u"t6", {file_node(n200), file_node(n54)}, n200 + u"\\" + n54},
      {"one unit more is cut", u"t7", {file_node(n200), file_node(n54 + u"m")}, n200 + u"\\" + n54},
      {"a single node longer than the room",
       u"t8",
       {file_node(n200 + n200)},
       (n200 + n200).substr(0, 255)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fresh();
    fake::install_device_path_from_text();
    fake::fake_volume* other = fake::add_volume(u"VenHw(7)");
    // For rows with nodes the text is just a key, such as t1, that the fake answers with the given
    // path.
    if (!r.nodes.empty()) {
      fake::convert_text_as(r.text, path_on(other, r.nodes));
    }
    // Volumes store names without a leading backslash. The comparison counts as 1 or 0, so substr
    // drops the first unit only when it is one.
    fake::add_file(other, r.opened.substr(r.opened[0] == u'\\'), pattern(300, 1));
    expect_loaded(load(u"initrd=" + r.text + u" "), pattern(300, 1));
    ASSERT_EQ(fake::open_calls().size(), 1u);
    EXPECT_EQ(fake::open_calls()[0].volume, other);
    EXPECT_EQ(fake::open_calls()[0].name, r.opened);
    EXPECT_EQ(fake::console_text(), "");
  }
}

// The (7f, ff) in the message is the End node, found where a file path was expected. The call
// stops there, so the last name is never opened.
TEST_F(load_option_files, a_path_naming_only_a_device_fails_and_frees_what_came_before) {
  fake::install_device_path_from_text();
  fake::add_volume(u"VenHw(7)");
  fake::add_file(volume, u"a", pattern(5000, 1));
  const load_result result = load(u"initrd=a initrd=VenHw(7) initrd=a");
  EXPECT_EQ(result.status, EFI_LOAD_ERROR);
  EXPECT_EQ(fake::console_text(), shown("WARNING: Unexpected device path node type: (7f, ff)\n"));
  EXPECT_EQ(opened_names(), std::vector<std::u16string>{u"a"});
  expect_nothing_left(result);
}

// Only not found and unsupported lead on to the image's volume, and the error is printed even when
// that then succeeds. Another status ends the call before any file is opened.
TEST_F(load_option_files, a_named_volume_that_will_not_open_may_hand_over_to_the_image_volume) {
  struct row {
    EFI_STATUS open_volume;
    EFI_STATUS status;
    uint32_t opens;
  };
  const std::vector<row> rows = {
      {EFI_NOT_FOUND, EFI_SUCCESS, 1},
      {EFI_UNSUPPORTED, EFI_SUCCESS, 1},
      {EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.open_volume);
    fresh();
    fake::install_device_path_from_text();
    fake::add_file(fake::add_volume(u"VenHw(7)"), u"f", pattern(10, 1));
    fake::add_file(volume, u"f", pattern(20, 2));
    // Fails only the first call, which is for the named volume, so the second one, for the image's
    // volume, works. The two files differ in size and show which was loaded.
    fake::fail_call("SFS.OpenVolume", 1, r.open_volume);
    const load_result result = load(u"initrd=VenHw(7)\\f");
    EXPECT_EQ(result.status, r.status);
    EXPECT_EQ(fake::console_text(), shown("ERROR: Failed to open volume\n"));
    ASSERT_EQ(fake::open_calls().size(), r.opens);
    if (r.status == EFI_SUCCESS) {
      EXPECT_EQ(fake::open_calls()[0].volume, volume);
      EXPECT_EQ(fake::open_calls()[0].name, u"\\f") << "the node's text stays the name";
      expect_loaded(result, pattern(20, 2));
    } else {
      expect_nothing_left(result);
    }
  }
}

// The options name a file that exists, so the call has work to do and only the missing pointer can
// stop it. The check comes before any firmware service is used.
TEST_F(load_option_files, without_out_pointers_nothing_happens) {
  set_options(u"initrd=a ");
  fake::add_file(volume, u"a", pattern(10, 1));
  uint32_t value = 0;
  EXPECT_EQ(uefi::load_option_files(fake::loaded_image(), u"initrd=", 14, no_limit, no_limit,
                                    nullptr, &value),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(uefi::load_option_files(fake::loaded_image(), u"initrd=", 14, no_limit, no_limit,
                                    &value, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(fake::calls().empty());
}

// "dtb=" has 4 units, hence the 8 bytes. The initrd name stands first and must be passed over.
TEST_F(load_option_files, the_word_is_the_callers) {
  fake::add_file(volume, u"t.dtb", pattern(40, 1));
  fake::add_file(volume, u"r.img", pattern(50, 2));
  set_options(u"initrd=r.img dtb=t.dtb ");
  load_result r = {0, untouched, untouched};
  r.status = uefi::load_option_files(fake::loaded_image(), u"dtb=", 8, no_limit, no_limit,
                                     &r.address, &r.size);
  expect_loaded(r, pattern(40, 1));
}

}  // namespace
