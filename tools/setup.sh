#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmark need on a fresh Debian machine.
# Safe to run again: it only installs what is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}

packages=(g++-arm-linux-gnueabi qemu-system-arm qemu-user xz-utils device-tree-compiler cmake
          googletest liblzma-dev libfdt-dev clang libclang-rt-14-dev ninja-build python3
          qemu-efi-arm swtpm swtpm-tools mtools dosfstools)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The ARM libfdt is Debian's armel build, unpacked into the build tree (its -dev package
# cannot be installed beside the host libc6, so it is only downloaded and extracted).
fdt_dir=$build/deps/libfdt-armel
if [ ! -f "$fdt_dir/usr/lib/arm-linux-gnueabi/libfdt.a" ]; then
  if ! dpkg --print-foreign-architectures | grep -qx armel; then
    dpkg --add-architecture armel
    apt-get update -q
  fi
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get download libfdt-dev:armel)
  mkdir -p "$fdt_dir"
  dpkg-deb -x "$tmp"/libfdt-dev_*_armel.deb "$fdt_dir"
  rm -rf "$tmp"
fi
echo "setup: done (libfdt for ARM in $fdt_dir)"
