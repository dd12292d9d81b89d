// The fully equipped machine: every optional device the fake models, each added the way a test
// of its own step adds it. Models may register further parts from their own files.
#include <vector>

#include "tests/uefi/fake/fake_firmware.h"
#include "tests/uefi/fake/fake_measurement.h"

namespace fake {
namespace {

std::vector<machine_part>& parts() {
  static std::vector<machine_part> list;
  return list;
}

void add_tpm() { install_tcg2(); }
FAKE_FULL_MACHINE_PART(add_tpm);

}  // namespace

bool add_full_machine_part(machine_part part) {
  parts().push_back(part);
  return true;
}

void set_up_full_machine() {
  for (machine_part part : parts()) {
    part();
  }
}

}  // namespace fake
