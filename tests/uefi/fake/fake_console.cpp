// The console: text output recorded call by call, and scripted keys on the input.
#include <deque>

#include "tests/uefi/fake/fake_internal.h"

namespace fake {
namespace {

// Plays the firmware's console in both directions. Each OutputString call is stored as its own
// UTF-16 string, and console_text and console_has join and decode these for tests. Keys wait in a
// queue ordered by due time; ReadKeyStroke hands one out once the virtual clock has reached it,
// and the event code asks the internal key functions when WaitForKey counts as signalled. One
// static state holds all of this until reset_console rebuilds it.
struct scripted_key {
  EFI_INPUT_KEY key;
  uint64_t due;  // clock ticks
};

struct console_state {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL out;
  EFI_SIMPLE_TEXT_OUTPUT_MODE out_mode;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL in;
  std::vector<std::u16string> calls;
  std::deque<scripted_key> keys;
};

console_state& console() {
  static console_state state;
  return state;
}

EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* text) {
  // The 0 keeps this call out of the failure sweep; only a fail_call rule can make it fail.
  if (EFI_STATUS s = enter_service("ConOut.OutputString", 0)) {
    return s;
  }
  EXPECT_EQ(&console().out, self) << "OutputString with This other than ConOut";
  if (text == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  console().calls.emplace_back(text);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, EFI_INPUT_KEY* key) {
  if (EFI_STATUS s = enter_service("ConIn.ReadKeyStroke", EFI_DEVICE_ERROR)) {
    return s;
  }
  EXPECT_EQ(&console().in, self) << "ReadKeyStroke with This other than ConIn";
  if (key == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // key_due is also false for an empty queue, so front() below has an element. A key that is not
  // yet due stays queued.
  if (!internal::key_due()) {
    return EFI_NOT_READY;
  }
  *key = console().keys.front().key;
  console().keys.pop_front();
  return EFI_SUCCESS;
}

// Encodes one code point in one to four bytes: the lead byte carries the top bits, each further
// byte six more. U+FFFD becomes EF BF BD.
void append_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_high_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::vector<std::u16string> console_calls() { return console().calls; }

// Pairs join into one character; a lone surrogate shows as U+FFFD.
std::string console_text() {
  // The calls are joined before decoding, so a surrogate pair split over two OutputString calls
  // still becomes one character.
  std::u16string all;
  for (const std::u16string& call : console().calls) {
    all += call;
  }
  std::string out;
  for (size_t i = 0; i < all.size(); ++i) {
    uint32_t u = all[i];
    if (is_high_surrogate(u) && i + 1 < all.size() && is_low_surrogate(all[i + 1])) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (all[i + 1] - 0xDC00));
      ++i;
    } else if (is_high_surrogate(u) || is_low_surrogate(u)) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

// Line feeds in the argument are widened to CR LF, the form searched for in the recorded text. A
// match counts only at the start of a line, or right after an "EFI stub: " that itself starts one;
// text found in mid-line does not.
bool console_has(const std::string& lines) {
  if (lines.empty() || lines.back() != '\n') {
    ADD_FAILURE() << "console_has takes whole lines, their line feed included: \"" << lines << "\"";
    return false;
  }
  std::string wanted;
  for (char c : lines) {
    wanted += c == '\n' ? "\r\n" : std::string(1, c);
  }
  const std::string text = console_text();
  const std::string prefix = "EFI stub: ";
  auto starts_line = [&](size_t at) { return at == 0 || text[at - 1] == '\n'; };
  // The search resumes one character on, so a rejected mid-line match does not hide a later good
  // one.
  for (size_t at = text.find(wanted); at != std::string::npos; at = text.find(wanted, at + 1)) {
    if (starts_line(at) ||
        (at >= prefix.size() && text.compare(at - prefix.size(), prefix.size(), prefix) == 0 &&
         starts_line(at - prefix.size()))) {
      return true;
    }
  }
  return false;
}

// The due time is absolute on the virtual clock, which reset puts at 0. The queue stays sorted:
// with keys due at 10 and 30 ticks, one due at 20 goes between them, and keys with equal times
// keep the order in which they were scripted.
void script_key(EFI_INPUT_KEY key, uint64_t due_microseconds) {
  auto& keys = console().keys;
  // Ten clock ticks make one microsecond.
  uint64_t due = due_microseconds * 10;
  auto at = keys.end();
  while (at != keys.begin() && (at - 1)->due > due) {
    --at;
  }
  keys.insert(at, {key, due});
}

uint32_t keys_left() { return console().keys.size(); }

// Only the system table loses its input; scripted keys stay queued and still count in keys_left.
void remove_console_in() {
  system_table()->ConIn = nullptr;
  system_table()->ConsoleInHandle = nullptr;
}

void remove_console_out() {
  system_table()->ConOut = nullptr;
  system_table()->StdErr = nullptr;
  system_table()->ConsoleOutHandle = nullptr;
  system_table()->StandardErrorHandle = nullptr;
}

// Serves as an identity only: the event code compares against it and then asks key_due, not the
// event's own signal flag.
EFI_EVENT internal::key_event() { return console().in.WaitForKey; }

bool internal::key_due() {
  const auto& keys = console().keys;
  return !keys.empty() && keys.front().due <= now_ticks();
}

uint64_t internal::next_key_due_ticks() {
  const auto& keys = console().keys;
  return keys.empty() ? NEVER : keys.front().due;
}

// Must follow reset_events, which destroys all events, because WaitForKey is created afresh here.
void internal::reset_console(EFI_SYSTEM_TABLE& system) {
  console_state& c = console();
  c.calls.clear();
  c.keys.clear();
  c.out_mode = {};
  c.out_mode.MaxMode = 1;
  c.out_mode.Attribute = 0x07;
  FAKE_UNMODELLED(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, c.out, Reset);
  FAKE_UNMODELLED(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, c.out, TestString);
  FAKE_UNMODELLED(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, c.out, QueryMode);
  FAKE_UNMODELLED(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, c.out, SetMode);
  FAKE_UNMODELLED(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, c.out, SetAttribute);
  FAKE_UNMODELLED(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, c.out, ClearScreen);
  FAKE_UNMODELLED(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, c.out, SetCursorPosition);
  FAKE_UNMODELLED(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, c.out, EnableCursor);
  c.out.OutputString = output_string;
  c.out.Mode = &c.out_mode;
  FAKE_UNMODELLED(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, c.in, Reset);
  c.in.ReadKeyStroke = read_key_stroke;
  c.in.WaitForKey = internal::create_firmware_event();
  EFI_HANDLE out_handle = create_handle();
  EFI_HANDLE in_handle = create_handle();
  system.ConsoleOutHandle = out_handle;
  system.ConOut = &c.out;
  system.StandardErrorHandle = out_handle;
  // Standard error shares the output protocol and handle, so its text lands in the same call list.
  system.StdErr = &c.out;
  system.ConsoleInHandle = in_handle;
  system.ConIn = &c.in;
}

}  // namespace fake
