#!/usr/bin/env bash
# The main job: sets up the machine, builds the boot image around the sample test kernel and boots
# it under QEMU (virt, Cortex-A15), printing what the kernel was handed. Extra arguments go to
# tools/qemu_boot.py (for example --hyp, --load-addr ADDR, --machine, --cpu).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/tools/setup.sh"
bash "$top/tools/build.sh"
exec python3 "$top/tools/qemu_boot.py" "$top/build/arm/image/ovrel-test.img" \
  --kernel "$top/build/arm/tests/kernel/test_kernel_padded.bin" "$@"
