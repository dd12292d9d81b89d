#!/usr/bin/env bash
# The main job: sets up the machine, builds the boot image around the sample test kernel and boots
# it under QEMU (virt, Cortex-A15), printing what the kernel was handed. Extra arguments go to
# tools/qemu_boot.py (for example --hyp, --load-addr ADDR, --machine, --cpu).
# With --uefi first, the image is started by the UEFI firmware instead, the other arguments
# being the kernel command line: the front end's messages and the kernel's report are printed
# (tools/qemu_uefi.py; its own options, such as --tpm or --device ramfb, go after a --).
# Set-up, build and boot each write their output to build/logs/{setup,build,boot}.log; the
# terminal shows one line per stage with its time, then the boot's report (on a failure: the
# stage, the end of its log and the log's path). OVREL_VERBOSE=1 shows all output as it comes.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
stage_verbose=${OVREL_VERBOSE:-0}
source "$top/tools/stages.sh"

image=$top/build/arm/image/ovrel-test.img
if [ "${1:-}" = "--uefi" ]; then
  shift
  words=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    words+=("$1")
    shift
  done
  [ "${1:-}" = "--" ] && shift
  boot=(python3 "$top/tools/qemu_uefi.py" "$image" --append "${words[*]}" "$@")
else
  boot=(python3 "$top/tools/qemu_boot.py" "$image"
        --kernel "$top/build/arm/tests/kernel/test_kernel_padded.bin" "$@")
fi

# stage NAME LOG COMMAND...: one stage; a failure ends the job with the stage's status.
stage() {
  local name=$1 log=$2
  if run_stage "$@"; then
    stage_done
  else
    stage_failed "$name" "$log"
    exit "$stage_status"
  fi
}

stage set-up setup bash "$top/tools/setup.sh"
stage build build bash "$top/tools/build.sh"
stage boot boot "${boot[@]}"
if [ "$stage_verbose" != 1 ]; then
  echo
  cat "$(stage_log boot)"
fi
