// The start-up code's UEFI entry for tests: records its arguments and returns control to
// run_until_handoff instead of entering a kernel. A test that defines uefi_handoff_entry itself
// does not pull this file in.
#include <setjmp.h>
#include <stdlib.h>

#include "include/uefi_handoff.h"
#include "tests/uefi/fake/fake_firmware.h"

namespace fake {
namespace {

struct handoff_state {
  handoff_call call;
  jmp_buf* back;
};

handoff_state& state() {
  static handoff_state s;
  return s;
}

void reset_handoff() { state() = {}; }
FAKE_RESET_HOOK(reset_handoff);

}  // namespace

bool run_until_handoff(void (*body)(void*), void* context) {
  jmp_buf back;
  state().call = {};
  state().back = &back;
  if (setjmp(back) == 0) {
    body(context);
    state().back = nullptr;
    return false;
  }
  state().back = nullptr;
  return true;
}

const handoff_call& handoff() { return state().call; }

}  // namespace fake

extern "C" void uefi_handoff_entry(uint32_t kernel_address, const void* device_tree,
                                   uint32_t tree_size) {
  fake::handoff_state& s = fake::state();
  s.call = {true, kernel_address, device_tree, tree_size};
  if (s.back == nullptr) {
    ADD_FAILURE() << "uefi_handoff_entry reached outside fake::run_until_handoff";
    abort();
  }
  longjmp(*s.back, 1);
}
