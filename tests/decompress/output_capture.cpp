/*
 * Appends emitted bytes to the active capture and, once the text ends in halt_tail, jumps back
 * into capture_output; with no active capture, bytes are dropped.
 */
#include "tests/decompress/output_capture.h"

#include <cstdint>

#include "decompress/output_hook.h"

output_capture* active_capture = nullptr;

namespace {
const std::string halt_tail = "\n\n -- System halted";
}

extern "C" void emit_char(uint8_t byte) {
  if (active_capture == nullptr) {
    return;
  }
  active_capture->text.push_back(static_cast<char>(byte));
  const std::string& t = active_capture->text;
  if (t.size() >= halt_tail.size() &&
      t.compare(t.size() - halt_tail.size(), halt_tail.size(), halt_tail) == 0) {
    std::longjmp(active_capture->on_halt, 1);
  }
}
