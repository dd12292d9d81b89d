#!/usr/bin/env python3
"""pad_kernel.py KERNEL OUT SIZE [--extra BYTES]: the finished test kernel grown with zeros to
SIZE bytes, its `image_size` patched to SIZE, written to OUT, with OUT's `.extra` beside it.

A kernel of any size that costs almost nothing to compress, for boots that need a large one.
The `.extra` file holds BYTES (the zero-initialised size that the image builder records), which
must hold the kernel's own scratch memory; without --extra it is the kernel's own `extra_size`.
"""
import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from finish_kernel import EXTRA_SIZE_OFFSET, KERNEL_MAGIC, MAGIC_OFFSET, with_size, write  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("kernel", help="the finished test kernel (test_kernel.bin)")
    parser.add_argument("out")
    parser.add_argument("size", type=lambda text: int(text, 0))
    parser.add_argument("--extra", type=lambda text: int(text, 0))
    args = parser.parse_args()
    with open(args.kernel, "rb") as f:
        kernel = f.read()
    magic, = struct.unpack_from("<I", kernel, MAGIC_OFFSET)
    own_extra, = struct.unpack_from("<I", kernel, EXTRA_SIZE_OFFSET)
    extra = own_extra if args.extra is None else args.extra
    if magic != KERNEL_MAGIC:
        sys.exit(f"pad_kernel: {args.kernel} has no kernel header (magic {magic:#x})")
    if args.size % 4 or args.size < len(kernel):
        sys.exit(f"pad_kernel: {args.size:#x} bytes is not a multiple of 4 at least the kernel's "
                 f"{len(kernel):#x}")
    if extra < own_extra:
        sys.exit(f"pad_kernel: extra size {extra} is less than the kernel's own {own_extra}")
    padded = with_size(kernel + bytes(args.size - len(kernel)))
    write(args.out, padded)
    write(os.path.splitext(args.out)[0] + ".extra", f"{extra}\n".encode())
    return 0


if __name__ == "__main__":
    sys.exit(main())
