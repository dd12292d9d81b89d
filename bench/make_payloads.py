#!/usr/bin/env python3
"""make_payloads.py OUT_DIR --code FILE [--smoke]: the benchmark's .xz payloads.

  arm-code.xz   FILE (the padded test kernel: real ARM code), as mkimage compresses a kernel
  text.xz       the numbers 1 to 300000, one a line
  random.xz     4 MiB that do not compress (stored chunks)

All three use mkimage's xz options, so they exercise the decoder as the image does. --smoke
makes small ones (the first MiB of FILE, fewer lines, 256 KiB of noise) for the quick check,
and one more, periodic.xz: runs that repeat with every period from 1 to 16 bytes, whose long
matches reach back less than their own length.
"""
import argparse
import importlib.machinery
import importlib.util
import os
import random
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def mkimage_xz_options():
    path = os.path.join(TOP, "tools", "mkimage")
    loader = importlib.machinery.SourceFileLoader("mkimage", path)
    spec = importlib.util.spec_from_loader("mkimage", loader)
    module = importlib.util.module_from_spec(spec)
    sys.path.insert(0, os.path.dirname(path))
    loader.exec_module(module)
    return module.XZ_OPTIONS


def compress(data, options, path):
    result = subprocess.run(["xz", *options, "--stdout", "-"], input=data, capture_output=True,
                            check=True)
    with open(path, "wb") as f:
        f.write(result.stdout)


def periodic_runs():
    rng = random.Random(2)
    out = bytearray()
    for period in range(1, 17):
        for length in (5, 17, 100, 1000, 4099):
            pattern = rng.randbytes(period)
            out += rng.randbytes(rng.randrange(1, 9))
            out += (pattern * (length // period + 1))[:length]
    return bytes(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir")
    parser.add_argument("--code", required=True, help="file of machine code")
    parser.add_argument("--smoke", action="store_true", help="small payloads for the quick check")
    args = parser.parse_args()

    with open(args.code, "rb") as f:
        code = f.read()
    lines = 300000
    noise = 4 << 20
    if args.smoke:
        code = code[:1 << 20]
        lines = 20000
        noise = 256 << 10
    text = "".join(f"{i}\n" for i in range(1, lines + 1)).encode()
    noise_bytes = random.Random(1).randbytes(noise)

    payloads = [("arm-code", code), ("text", text), ("random", noise_bytes)]
    if args.smoke:
        payloads.append(("periodic", periodic_runs()))
    options = mkimage_xz_options()
    os.makedirs(args.out_dir, exist_ok=True)
    for name, data in payloads:
        compress(data, options, os.path.join(args.out_dir, name + ".xz"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
