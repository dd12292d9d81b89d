#!/usr/bin/env python3
"""finish_kernel.py: turns the linked test kernel into the two binaries the tests boot.

From the objects it refuses any relocation that is not relative to the program counter (a branch
or a PC-relative data word): the kernel must run at any address. From the raw binary it writes NAME.bin (the kernel alone) and
NAME_padded.bin (the kernel followed by the given ARM files, so that decompression is real work
and the image has to move), each with its `image_size` word patched to its own length, and
beside each a NAME.extra text file holding the kernel's `extra_size` for the image builder.
"""
import argparse
import os
import struct
import subprocess
import sys

KERNEL_MAGIC = 0x4B54564F
MAGIC_OFFSET = 0x04
IMAGE_SIZE_OFFSET = 0x08
EXTRA_SIZE_OFFSET = 0x0C
PC_RELATIVE_RELOCATIONS = {"R_ARM_CALL", "R_ARM_JUMP24", "R_ARM_PC24", "R_ARM_REL32"}


def absolute_relocations(readelf, obj):
    listing = subprocess.run([readelf, "-rW", obj], check=True, capture_output=True, text=True).stdout
    faults = []
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) >= 3 and fields[2].startswith("R_ARM_") and fields[2] not in PC_RELATIVE_RELOCATIONS:
            faults.append(line.strip())
    return faults


def align4(data):
    return data + bytes(-len(data) % 4)


def with_size(data):
    image = bytearray(align4(data))
    struct.pack_into("<I", image, IMAGE_SIZE_OFFSET, len(image))
    return bytes(image)


def write(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--object", required=True, nargs="+",
                        help="the kernel's objects, checked for relocations")
    parser.add_argument("--raw", required=True, help="the linked kernel as a raw binary")
    parser.add_argument("--readelf", default="arm-linux-gnueabi-readelf")
    parser.add_argument("--out-dir", required=True)
    parser.add_argument("--name", default="test_kernel")
    parser.add_argument("--pad", nargs="*", default=[], help="files appended to the padded kernel")
    args = parser.parse_args()

    faults = [fault for obj in args.object for fault in absolute_relocations(args.readelf, obj)]
    if faults:
        print("finish_kernel: the kernel is not position independent:\n  " + "\n  ".join(faults),
              file=sys.stderr)
        return 1
    with open(args.raw, "rb") as f:
        raw = f.read()
    magic, = struct.unpack_from("<I", raw, MAGIC_OFFSET)
    if magic != KERNEL_MAGIC:
        print(f"finish_kernel: {args.raw} has no kernel header (magic {magic:#x})", file=sys.stderr)
        return 1
    extra_size, = struct.unpack_from("<I", raw, EXTRA_SIZE_OFFSET)

    padded = align4(raw)
    for path in args.pad:
        with open(path, "rb") as f:
            padded = align4(padded + f.read())
    for name, image in ((args.name, with_size(raw)), (args.name + "_padded", with_size(padded))):
        write(os.path.join(args.out_dir, name + ".bin"), image)
        write(os.path.join(args.out_dir, name + ".extra"), f"{extra_size}\n".encode())
    return 0


if __name__ == "__main__":
    sys.exit(main())
