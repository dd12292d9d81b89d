#!/usr/bin/env python3
"""boot_test.py CASE --image IMG --kernel KERNEL --small-kernel BIN [--trees DIR --monitor BIN]:
one boot under QEMU.

CASE is one of --list. "kernel.*" cases boot the small test kernel directly and check the
instrument itself (what it reads, which UART it finds, how it dumps a section table).
"image.*" cases boot the boot image IMG built around KERNEL and check the hand-off: where the
kernel was entered, its registers and mode, MMU and caches off, and the CRC-32 of the kernel
it found in memory. Some image cases pass QEMU a device tree compiled from trees/ (found in
DIR), or enter the image in user mode through the debug monitor BIN (debug_monitor.S).
Exit status 0 passed, 1 failed, 77 skipped (no image built yet).
"""
import dataclasses
import os
import struct
import subprocess
import sys
import tempfile
import zlib
from typing import Callable, Optional, Union

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import qemu_boot  # noqa: E402
from case_main import case_main  # noqa: E402
from image_file import read_boot_image  # noqa: E402
from image_layout import LAYOUT  # noqa: E402

SKIP = 77
KERNEL_RAM_OFFSET = LAYOUT["KERNEL_RAM_OFFSET"]
MODE_SVC, MODE_HYP = 0x13, 0x1A
PSR_F, PSR_I = 1 << 6, 1 << 7
SCTLR_M, SCTLR_C = 1 << 0, 1 << 2
VIRT_RAM, VIRT_DTB = 0x40000000, 0x48000000
# vexpress-a9 with 1 GiB: QEMU puts a -dtb tree at RAM start + 128 MiB, a tag list at + 0x100.
VEXPRESS_MEMORY, VEXPRESS_DTB, VEXPRESS_TAGS = 1024, 0x68000000, 0x60000100
PRESENT = "present"             # expected value of a field that must not read "-"


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


# Cases that boot the small test kernel directly (QEMU puts it at RAM start + 0x10000).

# A section table planted below the kernel, with identity runs, a foreign run and a lone entry.
PLANTED_RUNS = [(0x000, 0x3FF, 0xC12), (0x400, 0x4FF, 0xC0E), (0x500, 0x502, None),
                (0x503, 0xFFE, 0xC12), (0xFFF, 0xFFF, 0x1E)]


def planted_table():
    entries = []
    for first, last, attr in PLANTED_RUNS:
        for index in range(first, last + 1):
            entries.append((index << 20 | attr) if attr is not None else 0x12345678 + index)
    return struct.pack(f"<{len(entries)}I", *entries)


@dataclasses.dataclass(frozen=True)
class KernelCase:
    name: str
    what: str
    machine: str
    expect: dict
    cpu: Optional[str] = None
    hyp: bool = False
    plant_table: bool = False


KERNEL_CASES = [
    KernelCase("kernel.virt", "Cortex-A15 in SVC: every register, and a planted section table",
               "virt", dict(entry=0x40010000, r0=0, r1=0xFFFFFFFF, r2=VIRT_DTB, mode=MODE_SVC,
                            hsctlr=None, hvbar=None, cntvct=PRESENT, ttbr0=PRESENT, dacr=PRESENT,
                            sections=PLANTED_RUNS), plant_table=True),
    KernelCase("kernel.virt_hyp", "Cortex-A15 entered in HYP: HSCTLR and HVBAR read",
               "virt", dict(entry=0x40010000, mode=MODE_HYP, hsctlr=PRESENT, hvbar=PRESENT,
                            cntvct=PRESENT), hyp=True),
    KernelCase("kernel.arm926", "ARMv5 board: no generic timer, tag list in r2",
               "versatilepb", dict(entry=0x10000, r1=0x183, r2=0x100, mode=MODE_SVC,
                                   cntvct=None, ttbr0=PRESENT), cpu="arm926"),
    KernelCase("kernel.arm946", "protection-unit core: no TTBR0 or DACR read",
               "versatilepb", dict(entry=0x10000, r1=0x183, cntvct=None, ttbr0=None, dacr=None),
               cpu="arm946"),
    KernelCase("kernel.vexpress_a15", "machine number shared with vexpress-a9: UART of the A15 map",
               "vexpress-a15", dict(entry=0x80010000, r1=0x8E0, cntvct=PRESENT)),
    KernelCase("kernel.semihosting", "no machine number: the report goes through semihosting",
               "none", dict(entry=0x10000, r0=0, r1=0, r2=0)),
]


# Cases that boot the image, each a placement of the image that the start-up code must handle.

def above_kernel(kernel_size):
    """Clear above the kernel's end, its zero-initialised data included: no move is needed."""
    end = VIRT_RAM + KERNEL_RAM_OFFSET + kernel_size
    return align_up(end + 0x100000, 0x100000)


@dataclasses.dataclass(frozen=True)
class ImageCase:
    name: str
    what: str
    entry: int
    machine: str = "virt"
    cpu: Optional[str] = None
    memory: Optional[int] = None
    load: Union[None, int, Callable] = None     # None: QEMU's -kernel (RAM start + 0x10000);
                                                # a callable gets the kernel's size
    hyp: bool = False
    usable_range: Optional[tuple] = None        # (base, size) in /chosen of the device tree
    tree: Optional[str] = None                  # a device tree of trees/, passed with -dtb
    user_mode: bool = False                     # entered through the debug monitor
    r1: int = 0xFFFFFFFF
    r2: int = VIRT_DTB
    section_attr: Optional[int] = 0xC0E         # cacheable entries of the image's table
    damaged: bool = False


IMAGE_CASES = [
    ImageCase("image.qemu_load", "at RAM + 0x10000, inside the kernel's range: moves", 0x40008000),
    ImageCase("image.move_up", "at RAM + 1 MiB, still inside the kernel's range: moves",
              0x40008000, load=0x40100000),
    ImageCase("image.no_move", "above the kernel's end: runs where it is", 0x40008000,
              load=above_kernel),
    ImageCase("image.unaligned_moves", "at RAM + 1 MiB + 0x20 (32-byte aligned only): moves",
              0x40008000, load=0x40100020),
    ImageCase("image.unaligned_no_move", "32-byte aligned only, above the kernel's end: runs there",
              0x40008000, load=lambda size: above_kernel(size) + 0x3fe0),
    ImageCase("image.high_in_ram", "at RAM + 256 MiB of 1 GiB: the RAM start is its own 128 MiB "
              "granule, the kernel lies just above the code (caches wait for the move)",
              0x50008000, memory=1024, load=0x50000000),
    ImageCase("image.at_kernel_address", "at RAM + 256 MiB + 0x8000 of 1 GiB: exactly where its "
              "kernel goes (RAM start is that granule): moves past the kernel's end", 0x50008000,
              memory=1024, load=0x50008000),
    ImageCase("image.below_kernel", "usable memory from RAM + 256 MiB, image at RAM + 1 MiB: "
              "kernel and table above the arena, no move", 0x50008000, memory=1024,
              load=0x40100000, usable_range=(0x50000000, 0x10000000)),
    ImageCase("image.hyp_qemu_load", "entered in HYP at RAM + 0x10000: moves, kernel in HYP",
              0x40008000, hyp=True),
    ImageCase("image.hyp_move_up", "entered in HYP at RAM + 1 MiB: the stub follows the copy",
              0x40008000, hyp=True, load=0x40100000),
    ImageCase("image.hyp_no_move", "entered in HYP above the kernel's end", 0x40008000, hyp=True,
              load=above_kernel),
    ImageCase("image.cortex_a7", "Cortex-A7 at RAM + 0x10000", 0x40008000, cpu="cortex-a7"),
    # One board per processor family of the cache code, entered with a tag list.
    ImageCase("image.arm926", "ARMv5 MMU (versatilepb)", 0x8000, machine="versatilepb",
              cpu="arm926", r1=0x183, r2=0x100, section_attr=0xC1E),
    ImageCase("image.arm1136", "ARMv6 MMU (versatilepb)", 0x8000, machine="versatilepb",
              cpu="arm1136", r1=0x183, r2=0x100, section_attr=0xC1E),
    ImageCase("image.arm946", "protection unit: no section table (versatilepb)", 0x8000,
              machine="versatilepb", cpu="arm946", r1=0x183, r2=0x100, section_attr=None),
    ImageCase("image.arm11mpcore", "CPUID-scheme ARMv6 (realview-eb-mpcore)", 0x8000,
              machine="realview-eb-mpcore", r1=0x33B, r2=0x100),
    ImageCase("image.cortex_a9", "Cortex-A9, RAM at 0x60000000 (vexpress-a9)", 0x60008000,
              machine="vexpress-a9", r1=0x8E0, r2=0x60000100),
    ImageCase("image.cortex_a8", "Cortex-A8, RAM at 0x70000000 (realview-pb-a8)", 0x70008000,
              machine="realview-pb-a8", r1=0x769, r2=0x70000100),
    # A real board's own tree (QEMU rewrites its memory node but keeps /chosen), and the same
    # board without one. The guess is the image's address rounded down to 128 MiB.
    ImageCase("image.vexpress_tree_usable_range", "vexpress-a9 tree whose usable memory starts "
              "256 MiB into RAM, image at RAM + 0x10000: the tree's RAM start, not the guess",
              0x70008000, machine="vexpress-a9", memory=VEXPRESS_MEMORY,
              tree="vexpress_a9_usable_range.dtb", r1=0x8E0, r2=VEXPRESS_DTB),
    ImageCase("image.vexpress_tree_confirms", "vexpress-a9 tree, image at RAM + 256 MiB: the "
              "bank holds the guess, which stands although the bank starts lower", 0x70008000,
              machine="vexpress-a9", memory=VEXPRESS_MEMORY, load=0x70000000,
              tree="vexpress_a9.dtb", r1=0x8E0, r2=VEXPRESS_DTB),
    ImageCase("image.vexpress_tag_list", "vexpress-a9 without a tree, image at RAM + 256 MiB: "
              "r2 is a tag list, the guess", 0x70008000, machine="vexpress-a9",
              memory=VEXPRESS_MEMORY, load=0x70000000, r1=0x8E0, r2=VEXPRESS_TAGS),
    ImageCase("image.user_mode", "entered in user mode at RAM + 1 MiB, behind the debug monitor: "
              "back to SVC through it, moves, kernel in SVC", 0x40008000, load=0x40100000,
              user_mode=True),
    ImageCase("image.damaged_payload", "bytes flipped inside the .xz stream: halts, no kernel",
              0, damaged=True),
]

CASES = {case.name: case for case in KERNEL_CASES + IMAGE_CASES}


class Checks:
    def __init__(self):
        self.faults = []

    def equal(self, what, got, want):
        if got != want:
            self.faults.append(f"{what}: got {show(got)}, want {show(want)}")

    def true(self, what, condition):
        if not condition:
            self.faults.append(what)


show = qemu_boot.format_value


def check_kernel_file(checks, report, kernel):
    with open(kernel, "rb") as f:
        data = f.read()
    checks.equal("size (the kernel's image_size)", report["size"], len(data))
    checks.equal("crc (CRC-32 of the kernel in memory)", report["crc"], zlib.crc32(data))


def check_fields(checks, report, expect):
    for key, want in expect.items():
        if key == "mode":
            checks.equal("cpsr mode", report["cpsr"] & 0x1F, want)
        elif want == PRESENT:
            checks.true(f"{key} reads '-'", report[key] is not None)
        else:
            checks.equal(key, report[key], want)


def section_table_faults(runs, entry, attr):
    """The image's flat map: cacheable (attr) in the 256 MiB window from the table's 256 KiB
    boundary and at the two sections holding the code that built it, 0xc12 elsewhere."""
    if runs is None:
        return ["no section table below the entry"]
    got = [None] * 4096
    for first, last, value in runs:
        got[first:last + 1] = [value] * (last + 1 - first)
    table = (entry - 0x4000) >> 14 << 14
    start = (table >> 18 << 18) >> 20
    window = range(start, min(start + 0x100, 0x1000))
    odd = [i for i in range(4096) if got[i] != (attr if i in window else 0xC12)]
    adjacent = all(b == a + 1 for a, b in zip(odd, odd[1:]))
    if len(odd) <= 2 and adjacent and all(got[i] == attr for i in odd):
        return []
    return [f"section table: got {show(runs)}, want {attr:#x} in {window.start:03x}-"
            f"{window.stop - 1:03x} and at two code sections, 0xc12 elsewhere"]


def check_handoff(checks, report, case, kernel_size):
    checks.equal("entry", report["entry"], case.entry)
    checks.equal("r0", report["r0"], 0)
    checks.equal("r1 (machine number)", report["r1"], case.r1)
    checks.equal("r2 (device tree or tag list)", report["r2"], case.r2)
    cpsr, sctlr = report["cpsr"], report["sctlr"]
    checks.equal("cpsr mode", cpsr & 0x1F, MODE_HYP if case.hyp else MODE_SVC)
    if not case.hyp:
        checks.true(f"IRQ and FIQ not both masked (cpsr {cpsr:#x})", cpsr & (PSR_I | PSR_F) == PSR_I | PSR_F)
    checks.true(f"MMU or data cache on (sctlr {sctlr:#x})", sctlr & (SCTLR_M | SCTLR_C) == 0)
    if case.hyp:
        hsctlr, hvbar = report["hsctlr"], report["hvbar"]
        checks.true(f"HYP MMU or data cache on (hsctlr {show(hsctlr)})",
                    hsctlr is not None and hsctlr & (SCTLR_M | SCTLR_C) == 0)
        checks.true(f"HVBAR {show(hvbar)} is not an aligned vector table outside the kernel",
                    hvbar and hvbar % 32 == 0
                    and not report["entry"] <= hvbar < report["entry"] + kernel_size)
    if case.section_attr is not None:
        table = (case.entry - 0x4000) >> 14 << 14
        ttbr0 = report["ttbr0"]
        checks.equal("TTBR0 table (the image's section table)", ttbr0 and ttbr0 >> 14 << 14, table)
        checks.faults += section_table_faults(report["sections"], case.entry, case.section_attr)


def damage_payload(image_path, path):
    """A copy of the image with 16 bytes inverted halfway through its .xz stream (which fills
    nearly all of the file after the code)."""
    image = read_boot_image(image_path)
    if image.stream_start < 0:
        raise ValueError(f"no .xz stream in {image_path}")
    middle = (image.stream_start + len(image.data)) // 2
    data = bytearray(image.data)
    for i in range(middle, middle + 16):
        data[i] ^= 0xFF
    with open(path, "wb") as f:
        f.write(data)


def device_tree_with_usable_range(work, case):
    """QEMU's own tree for this board and memory, with a usable-memory range in /chosen."""
    path = os.path.join(work, "board.dtb")
    machine = case.machine + (",virtualization=on" if case.hyp else "")
    subprocess.run([qemu_boot.QEMU, "-M", f"{machine},dumpdtb={path}", "-m", str(case.memory or 512),
                    "-nographic", "-monitor", "none", "-nic", "none"], check=True, capture_output=True)
    base, size = case.usable_range
    subprocess.run(["fdtput", "-t", "x", path, "/chosen", "ovrel,usable-memory-range",
                    "0", f"{base:x}", f"{size >> 32:x}", f"{size & 0xFFFFFFFF:x}"], check=True)
    return path


def built_input(what, path):
    """path when it exists; None after saying what is missing."""
    if path and os.path.isfile(path):
        return path
    print(f"FAILED: no {what} at {path} (built with the system tests)")
    return None


def run_image_case(case, image_path, kernel_path, trees, monitor):
    if not os.path.isfile(image_path):
        print(f"skipped: no image at {image_path} (build the image first)")
        return SKIP
    dtb = built_input("device tree", os.path.join(trees or "", case.tree)) if case.tree else None
    monitor_path = built_input("debug monitor", monitor) if case.user_mode else None
    if (case.tree and dtb is None) or (case.user_mode and monitor_path is None):
        return 1
    kernel_size = os.path.getsize(kernel_path)
    with tempfile.TemporaryDirectory(prefix="boot-test-") as work:
        if case.usable_range:
            dtb = device_tree_with_usable_range(work, case)
        load = case.load(kernel_size) if callable(case.load) else case.load
        boot_path = image_path
        if case.damaged:
            boot_path = os.path.join(work, "damaged.img")
            damage_payload(image_path, boot_path)
        result = qemu_boot.boot(boot_path, case.machine, case.cpu, case.memory, load, dtb, case.hyp,
                                timeout=20 if case.damaged else 30, monitor=monitor_path)
    checks = Checks()
    stopped = qemu_boot.monitor_stop_reason(result.exit_status) if case.user_mode else None
    if case.damaged:
        checks.true("the kernel ran from a damaged payload", result.report is None)
        checks.true(f"QEMU stopped (status {result.exit_status}) instead of halting", result.timed_out)
    elif stopped:
        checks.faults.append(f"the debug monitor stopped the run: {stopped}")
    elif result.report is None:
        checks.faults.append("no report from the kernel")
    else:
        checks.equal("QEMU exit status", result.exit_status, 0)
        check_handoff(checks, result.report, case, kernel_size)
        check_kernel_file(checks, result.report, kernel_path)
    return finish(case, result, checks, load)


def run_kernel_case(case, kernel_path):
    with tempfile.TemporaryDirectory(prefix="boot-test-") as work:
        extra = []
        if case.plant_table:
            table = os.path.join(work, "table.bin")
            with open(table, "wb") as f:
                f.write(planted_table())
            address = (case.expect["entry"] - 0x4000) >> 14 << 14
            extra = ["-device", f"loader,file={table},addr={address:#x},force-raw=on"]
        result = qemu_boot.boot(kernel_path, case.machine, case.cpu, None, None, None, case.hyp,
                                extra, timeout=30)
    checks = Checks()
    if result.report is None:
        checks.faults.append("no report from the kernel")
    else:
        checks.equal("QEMU exit status", result.exit_status, 0)
        check_fields(checks, result.report, case.expect)
        check_kernel_file(checks, result.report, kernel_path)
    return finish(case, result, checks, None)


def finish(case, result, checks, load):
    where = f" loaded at {load:#x}" if load is not None else ""
    print(f"{case.name}: {case.what}{where}")
    print(f"  {'timed out' if result.timed_out else f'exit status {result.exit_status}'}"
          f" after {result.seconds:.2f} s")
    if not checks.faults:
        print("  passed")
        return 0
    for fault in checks.faults:
        print(f"  FAILED: {fault}")
    print("  command: " + " ".join(result.command))
    print("--- output ---\n" + result.output.rstrip() + "\n--------------")
    return 1


def run_case(case, args):
    if isinstance(case, KernelCase):
        return run_kernel_case(case, args.small_kernel)
    return run_image_case(case, args.image, args.kernel, args.trees, args.monitor)


if __name__ == "__main__":
    case_main(__doc__.splitlines()[0], CASES, [
        ("--image", "the boot image under test"),
        ("--kernel", "the raw kernel that the image carries"),
        ("--small-kernel", "the unpadded test kernel"),
        ("--trees", "folder of the compiled device trees of trees/"),
        ("--monitor", "the debug monitor binary, for user-mode entry"),
    ], run_case)
