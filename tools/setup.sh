#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmark need on a fresh Debian machine.
# Safe to run again: it only installs what is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}

packages=(g++-arm-linux-gnueabi qemu-system-arm qemu-user xz-utils device-tree-compiler cmake
          googletest liblzma-dev libfdt-dev clang clang-format libclang-rt-14-dev ninja-build python3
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

# Debian's armel builds that the image and the ARM benchmark link or run, unpacked into the
# build tree (their -dev packages cannot be installed beside the host libc6, so they are only
# downloaded and extracted): libfdt for the image, liblzma and 7-Zip as the benchmark's peers.
fetch_armel() {  # fetch_armel DIR FILE-THAT-SHOWS-IT-IS-THERE PACKAGE...
  local dir=$1 probe=$2
  shift 2
  [ -e "$dir/$probe" ] && return 0
  if ! dpkg --print-foreign-architectures | grep -qx armel; then
    dpkg --add-architecture armel
    apt-get update -q
  fi
  local tmp
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get download -q "${@/%/:armel}")
  mkdir -p "$dir"
  for deb in "$tmp"/*.deb; do
    dpkg-deb -x "$deb" "$dir"
  done
  rm -rf "$tmp"
}
fdt_dir=$build/deps/libfdt-armel
fetch_armel "$fdt_dir" usr/lib/arm-linux-gnueabi/libfdt.a libfdt-dev
fetch_armel "$build/deps/liblzma-armel" usr/lib/arm-linux-gnueabi/liblzma.a liblzma-dev
fetch_armel "$build/deps/7zip-armel" usr/bin/7zz 7zip

# The instruction-counting plugin of the ARM benchmark needs QEMU's plugin header, which no
# binary package ships: it is taken alone from the source package of the installed qemu-user,
# through a private source list that leaves the system's apt state alone.
plugin_dir=$build/deps/qemu-plugin
if [ ! -f "$plugin_dir/qemu-plugin.h" ]; then
  tmp=$(mktemp -d)
  mkdir -p "$tmp/parts" "$tmp/lists/partial"
  for list in /etc/apt/sources.list.d/*.sources; do
    [ -f "$list" ] && sed -e 's/^Types: deb$/Types: deb-src/' "$list" > "$tmp/parts/$(basename "$list")"
  done
  for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$list" ] && sed -n -e 's/^deb /deb-src /p' "$list" >> "$tmp/parts/src.list"
  done
  apt_src=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$tmp/parts"
           -o "Dir::State::Lists=$tmp/lists")
  apt-get "${apt_src[@]}" update -q
  source_version=$(dpkg-query -W -f='${source:Version}' qemu-user)
  # The installed version's own source; the archive's current one when that is gone (the
  # plugin interface is the same across a release's updates).
  (cd "$tmp" && { apt-get "${apt_src[@]}" source --download-only -q "qemu=$source_version" ||
                  apt-get "${apt_src[@]}" source --download-only -q qemu; })
  tar -xJf "$tmp"/qemu_*.orig.tar.xz -C "$tmp" --wildcards '*/include/qemu/qemu-plugin.h'
  mkdir -p "$plugin_dir"
  cp "$tmp"/qemu-*/include/qemu/qemu-plugin.h "$plugin_dir/"
  rm -rf "$tmp"
fi
echo "setup: done (libfdt for ARM in $fdt_dir)"
