#!/usr/bin/env bash
# Configures and builds both trees: build/host (host tools and unit tests with sanitizers) and
# build/arm (the boot image, the test kernel and the unit tests run under qemu-arm).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if [ ! -f "$top/build/host/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$top/build/host" "${generator[@]}"
fi
cmake --build "$top/build/host" -j "$jobs"
if [ ! -f "$top/build/arm/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$top/build/arm" "${generator[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-gnueabi.cmake" -DOVREL_HOST_BUILD="$top/build/host"
fi
cmake --build "$top/build/arm" -j "$jobs"
