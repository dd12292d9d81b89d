// A capturing emit_char for tests of the decompression path. The halt routine never returns:
// once the capture has seen its closing text, it jumps back to the test that armed it.
#pragma once

#include <csetjmp>
#include <string>

struct output_capture {
  std::string text;
  bool halted = false;
  std::jmp_buf on_halt;
};

// The capture that emit_char appends to; tests set it up and reset it.
extern output_capture* active_capture;

// Runs `body` with a fresh capture; returns the capture. `body` may end in the halt routine.
template <typename Body>
output_capture capture_output(Body body) {
  output_capture capture;
  active_capture = &capture;
  if (setjmp(capture.on_halt) == 0) {
    body();
  } else {
    capture.halted = true;
  }
  active_capture = nullptr;
  return capture;
}
