#!/usr/bin/env bash
# The main job: sets up the machine, builds the boot image around the sample test kernel and boots
# it under QEMU (virt, Cortex-A15), printing what the kernel was handed. Extra arguments go to
# tools/qemu_boot.py (for example --hyp, --load-addr ADDR, --machine, --cpu).
# With --uefi first, the image is started by the UEFI firmware instead, the other arguments
# being the kernel command line: the front end's messages and the kernel's report are printed
# (tools/qemu_uefi.py; its own options, such as --tpm or --device ramfb, go after a --).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/tools/setup.sh"
bash "$top/tools/build.sh"
if [ "${1:-}" = "--uefi" ]; then
  shift
  words=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    words+=("$1")
    shift
  done
  [ "${1:-}" = "--" ] && shift
  exec python3 "$top/tools/qemu_uefi.py" "$top/build/arm/image/ovrel-test.img" \
    --append "${words[*]}" "$@"
fi
exec python3 "$top/tools/qemu_boot.py" "$top/build/arm/image/ovrel-test.img" \
  --kernel "$top/build/arm/tests/kernel/test_kernel_padded.bin" "$@"
