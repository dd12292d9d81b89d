#!/usr/bin/env python3
"""mkimage_test.py --build ARM_TREE --kernel RAW: the image builder's refusals and its link check.

Every refusal must say what is wrong, exit non-zero and leave nothing at OUT (an OUT that was
there before stays as it was). The link check must refuse an absolute address that the start-up
fix-up does not cover, and pass one that it does.
"""
import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
MKIMAGE = os.path.join(TOP, "tools", "mkimage")
sys.path.insert(0, os.path.join(TOP, "tools"))
import image_relocs  # noqa: E402


def mkimage(*args, build):
    return subprocess.run([sys.executable, MKIMAGE, *args, "--build", build], capture_output=True, text=True)


def conf_with(build, work, **changes):
    """A copy of the ARM tree's mkimage configuration with some entries replaced."""
    with open(os.path.join(build, "mkimage.conf")) as f:
        lines = [line.rstrip("\n") for line in f if line.strip()]
    entries = dict(line.split("=", 1) for line in lines)
    entries.update(changes)
    fake = os.path.join(work, "fake-build")
    os.makedirs(fake, exist_ok=True)
    with open(os.path.join(fake, "mkimage.conf"), "w") as f:
        f.write("".join(f"{k}={v}\n" for k, v in entries.items()))
    return fake


def refusal_cases(build, kernel, work):
    empty = os.path.join(work, "empty.bin")
    open(empty, "wb").close()
    lying_decoder = os.path.join(work, "lying-xzdec")
    with open(lying_decoder, "w") as f:
        f.write("#!/bin/sh\nprintf 'not the kernel' > \"$2\"\n")
    os.chmod(lying_decoder, 0o755)
    return [
        ("missing kernel", [os.path.join(work, "nope.bin")], build, "cannot read kernel"),
        ("kernel is a directory", [work], build, "cannot read kernel"),
        ("empty kernel", [empty], build, "is empty"),
        ("extra size not a number", [kernel, "--extra-size", "lots"], build, "not a number"),
        ("extra size out of range", [kernel, "--extra-size", str(1 << 32)], build, "out of range"),
        ("unknown option", [kernel, "--frobnicate"], build, "unrecognized arguments"),
        ("payload fails the decoder", [kernel], conf_with(build, work, xzdec="/bin/false"), "does not decode"),
        ("payload decodes to other bytes", [kernel], conf_with(build, work, xzdec=lying_decoder),
         "does not decode to the kernel"),
        ("no image build", [kernel], os.path.join(work, "no-build"), "no image build"),
    ]


def check_refusals(build, kernel, work):
    faults = []
    for name, args, tree, message in refusal_cases(build, kernel, work):
        for existing in (None, b"an older image"):
            out = os.path.join(work, "out.img")
            if existing is None:
                if os.path.exists(out):
                    os.unlink(out)
            else:
                with open(out, "wb") as f:
                    f.write(existing)
            result = mkimage(args[0], out, *args[1:], build=tree)
            after = open(out, "rb").read() if os.path.exists(out) else None
            if result.returncode == 0:
                faults.append(f"{name}: exit status 0")
            if message not in result.stderr:
                faults.append(f"{name}: message {result.stderr.strip()!r} lacks {message!r}")
            if after != existing:
                faults.append(f"{name}: OUT changed (was {existing!r}, now {after and after[:16]!r})")
        leftovers = [n for n in os.listdir(work) if n.startswith(".mkimage-")]
        if leftovers:
            faults.append(f"{name}: temporary files left: {leftovers}")
    return faults


def path_refusal_cases(kernel_copy, work):
    """(name, KERNEL, OUT, message): paths that must be refused before any work is done."""
    fifo = os.path.join(work, "kernel.fifo")
    os.mkfifo(fifo)
    link = os.path.join(work, "kernel.link")
    os.symlink(kernel_copy, link)
    hard = os.path.join(work, "kernel.hard")
    os.link(kernel_copy, hard)
    folder = os.path.dirname(kernel_copy)
    return [
        ("OUT is KERNEL", kernel_copy, kernel_copy, "is the kernel itself"),
        ("OUT is KERNEL by another path", kernel_copy,
         os.path.join(folder, ".", os.path.basename(kernel_copy)), "is the kernel itself"),
        ("OUT is a link to KERNEL", kernel_copy, link, "is the kernel itself"),
        ("OUT is a hard link of KERNEL", kernel_copy, hard, "is the kernel itself"),
        ("KERNEL is a device", "/dev/zero", os.path.join(work, "out.img"), "not a regular file"),
        ("KERNEL is a FIFO", fifo, os.path.join(work, "out.img"), "not a regular file"),
        ("OUT is a FIFO", kernel_copy, fifo, "not a regular file"),
        ("OUT's folder is missing", kernel_copy, os.path.join(work, "no", "such", "out.img"),
         "no folder"),
    ]


def check_path_refusals(build, kernel, work):
    """Each refusal exits 1 at once (a FIFO is never opened) and leaves every file as it was."""
    faults = []
    kernel_copy = os.path.join(work, "kernel.bin")
    with open(kernel, "rb") as f:
        original = f.read()
    with open(kernel_copy, "wb") as f:
        f.write(original)
    for name, kernel_path, out, message in path_refusal_cases(kernel_copy, work):
        before = sorted(os.listdir(work))
        try:
            result = subprocess.run([sys.executable, MKIMAGE, kernel_path, out, "--build", build],
                                    capture_output=True, text=True, timeout=20)
        except subprocess.TimeoutExpired:
            faults.append(f"{name}: still running after 20 s")
            continue
        if result.returncode != 1:
            faults.append(f"{name}: exit status {result.returncode}")
        if not result.stderr.startswith("mkimage: ") or message not in result.stderr:
            faults.append(f"{name}: message {result.stderr.strip()!r} lacks {message!r}")
        with open(kernel_copy, "rb") as f:
            if f.read() != original:
                faults.append(f"{name}: the kernel was changed")
        if sorted(os.listdir(work)) != before:
            faults.append(f"{name}: files changed in {work}")
    return faults


LINK_CHECK_SOURCE = """
  .section .text.probe, "ax", %progbits
  .global image_layout_words, image_layout_distances
image_layout_words:
  .word image_layout_words          @ fixed up: the layout words' link-time addresses
  .word probe_data
  .word 0, 0, 0
image_layout_distances:
  .word probe_data - .              @ relative: no fix-up needed
  .word probe_size                  @ a plain number
  .section .data.probe, "aw", %progbits
  .global global_offset_table_start, global_offset_table_end
global_offset_table_start:
  .word probe_data                  @ fixed up: inside the table
global_offset_table_end:
probe_data:
  .word {stray}
"""


def check_link_check(build, work):
    with open(os.path.join(build, "mkimage.conf")) as f:
        conf = dict(line.strip().split("=", 1) for line in f if "=" in line)
    faults = []
    for stray, expect_fault in (("0", False), ("image_layout_words", True)):
        source = os.path.join(work, "probe.S")
        with open(source, "w") as f:
            f.write(LINK_CHECK_SOURCE.format(stray=stray))
        obj, elf = os.path.join(work, "probe.o"), os.path.join(work, "probe.elf")
        subprocess.run([conf["cc"], "-c", source, "-o", obj], check=True)
        subprocess.run([conf["ld"], "--emit-relocs", "-Ttext=0", "--defsym", "probe_size=0x1234",
                        "-o", elf, obj], check=True, capture_output=True)
        found = image_relocs.check(conf["readelf"], elf)
        if bool(found) != expect_fault or (expect_fault and len(found) != 1):
            faults.append(f"link check with stray word {stray!r}: reported {found}")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the ARM build tree")
    parser.add_argument("--kernel", required=True, help="a raw kernel to build around")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="mkimage-test-") as work:
        faults = check_refusals(args.build, args.kernel, work) + check_link_check(args.build, work)
    with tempfile.TemporaryDirectory(prefix="mkimage-test-") as work:
        faults += check_path_refusals(args.build, args.kernel, work)
    for fault in faults:
        print(f"FAILED: {fault}")
    print("mkimage: " + ("passed" if not faults else f"{len(faults)} faults"))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
