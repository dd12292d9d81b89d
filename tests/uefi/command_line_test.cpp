/*
 * Tests the two halves of command-line handling: turning UTF-16 load options into a UTF-8 line
 * held in pool, and parsing such a line into global option variables. The first half runs through
 * the fixture's load helpers, which build a loaded-image record and keep the returned line and
 * size. The second half calls the parser directly and compares a snapshot of the globals. Those
 * globals and the list of captured graphics requests outlive a single test, so they are put back
 * to known values before each test, and again wherever one test parses several lines that must not
 * influence each other.
 */
#include "uefi/command_line.h"
#include "uefi/console.h"

#include <stdint.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/uefi/fake/fake_measurement.h"
#include "uefi/efi/efi_guids.h"

namespace {

// What the option parser handed to the graphics request (the link wraps the real routine).
std::vector<std::string> efifb_requests;

}  // namespace

// The name is the mangled uefi::parse_efifb_request(const char*) with the linker's wrap prefix;
// extern "C" keeps it exactly so, or the link would not find it.
extern "C" void __wrap__ZN4uefi19parse_efifb_requestEPKc(const char* text) {
  // Stores a copy, because the text may lie in the parser's working copy, which is freed before
  // the test looks at the requests.
  efifb_requests.emplace_back(text);
}

namespace {

// Snapshot of the variables the parser may write. The field order is relied on by each brace list
// below: {10, 0, 0, 1, 0, 0, 0} means limit 10 and nochunk set.
struct option_globals {
  int32_t limit;
  uint8_t nokaslr;
  uint8_t noinitrd;
  uint8_t nochunk;
  uint8_t novamap;
  uint8_t disable_early_pci_dma;
  uint8_t flag;
  bool operator==(const option_globals& o) const {
    return limit == o.limit && nokaslr == o.nokaslr && noinitrd == o.noinitrd &&
           nochunk == o.nochunk && novamap == o.novamap &&
           disable_early_pci_dma == o.disable_early_pci_dma && flag == o.flag;
  }
};

// The values are matched to fields by position, so the order here must follow the struct; two
// swapped uint8_t fields would still compile.
option_globals read_globals() {
  return {uefi::message_level_limit, uefi::option_nokaslr, uefi::option_noinitrd,
          uefi::option_nochunk,      uefi::option_novamap, uefi::option_disable_early_pci_dma,
          uefi::efi_option_flag};
}

// The initial values, except that nokaslr and the efi flag start opposite to what any option
// writes into them, so that a write shows.
constexpr option_globals start = {7, 0, 0, 0, 0, 0, 1};

void write_globals(const option_globals& g) {
  uefi::message_level_limit = g.limit;
  uefi::option_nokaslr = g.nokaslr;
  uefi::option_noinitrd = g.noinitrd;
  uefi::option_nochunk = g.nochunk;
  uefi::option_novamap = g.novamap;
  uefi::option_disable_early_pci_dma = g.disable_early_pci_dma;
  uefi::efi_option_flag = g.flag;
}

// The unary plus promotes each uint8_t to int; without it the stream would print the values as raw
// characters in a failure message.
std::ostream& operator<<(std::ostream& out, const option_globals& g) {
  return out << "{limit " << g.limit << " nokaslr " << +g.nokaslr << " noinitrd " << +g.noinitrd
             << " nochunk " << +g.nochunk << " novamap " << +g.novamap << " pci_dma "
             << +g.disable_early_pci_dma << " flag " << +g.flag << "}";
}

class command_line : public fake_firmware_test {
 protected:
  // Some tests also call this directly, once per table row, to begin again from the start values
  // inside one test body.
  void SetUp() override {
    fake_firmware_test::SetUp();
    write_globals(start);
    efifb_requests.clear();
  }

  // The line made from exactly these units (no terminator after them unless they hold one),
  // with LoadOptionsSize = size_bytes, or twice the count.
  std::string load(const std::u16string& units, std::optional<uint32_t> size_bytes = {}) {
    options_.assign(units.begin(), units.end());
    options_.push_back(u'#');  // beyond LoadOptionsSize: must never reach the line
    image_ = EFI_LOADED_IMAGE_PROTOCOL{};
    // The image only points into options_, a member, so the units stay valid after this returns
    // and a test can compare their address with the measured one.
    image_.LoadOptions = options_.data();
    // The size is in bytes, two per unit. An explicit size lets a test claim an odd length or zero
    // whatever the units hold.
    image_.LoadOptionsSize = size_bytes ? *size_bytes : 2 * static_cast<uint32_t>(units.size());
    return load_image();
  }

  std::string load_image() {
    // A marker no expected size equals, so a size that was not written shows up.
    size_ = 0xdead;
    char* line = uefi::load_options_to_command_line(&image_, &size_);
    // Building a std::string from null is undefined, and this text keeps "no line" distinct from
    // an empty line.
    if (line == nullptr) {
      return "<null>";
    }
    return line;
  }

  std::vector<char16_t> options_;
  EFI_LOADED_IMAGE_PROTOCOL image_;
  uint32_t size_ = 0;
};

std::string too_long_message(uint32_t bytes) {
  return "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(bytes) +
         " bytes\r\n";
}

TEST_F(command_line, load_options_become_the_line) {
  EXPECT_EQ(load(u"quiet nokaslr"), "quiet nokaslr");
  // Thirteen characters and the terminator: the reported size includes the NUL.
  EXPECT_EQ(size_, 14u);
  EXPECT_TRUE(fake::console_calls().empty());
  const std::vector<fake::pool_allocation> pool = fake::caller_pool();
  ASSERT_EQ(pool.size(), 1u) << "the line stays allocated";
  EXPECT_EQ(pool[0].type, EfiLoaderData);
  EXPECT_EQ(pool[0].size, 14u);
}

TEST_F(command_line, where_the_options_end) {
  struct row {
    const char* what;
    std::u16string units;
    std::optional<uint32_t> size_bytes;
    std::string line;
  };
  // The first row gives its length, as the constructor would otherwise stop at the embedded NUL.
  // The pair d83d de00 is U+1F600, four bytes in UTF-8. A high surrogate in last place is dropped,
  // while other unpaired surrogates become U+FFFD (ef bf bd). Those literals are split before "b"
  // because b is a hex digit and would be taken into the escape.
  const std::vector<row> rows = {
      {"at the NUL", std::u16string(u"ab\0cd", 5), {}, "ab"},
      {"at a line feed", u"first\nsecond", {}, "first"},
      {"carriage return kept", u"a\rb", {}, "a\rb"},
      {"no NUL: at the size", u"abc", {}, "abc"},
      {"odd size: whole units only", u"abcd", 7, "abc"},
      {"size 0", u"abc", 0, ""},
      {"two-byte", u"\u00e9", {}, "\xc3\xa9"},
      {"three-byte", u"\u20ac", {}, "\xe2\x82\xac"},
      {"surrogate pair", {0xd83d, 0xde00}, {}, "\xf0\x9f\x98\x80"},
      {"high surrogate last", {'a', 0xd83d}, {}, "a"},
      {"lone low surrogate",
       {'a', 0xdc00, 'b'},
       {},
       "a\xef\xbf\xbd"
       "b"},
      {"high surrogate then letter",
       {0xd800, 'b'},
       {},
       "\xef\xbf\xbd"
       "b"},
  };
  for (const row& r : rows) {
    SetUp();
    const std::string line = load(r.units, r.size_bytes);
    EXPECT_EQ(line, r.line) << r.what;
    EXPECT_EQ(size_, r.line.size() + 1) << r.what;
    EXPECT_TRUE(fake::console_calls().empty()) << r.what;
  }
}

// A null pointer wins over the size: even with 16 bytes claimed the result is an allocated line
// holding just the NUL, hence size 1.
TEST_F(command_line, null_options_give_the_empty_line_unmeasured) {
  for (uint32_t size : {0u, 16u}) {
    SetUp();
    fake::install_tcg2();
    image_ = EFI_LOADED_IMAGE_PROTOCOL{};
    image_.LoadOptionsSize = size;
    EXPECT_EQ(load_image(), "");
    EXPECT_EQ(size_, 1u);
    EXPECT_TRUE(fake::tcg2_events().empty()) << "nothing to hash at a null address, size " << size;
  }
}

TEST_F(command_line, the_raw_options_are_measured_first) {
  fake::install_tcg2();
  load(u"x\nroot=/dev/sda");
  ASSERT_EQ(fake::tcg2_events().size(), 1u);
  const fake::measured_event& m = fake::tcg2_events()[0];
  EXPECT_EQ(m.data_address, reinterpret_cast<uintptr_t>(options_.data()));
  // All 15 units are hashed, 30 bytes, although the line itself ends at the line feed after "x".
  EXPECT_EQ(m.data_length, 30u);
  EXPECT_EQ(m.event.size(), 52u) << "the load-options event";

  SetUp();
  fake::install_tcg2();
  load(u"abc", 0);
  EXPECT_TRUE(fake::tcg2_events().empty()) << "size 0 is not measured";
}

// Words of four letters and a space: a cut point every five bytes.
std::u16string words(size_t bytes) {
  std::u16string text;
  while (text.size() < bytes) {
    text += text.size() % 5 == 4 ? u' ' : u'w';
  }
  return text;
}

TEST_F(command_line, a_line_of_1024_bytes_is_cut_at_the_last_white_space_outside_quotes) {
  // 1023 bytes and the NUL make 1024, the largest line that is kept whole.
  const std::u16string exact = words(1023);
  EXPECT_EQ(load(exact), std::string(exact.begin(), exact.end()));
  EXPECT_TRUE(fake::console_calls().empty());

  struct row {
    const char* what;
    std::u16string units;
    uint32_t kept;
  };
  // Kept is the offset of the cut point, so the white space itself goes too. In words(1024) spaces
  // stand at 4, 9, ... 1019, which leaves 1019 bytes. With no cut point, nothing is left. In the
  // quote in mid-word row the space at 6 is inside quotes, so the cut falls back to 2. The last
  // two rows exceed the limit only in UTF-8: 3 + 600 * 2 = 1203 bytes and 2 + 400 * 3 = 1202.
  const std::vector<row> rows = {
      {"1024 bytes", words(1024), 1019},
      {"far longer", words(3000), 1019},
      {"one unbroken word", std::u16string(1024, u'x'), 0},
      {"white space inside quotes", u"a b \"" + std::u16string(1100, u' '), 3},
      {"a quote in mid-word", u"ab c\"d e" + std::u16string(1100, u'f'), 2},
      {"a tab cuts like a space", u"ab\tc" + std::u16string(1100, u'd'), 2},
      {"hard space is no cut point", u"a b" + std::u16string(600, 0xa0), 1},
      {"three-byte characters", u"a " + std::u16string(400, 0x20ac), 1},
  };
  for (const row& r : rows) {
    SetUp();
    const std::string line = load(r.units);
    // Copying units straight to char works because each kept prefix is plain ASCII.
    EXPECT_EQ(line, std::string(r.units.begin(), r.units.begin() + r.kept)) << r.what;
    EXPECT_EQ(size_, r.kept + 1) << r.what;
    EXPECT_EQ(fake::console_text(), too_long_message(r.kept)) << r.what;
  }
}

TEST_F(command_line, a_pool_failure_gives_no_line) {
  fake::fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(load(u"quiet"), "<null>");
  EXPECT_TRUE(fake::console_calls().empty());
}

struct options_case {
  const char* line;
  option_globals expected;
};

TEST_F(command_line, options_and_their_globals) {
  // The last writer of the limit wins, as "quiet" and "efi=debug" show. Each "efi=" clears the
  // flag, even with an empty or unknown value, and also resets nochunk: "efi=nochunk efi=debug"
  // ends with nochunk 0, whereas novamap survives a later "efi=". Within one value
  // no_disable_early_pci_dma wins in either order; across two, the later one decides. A bare "--"
  // ends parsing, but "--=1" does not. Byte 0xa0 counts as white space, so "\xc3\xa0quiet" still
  // yields "quiet" unless quoted.
  const std::vector<options_case> rows = {
      {"", start},
      {"root=/dev/sda console=ttyAMA0", start},
      {"nokaslr", {7, 1, 0, 0, 0, 0, 1}},
      {"nokaslr=0", {7, 1, 0, 0, 0, 0, 1}},
      {"quiet", {4, 0, 0, 0, 0, 0, 1}},
      {"quiet=1", {4, 0, 0, 0, 0, 0, 1}},
      {"Quiet", start},
      {"noinitrd", {7, 0, 1, 0, 0, 0, 1}},
      {"efi", start},
      {"efi=", {7, 0, 0, 0, 0, 0, 0}},
      {"efi=nochunk", {7, 0, 0, 1, 0, 0, 0}},
      {"efi=novamap", {7, 0, 0, 0, 1, 0, 0}},
      {"efi=debug", {10, 0, 0, 0, 0, 0, 0}},
      {"efi=disable_early_pci_dma", {7, 0, 0, 0, 0, 1, 0}},
      {"efi=nochunkx,Debug", {7, 0, 0, 0, 0, 0, 0}},
      {"efi=novamap efi=nochunk", {7, 0, 0, 1, 1, 0, 0}},
      {"efi=nochunk efi=debug", {10, 0, 0, 0, 0, 0, 0}},
      {"quiet efi=debug", {10, 0, 0, 0, 0, 0, 0}},
      {"efi=debug quiet", {4, 0, 0, 0, 0, 0, 0}},
      {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {7, 0, 0, 0, 0, 0, 0}},
      {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {7, 0, 0, 0, 0, 0, 0}},
      {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", {7, 0, 0, 0, 0, 0, 0}},
      {"efi=no_disable_early_pci_dma efi=disable_early_pci_dma", {7, 0, 0, 0, 0, 1, 0}},
      {"efi=debug,nochunk,novamap", {10, 0, 0, 1, 1, 0, 0}},
      {"-- quiet", start},
      {"noinitrd -- quiet", {7, 0, 1, 0, 0, 0, 1}},
      {"--=1 quiet", {4, 0, 0, 0, 0, 0, 1}},
      {"  \t quiet \n ", {4, 0, 0, 0, 0, 0, 1}},
      {"\"quiet\"", {4, 0, 0, 0, 0, 0, 1}},
      {"x=\"quiet noinitrd\" nokaslr", {7, 1, 0, 0, 0, 0, 1}},
      {"efi=\"debug,nochunk\"", {10, 0, 0, 1, 0, 0, 0}},
      {"\"efi=debug\"", {10, 0, 0, 0, 0, 0, 0}},
      {"\xc3\xa0quiet", {4, 0, 0, 0, 0, 0, 1}},
      {"\"\xc3\xa0quiet\"", start},
  };
  for (const options_case& r : rows) {
    fake::reset();
    write_globals(start);
    // The parser gets this copy, so comparing it with the row afterwards shows whether it wrote
    // into its input.
    const std::string text = r.line;
    EXPECT_EQ(uefi::apply_command_line_options(text.c_str()), EFI_SUCCESS) << r.line;
    EXPECT_EQ(read_globals(), r.expected) << r.line;
    EXPECT_EQ(text, r.line) << "the text given is not changed";
    EXPECT_TRUE(fake::caller_pool().empty()) << "the working copy is freed";
    EXPECT_TRUE(fake::console_calls().empty()) << r.line;
  }
}

TEST_F(command_line, video_values_for_the_graphics_request) {
  struct row {
    const char* line;
    std::vector<std::string> requests;
  };
  // The colon decides: "video=efifb:" makes a request with empty text, "video=efifb" makes none.
  // Repeated options give one request each, in order.
  const std::vector<row> rows = {
      {"video=efifb:1024x768", {"1024x768"}},
      {"video=efifb:", {""}},
      {"video=efifb:auto video=efifb:list", {"auto", "list"}},
      {"video=\"efifb:mode 2\"", {"mode 2"}},
      {"video", {}},
      {"video=vesa", {}},
      {"video=efifb", {}},
      {"Video=efifb:1", {}},
  };
  for (const row& r : rows) {
    efifb_requests.clear();
    EXPECT_EQ(uefi::apply_command_line_options(r.line), EFI_SUCCESS);
    EXPECT_EQ(efifb_requests, r.requests) << r.line;
  }
}

TEST_F(command_line, only_the_first_1023_bytes_are_parsed) {
  // 1017 letters and " quiet" are exactly 1023 bytes, so the option is still whole; one more
  // letter pushes its final "t" out.
  EXPECT_EQ(uefi::apply_command_line_options((std::string(1017, 'a') + " quiet").c_str()),
            EFI_SUCCESS);
  EXPECT_EQ(uefi::message_level_limit, 4);
  // The first call left the limit at 4, which would hide whether the second one changed it.
  write_globals(start);
  EXPECT_EQ(uefi::apply_command_line_options((std::string(1018, 'a') + " quiet").c_str()),
            EFI_SUCCESS);
  EXPECT_EQ(uefi::message_level_limit, 7) << "cut to \"quie\"";
}

TEST_F(command_line, null_text_and_pool_failure_change_nothing) {
  EXPECT_EQ(uefi::apply_command_line_options(nullptr), EFI_SUCCESS);
  // Null text returns before any allocation, so the failure set next hits the parser's first
  // request for its working copy.
  EXPECT_EQ(fake::call_count("AllocatePool"), 0u);
  fake::fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(uefi::apply_command_line_options("quiet efi=debug,novamap noinitrd"),
            EFI_OUT_OF_RESOURCES);
  // The copy is made before any option is applied, so a failure cannot leave half of them in
  // force.
  EXPECT_EQ(read_globals(), start);
  EXPECT_EQ(fake::call_count("FreePool"), 0u);
}

TEST_F(command_line, split_next_argument_cuts_key_and_value) {
  struct row {
    const char* text;
    const char* key;
    const char* value;  // null: none
    size_t next;        // offset of the result
  };
  // The result points past the white space after the argument, or at the terminator: "a \t b"
  // gives 4, "word" also 4. An equals sign in first place belongs to the key, and later ones to
  // the value. Quotes are removed only around a whole argument or value; an opening quote goes
  // even if unclosed, while a stray closing one stays, as in b".
  const std::vector<row> rows = {
      {"a=b c", "a", "b", 4},
      {"word", "word", nullptr, 4},
      {"a \t b", "a", nullptr, 4},
      {"a=b=c", "a", "b=c", 5},
      {"=x", "=x", nullptr, 2},
      {"a=", "a", "", 2},
      {"key=\"a b\" next", "key", "a b", 10},
      {"\"key=a b\" next", "key", "a b", 10},
      {"\"a b\"", "a b", nullptr, 5},
      {"a\"b c\"d e", "a\"b c\"d", nullptr, 8},
      {"a=b\"", "a", "b\"", 4},
      {"a=\"b", "a", "b", 4},
      {"\"=x\"", "=x", nullptr, 4},
      {"\xc3\xa0x", "\xc3", nullptr, 2},
  };
  for (const row& r : rows) {
    // The text is cut in place with NULs, so it needs a writable copy, terminator included.
    std::vector<char> text(r.text, r.text + strlen(r.text) + 1);
    char* key = nullptr;
    // A non-null marker, so that an argument without a value must actively store null.
    char* value = reinterpret_cast<char*>(1);
    char* next = uefi::split_next_argument(text.data(), &key, &value);
    EXPECT_STREQ(key, r.key) << r.text;
    if (r.value == nullptr) {
      EXPECT_EQ(value, nullptr) << r.text;
    } else {
      EXPECT_STREQ(value, r.value) << r.text;
    }
    EXPECT_EQ(next - text.data(), static_cast<ptrdiff_t>(r.next)) << r.text;
  }
}

TEST_F(command_line, the_efi_option_flag) {
  uefi::efi_option_flag = 1;
  EXPECT_EQ(uefi::is_efi_option_flag_clear(), 0);
  // An unknown value is enough to clear the flag; the query is inverted and returns 1 once it is
  // 0.
  EXPECT_EQ(uefi::apply_command_line_options("efi=anything"), EFI_SUCCESS);
  EXPECT_EQ(uefi::is_efi_option_flag_clear(), 1);
}

}  // namespace
