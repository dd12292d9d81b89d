#!/usr/bin/env python3
"""arm_bench.py --harness EXE --plugin SO --7zz EXE NAME=FILE.xz...: decoders' instruction counts.

Runs each payload once through our decoder and liblzma's (the armel harness xz_arm_bench) and
through 7-Zip's 7zz as a whole program, all under qemu-arm on one processor (--cpu, a Cortex-A15
by default) with the counting plugin, which gives exact guest instruction counts: one run each,
no timing. Each program's own cost is taken
off (the harness in its "none" mode, which reads and writes without decoding; 7zz on an empty
stream), every output is checked against the others byte for byte, and the table shows
instructions per output byte and the ratios (theirs / ours: above 1 means ours runs fewer).

--profile DIR also writes our decoder's block profile there and prints where its instructions
go, by routine and by hottest blocks (addresses in the harness, for arm-linux-gnueabi-objdump).
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "bench"))
import make_payloads  # noqa: E402

SYSROOT = "/usr/arm-linux-gnueabi"


def read_varint(data, at):
    value, shift = 0, 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at


def uncompressed_size(stream):
    """The decoded size from the stream's index (one stream, no padding after it)."""
    if len(stream) < 24 or stream[-2:] != b"YZ":
        raise ValueError("not a single .xz stream")
    backward = (struct.unpack_from("<I", stream, len(stream) - 8)[0] + 1) * 4
    at = len(stream) - 12 - backward
    if stream[at] != 0:
        raise ValueError("no index where the footer points")
    count, at = read_varint(stream, at + 1)
    total = 0
    for _ in range(count):
        _, at = read_varint(stream, at)
        size, at = read_varint(stream, at)
        total += size
    return total


def counted(args, command, work, stdout=None, profile=None):
    """Guest instructions of one run of command under qemu-arm, on the processor args.cpu."""
    count_file = os.path.join(work, "count.txt")
    arguments = f"{args.plugin},out={count_file}"
    if profile:
        arguments += f",profile={profile}"
    with open(stdout or os.devnull, "wb") as out:
        subprocess.run(["qemu-arm", "-L", SYSROOT, "-cpu", args.cpu, "-plugin", arguments, *command], stdout=out,
                       check=True)
    with open(count_file) as f:
        words = f.read().split()
    return int(words[1])


def harness_run(args, mode, stream_path, size, work, profile=None):
    out = os.path.join(work, f"{mode}.out")
    n = counted(args, [args.harness, mode, stream_path, out, str(size)], work,
                profile=profile)
    return n, out


def same_bytes(paths):
    with open(paths[0], "rb") as f:
        first = f.read()
    for path in paths[1:]:
        with open(path, "rb") as f:
            if f.read() != first:
                return False
    return True


def symbols_of(executable):
    out = subprocess.run(["arm-linux-gnueabi-nm", "-n", "-C", "--defined-only", executable],
                         capture_output=True, text=True, check=True).stdout
    rows = []
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in "tTwW":
            rows.append((int(parts[0], 16), parts[2]))
    return rows


def print_profile(executable, profile_path, base_blocks, output_size):
    import bisect
    symbols = symbols_of(executable)
    starts = [a for a, _ in symbols]
    by_routine = {}
    blocks = []
    with open(profile_path) as f:
        for line in f:
            address, size, runs = line.split()
            address, n = int(address, 16), int(size) * int(runs)
            i = bisect.bisect_right(starts, address) - 1
            name = symbols[i][1] if i >= 0 else "?"
            by_routine[name] = by_routine.get(name, 0) + n
            blocks.append((n, address, int(size), int(runs), name))
    print(f"  profile of ours (instructions per output byte; harness blocks included):")
    for name, n in sorted(by_routine.items(), key=lambda x: -x[1])[:12]:
        print(f"    {n / output_size:9.3f}  {name}")
    print("  hottest blocks: address, instructions, runs, per output byte")
    for n, address, size, runs, name in sorted(blocks, reverse=True)[:base_blocks]:
        print(f"    {address:08x} {size:4d} {runs:11d} {n / output_size:8.3f}  {name[:40]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--harness", required=True, help="xz_arm_bench (ARM tree)")
    parser.add_argument("--plugin", required=True, help="libinsn_count_plugin.so (host tree)")
    parser.add_argument("--7zz", dest="seven_zip_exe", required=True, help="armel 7zz")
    # Every program runs on one processor of the image's table. qemu-arm's default processor has
    # ARMv8's CRC-32 instructions, which none of those processors has and which 7zz uses when it
    # finds them: counts taken there compare its CRC-32 with hardware that never runs the image.
    parser.add_argument("--cpu", default="cortex-a15",
                        help="qemu-arm processor for every program (default cortex-a15)")
    parser.add_argument("--profile", help="folder for our decoder's block profiles")
    parser.add_argument("--blocks", type=int, default=20, help="hottest blocks shown")
    parser.add_argument("payloads", nargs="+", metavar="NAME=FILE.xz")
    args = parser.parse_args()

    if args.profile:
        os.makedirs(args.profile, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="arm-bench-") as work:
        empty = os.path.join(work, "empty.xz")
        make_payloads.compress(b"", make_payloads.mkimage_xz_options(), empty)
        seven_base = counted(args, [args.seven_zip_exe, "e", "-so", "-mmt1", empty], work,
                             stdout=os.path.join(work, "empty.out"))
        print(f"guest instructions per output byte under qemu-arm -cpu {args.cpu}, own cost taken off")
        print(f"{'payload':<10} {'output':>10} {'ours':>8} {'liblzma':>8} {'7zz':>8} "
              f"{'liblzma/ours':>13} {'7zz/ours':>9}")
        ok = True
        for item in args.payloads:
            name, _, path = item.partition("=")
            with open(path, "rb") as f:
                size = uncompressed_size(f.read())
            base, _ = harness_run(args, "none", path, size, work)
            profile = os.path.join(args.profile, f"{name}.blocks") if args.profile else None
            ours, ours_out = harness_run(args, "ours", path, size, work, profile=profile)
            os.rename(ours_out, ours_out + ".kept")
            theirs, lib_out = harness_run(args, "liblzma", path, size, work)
            seven_out = os.path.join(work, "7zz.out")
            seven = counted(args, [args.seven_zip_exe, "e", "-so", "-mmt1", path], work,
                            stdout=seven_out)
            if not same_bytes([ours_out + ".kept", lib_out, seven_out]) or \
                    os.path.getsize(seven_out) != size:
                print(f"{name}: the decoders' outputs differ", file=sys.stderr)
                ok = False
                continue
            per = [(n - b) / max(size, 1) for n, b in
                   ((ours, base), (theirs, base), (seven, seven_base))]
            print(f"{name:<10} {size:>10} {per[0]:>8.2f} {per[1]:>8.2f} {per[2]:>8.2f} "
                  f"{per[1] / per[0]:>13.3f} {per[2] / per[0]:>9.3f}")
            if profile:
                print_profile(args.harness, profile, args.blocks, size)
        print(f"(own cost: the harness's run without decoding on each payload; 7zz on an empty "
              f"stream, {seven_base} instructions)")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
