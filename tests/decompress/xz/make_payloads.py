#!/usr/bin/env python3
"""Makes the decoder tests' payloads with xz-utils: raw inputs, their .xz streams and lists.

Usage: make_payloads.py OUTDIR

OUTDIR/roundtrip.list  one case a line: NAME (NAME.raw decodes from NAME.xz)
OUTDIR/reject.list     one case a line: NAME STATUS (NAME.xz must fail with STATUS)
OUTDIR/seeds/          a few small payloads for the fuzzer
"""
import os
import random
import shutil
import subprocess
import sys

ARM_LIBRARY = "/usr/arm-linux-gnueabi/lib/libc.so.6"


def text_data(size, seed):
    rng = random.Random(seed)
    words = ["kernel", "boot", "image", "page", "table", "cache", "the", "of", "and", "memory",
             "device", "tree", "stream", "block", "index", "footer", "check", "range", "zero"]
    out = []
    length = 0
    while length < size:
        word = rng.choice(words) + rng.choice([" ", " ", " ", ", ", ".\n", "\n"])
        out.append(word)
        length += len(word)
    return "".join(out).encode()[:size]


def runs_data(size):
    out = bytearray()
    value = 0
    while len(out) < size:
        out += bytes([value]) * (1000 + 37 * value)
        value = (value + 1) % 7
    return bytes(out[:size])


def arm_code(size):
    with open(ARM_LIBRARY, "rb") as f:
        data = f.read()
    # Skip the headers into the code, which is full of branch-with-link instructions.
    start = min(0x20000, max(0, len(data) - size))
    return data[start:start + size]


def noise(rng, size):
    return bytes(rng.getrandbits(8) for _ in range(size))


def inputs():
    rng = random.Random(7)
    arm = arm_code(160 * 1024)
    # Text, noise and text again: the encoder ends stored runs with chunks that reset the state
    # (and, right after a dictionary reset, the properties too).
    resets_text = text_data(300000, 4) + noise(rng, 200000) + text_data(300000, 5)
    return {
        "resets_text_first": resets_text,
        "resets_noise_first": noise(rng, 200000) + resets_text,
        "empty": b"",
        "one": b"\x5a",
        "random": bytes(rng.getrandbits(8) for _ in range(96 * 1024)),
        "runs": runs_data(256 * 1024),
        "text": text_data(128 * 1024, 1),
        "arm": arm,
        # 4n + 3 bytes: the last three bytes of the block are not examined by the branch filter.
        "arm_odd": arm[:40003],
        "mixed": text_data(20000, 2) + bytes(rng.getrandbits(8) for _ in range(30000)) + arm[:50000],
    }


def cases():
    c = [("resets_text_first", "resets_text_first", ["-6"]),
         ("resets_noise_first", "resets_noise_first", ["-6"])]
    for preset in range(10):
        c.append((f"preset{preset}", "text", [f"-{preset}"]))
    c.append(("preset6e", "text", ["-6e"]))
    c.append(("preset9e_arm", "arm", ["-9e"]))
    for dictionary in ["4KiB", "64KiB", "1MiB", "64MiB"]:
        c.append((f"dict_{dictionary}", "mixed", [f"--lzma2=preset=6,dict={dictionary}"]))
    for lc, lp, pb in [(0, 0, 0), (4, 0, 4), (0, 4, 2), (1, 3, 1), (2, 2, 3), (3, 1, 0), (3, 0, 2),
                       (0, 0, 4), (2, 0, 0)]:
        c.append((f"lclppb_{lc}{lp}{pb}", "mixed", [f"--lzma2=preset=6,lc={lc},lp={lp},pb={pb}"]))
    c.append(("blocks_16k", "text", ["--block-size=16384"]))
    c.append(("blocks_sized", "mixed", ["-T2", "--block-size=30001"]))
    c.append(("check_none", "text", ["--check=none"]))
    c.append(("check_none_blocks", "mixed", ["--check=none", "--block-size=25000"]))
    c.append(("arm_filter", "arm", ["--arm", "--lzma2=preset=6"]))
    c.append(("arm_plain", "arm", []))
    c.append(("arm_filter_odd", "arm_odd", ["--arm", "--lzma2=preset=6"]))
    c.append(("arm_filter_blocks", "arm", ["--block-size=10001", "--arm", "--lzma2=preset=6"]))
    c.append(("arm_filter_extreme", "arm", ["--arm", "--lzma2=preset=9e,dict=1MiB"]))
    c.append(("arm_filter_dict4k", "arm_odd", ["--arm", "--lzma2=preset=6,dict=4KiB"]))
    c.append(("check_none_4k", "mixed", ["--check=none", "--block-size=30000",
                                         "--lzma2=preset=1,dict=4KiB"]))
    c.append(("arm_filter_lp2", "arm", ["--arm", "--lzma2=preset=6,lc=2,lp=2,pb=2"]))
    c.append(("empty", "empty", []))
    c.append(("empty_none", "empty", ["--check=none"]))
    c.append(("one", "one", []))
    c.append(("one_arm", "one", ["--arm", "--lzma2"]))
    c.append(("random", "random", []))
    c.append(("random_blocks", "random", ["--block-size=40000"]))
    c.append(("runs", "runs", ["-9"]))
    c.append(("runs_fast", "runs", ["-0"]))
    return c


REJECTIONS = [
    ("check_crc64", "text", ["--check=crc64"], "UNSUPPORTED"),
    ("check_sha256", "text", ["--check=sha256"], "UNSUPPORTED"),
    ("filter_x86", "text", ["--x86", "--lzma2"], "UNSUPPORTED"),
    ("filter_armthumb", "text", ["--armthumb", "--lzma2"], "UNSUPPORTED"),
    ("filter_powerpc", "text", ["--powerpc", "--lzma2"], "UNSUPPORTED"),
    ("filter_delta", "text", ["--delta=dist=4", "--lzma2"], "UNSUPPORTED"),
    ("filter_three", "text", ["--delta=dist=2", "--arm", "--lzma2"], "UNSUPPORTED"),
]


# LZMA2 control-byte classes: stored with and without a dictionary reset, then compressed
# chunks resetting nothing, the state, the state and properties, everything.
CHUNK_CLASSES = {0x01: "stored, dictionary reset", 0x02: "stored", 0x80: "no reset",
                 0xA0: "state reset", 0xC0: "state and properties reset", 0xE0: "full reset"}


def chunk_classes(stream):
    """The control-byte classes of the LZMA2 chunks in a one-block .xz stream."""
    at = 12 + (stream[12] + 1) * 4
    seen = set()
    while stream[at] != 0x00:
        control = stream[at]
        if control in (0x01, 0x02):
            seen.add(control)
            at += 3 + (stream[at + 1] << 8 | stream[at + 2]) + 1
        else:
            seen.add(control & 0xE0)
            at += 5 + (control >= 0xC0) + (stream[at + 3] << 8 | stream[at + 4]) + 1
    return seen


def check_chunk_classes(streams):
    """Fails the build when the reset payloads no longer use every class on the valid path."""
    seen = set().union(*(chunk_classes(s) for s in streams))
    missing = [name for control, name in CHUNK_CLASSES.items() if control not in seen]
    if missing:
        sys.exit(f"make_payloads: no payload has LZMA2 chunks of these kinds: {', '.join(missing)}")


def xz(args, data):
    return subprocess.run(["xz", "--format=xz", "--stdout", "--threads=1"] + args, input=data,
                          check=True, stdout=subprocess.PIPE).stdout


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    data = inputs()
    names = []
    streams = {}
    for name, source, args in cases():
        check = [] if any(a.startswith("--check") for a in args) else ["--check=crc32"]
        # -T2 overrides the single thread so that block headers carry their sizes.
        threads = ["-T2"] if "-T2" in args else []
        streams[name] = xz(check + args + threads, data[source])
        write(os.path.join(out, name + ".raw"), data[source])
        write(os.path.join(out, name + ".xz"), streams[name])
        names.append(name)
    check_chunk_classes([streams["resets_text_first"], streams["resets_noise_first"]])
    write(os.path.join(out, "roundtrip.list"), ("\n".join(names) + "\n").encode())

    rejected = []
    for name, source, args, status in REJECTIONS:
        check = [] if any(a.startswith("--check") for a in args) else ["--check=crc32"]
        write(os.path.join(out, name + ".xz"), xz(check + args, data[source][:8192]))
        rejected.append(f"{name} {status}")
    write(os.path.join(out, "reject.list"), ("\n".join(rejected) + "\n").encode())

    seeds = os.path.join(out, "seeds")
    shutil.rmtree(seeds, ignore_errors=True)
    os.makedirs(seeds)
    small = {"text": data["text"][:3000], "arm": data["arm"][:3000], "one": data["one"]}
    for name, args in [("text", []), ("text_blocks", ["--block-size=1000"]), ("arm", ["--arm", "--lzma2"]),
                       ("arm_none", ["--arm", "--lzma2", "--check=none"]), ("one", [])]:
        source = name.split("_")[0]
        check = [] if "--check=none" in args else ["--check=crc32"]
        write(os.path.join(seeds, name + ".xz"), xz(check + args, small[source]))
    write(os.path.join(out, "stamp"), b"")


if __name__ == "__main__":
    main()
