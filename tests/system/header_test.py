#!/usr/bin/env python3
"""header_test.py --image IMG --kernel KERNEL --extra FILE: the image as a boot loader sees it.

QEMU ignores the header, so this reads the file: the words a boot loader checks, the boot info
table it finds through them, and the payload the table points at, which must unpack (with
the host's liblzma) to exactly KERNEL. Exit status 0 passed, 1 failed, 77 skipped (no image).
"""
import argparse
import lzma
import os
import sys

from image_file import (CODE_START, ENDIAN_MARKER, HEADER_MAGIC, INFO_TABLE_TAG, TABLE_MARKER,
                        XZ_FOOTER_MAGIC, LAYOUT, branch_target, read_boot_image)

SKIP = 77


def header_faults(image, kernel, extra_size):
    faults = []

    def expect(what, got, want):
        if got != want:
            form = (lambda v: f"{v:#x}") if isinstance(got, int) else repr
            faults.append(f"{what}: got {form(got)}, want {form(want)}")

    expect("DOS signature", image.data[:2], b"MZ")
    expect("branch at 0x20 to", branch_target(image.word(0x20), 0x20) or 0, CODE_START)
    expect("magic at 0x24", image.word(0x24), HEADER_MAGIC)
    expect("start address at 0x28", image.word(0x28), 0)
    expect("end address at 0x2c (the file size)", image.word(0x2C), len(image.data))
    expect("endian marker at 0x30", image.word(0x30), ENDIAN_MARKER)
    expect("table marker at 0x34", image.word(0x34), TABLE_MARKER)
    if len(image.info_table) != 7:
        faults.append(f"info table offset {image.word(0x38):#x} lies outside the file")
        return faults
    for index, (name, want) in enumerate((("entry words", 6), ("tag", INFO_TABLE_TAG))):
        expect(f"info table {name}", image.info_table[index], want)
    expect("info table kernel extra size", image.kernel_extra_size, extra_size)
    expect("info table kernel RAM offset", image.info_table[4], LAYOUT["KERNEL_RAM_OFFSET"])
    expect("info table arena size", image.info_table[5], LAYOUT["ARENA_SIZE"])
    expect("info table terminator", image.info_table[6], 0)

    size_word = image.size_word_offset
    if not CODE_START < size_word <= len(image.data) - 4 or image.stream_start < 0:
        faults.append(f"size word at {size_word:#x}, stream at {image.stream_start:#x}: out of the file")
        return faults
    expect("decompressed size word", image.kernel_size, len(kernel))
    expect("bytes before the size word (end of the .xz stream)",
           image.data[size_word - 2:size_word], XZ_FOOTER_MAGIC)
    try:
        unpacked = lzma.decompress(image.data[image.stream_start:size_word], format=lzma.FORMAT_XZ)
    except lzma.LZMAError as e:
        faults.append(f"payload does not unpack: {e}")
    else:
        if unpacked != kernel:
            faults.append(f"payload unpacks to {len(unpacked)} bytes that are not the kernel")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--image", required=True)
    parser.add_argument("--kernel", required=True, help="the raw kernel the image carries")
    parser.add_argument("--extra", required=True, help="text file with the kernel's extra size")
    args = parser.parse_args()
    if not os.path.isfile(args.image):
        print(f"skipped: no image at {args.image} (build the image first)")
        return SKIP
    with open(args.kernel, "rb") as f:
        kernel = f.read()
    with open(args.extra) as f:
        extra_size = int(f.read().strip(), 0)
    faults = header_faults(read_boot_image(args.image), kernel, extra_size)
    for fault in faults:
        print(f"FAILED: {fault}")
    print("image header: " + ("passed" if not faults else f"{len(faults)} faults"))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
