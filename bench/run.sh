#!/usr/bin/env bash
# bench/run.sh [--runs N] [--no-boot]: the decoder's host benchmark against liblzma, its ARM
# benchmark (guest instructions per output byte under qemu-arm against liblzma and 7-Zip) and the
# boot cost of the sample image under QEMU, each as a short table. Builds what it needs in
# build/host and build/arm (configure them first: tools/build.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
runs=15
boot=1
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --no-boot) boot=0; shift ;;
    *) echo "usage: bench/run.sh [--runs N] [--no-boot]" >&2; exit 2 ;;
  esac
done

host=$top/build/host
arm=$top/build/arm
kernels=$arm/tests/kernel
ninja -C "$host" xz_bench insn_count_plugin >/dev/null
ninja -C "$arm" ovrel_test_image xz_arm_bench >/dev/null

payloads=$host/bench/payloads
kernel=$kernels/test_kernel_padded.bin
if [ ! -f "$payloads/arm-code.xz" ] || [ "$kernel" -nt "$payloads/arm-code.xz" ]; then
  python3 "$top/bench/make_payloads.py" "$payloads" --code "$kernel"
fi

echo "== host: our decoder against liblzma (both -O2, $(uname -m))"
"$host/bench/xz_bench" --runs "$runs" arm-code="$payloads/arm-code.xz" \
  text="$payloads/text.xz" random="$payloads/random.xz"

echo
echo "== ARM: our decoder against liblzma and 7-Zip, counted under qemu-arm"
python3 "$top/bench/arm_bench.py" --harness "$arm/bench/xz_arm_bench" \
  --plugin "$host/bench/libinsn_count_plugin.so" --7zz "$top/build/deps/7zip-armel/usr/bin/7zz" \
  arm-code="$payloads/arm-code.xz" text="$payloads/text.xz" random="$payloads/random.xz"

if [ "$boot" -eq 1 ]; then
  echo
  echo "== ARM: instructions from reset to kernel entry"
  python3 "$top/bench/boot_cost.py" --image "$arm/image/ovrel-test.img" \
    --symbols "$arm/image/ovrel-test/image.elf" --kernel "$kernel" \
    --small-kernel "$kernels/test_kernel.bin" --build "$arm" --work "$arm/bench/boot_cost"
fi
