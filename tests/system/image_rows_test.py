#!/usr/bin/env python3
"""image_rows_test.py CASE --image IMG --kernel KERNEL: boots the image under QEMU on a processor
that takes one row of the processor table and checks what the test kernel was handed.

Every run checks the kernel's report: entry at RAM start + 0x8000, r0 = 0, r1 = the board's
machine number, r2 = its tag list or device tree, supervisor mode with IRQ and FIQ masked, MMU
and data cache off, the instruction-cache bit as the row's enable left it (on, unless the row
does nothing or is the ARM740T's, whose enable has no instruction-cache bit), and the CRC-32
and size of the kernel. On the MMU rows also TTBR0, DACR and the section table: the image runs
inside the 256 MiB window, so the table is one cacheable run in the window and uncached around
it (base | 0xc1e on the older MMUs, base | 0xc0e on the CPUID-scheme ones).

Which row (by its name in the processor table) each run exercises:
  arm_pre_arm7      ARM before ARM7      arm926, main ID 0x41560600
  arm7_no_thumb     ARM7 without Thumb   arm926, main ID 0x41007100
  arm720t           ARM720T              arm926, main ID 0x41807200
  arm740t           ARM740T              arm946, main ID 0x41007400 (QEMU keeps no protection-unit bit)
  arm940t_arm946es  ARM940T/ARM946E-S    arm946
  arm926ejs         ARM926EJ-S           arm926
  other_arm7        other ARM7 format    arm926, main ID 0x44027000
  sa110_sa1100      SA-110/SA-1100       arm926, main ID 0x4401a11b
  sa1110            SA-1110              arm926, main ID 0x6901b119
  marvell_69x       Marvell 0x69x        arm926, main ID 0x56056930
  marvell_v1        Marvell variant 1    arm926, main ID 0x56158000
  marvell_v5te      Marvell ARMv5TE      arm926, main ID 0x56251310
  fa526             FA526                arm926, main ID 0x66015261
  armv4t            ARMv4T               arm926, main ID 0x41129200 (ARM920T)
  armv5te           ARMv5TE              pxa270 (machine none, report through semihosting)
  armv5tej          ARMv5TEJ             arm1026
  armv6_bxx         ARMv6, part 0xBxx    arm1136
  cpuid_scheme      CPUID scheme         arm1176, arm11mpcore, cortex-a8, cortex-a9, cortex-a15,
                                         cortex-r5 (no VMSA: caches on without a table)
  any               anything else        arm926, main ID 0
No row is unreachable (a row without a run stops the listing), but sa110_sa1100, sa1110 and
armv4t run on an ARM926 with their main ID: QEMU's sa1100, sa1110 (ARMv4) and ti925t (ARMv4T)
cannot run the image's C code, which is built for ARMv5TE (bx, blx, clz, ldrd), so they never
reach the kernel. The bare-metal harness runs the routines of those rows on those models
themselves (see tests/startup/cache/CMakeLists.txt).
"""
import dataclasses
import os
import sys
import zlib
from typing import Optional

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import qemu_boot  # noqa: E402
from case_main import SKIPPED, case_main  # noqa: E402
from processor_rows import processor_rows  # noqa: E402

MODE_SVC = 0x13
PSR_I, PSR_F = 1 << 7, 1 << 6
SCTLR_M, SCTLR_C, SCTLR_I = 1 << 0, 1 << 2, 1 << 12
ATTR_V4, ATTR_V7 = 0xC1E, 0xC0E


@dataclasses.dataclass(frozen=True)
class Board:
    machine: str
    ram_start: int
    r1: int
    r2: int
    memory: Optional[int] = None


VERSATILEPB = Board("versatilepb", 0, 0x183, 0x100)
BOARDS = {
    "versatilepb": VERSATILEPB,
    "realview-eb-mpcore": Board("realview-eb-mpcore", 0, 0x33B, 0x100),
    "realview-pb-a8": Board("realview-pb-a8", 0x70000000, 0x769, 0x70000100),
    "vexpress-a9": Board("vexpress-a9", 0x60000000, 0x8E0, 0x60000100),
    "virt": Board("virt", 0x40000000, 0xFFFFFFFF, 0x48000000, 512),
    "none": Board("none", 0, 0, 0, 128),   # loader device: no boot protocol, registers 0
}


@dataclasses.dataclass(frozen=True)
class Run:
    row: str                     # the row's name in the processor table
    board: str
    cpu: Optional[str]
    icache_on: bool              # the instruction-cache bit at kernel entry
    attr: Optional[int] = None   # cacheable section entries; None: no section table to check
    dacr: int = 0xFFFFFFFF
    variant: Optional[str] = None  # tells apart the runs of one row

    @property
    def name(self):
        return self.row if self.variant is None else f"{self.row}-{self.variant}"


RUNS = [
    Run("arm_pre_arm7", "versatilepb", "arm926,midr=0x41560600", False),
    Run("arm7_no_thumb", "versatilepb", "arm926,midr=0x41007100", False),
    Run("arm720t", "versatilepb", "arm926,midr=0x41807200", True, ATTR_V4),
    Run("arm740t", "versatilepb", "arm946,midr=0x41007400", False),
    Run("arm940t_arm946es", "versatilepb", "arm946", True),
    Run("arm926ejs", "versatilepb", "arm926", True, ATTR_V4),
    Run("other_arm7", "versatilepb", "arm926,midr=0x44027000", False),
    Run("sa110_sa1100", "versatilepb", "arm926,midr=0x4401a11b", True, ATTR_V4),
    Run("sa1110", "versatilepb", "arm926,midr=0x6901b119", True, ATTR_V4),
    Run("marvell_69x", "versatilepb", "arm926,midr=0x56056930", True, ATTR_V4),
    Run("marvell_v1", "versatilepb", "arm926,midr=0x56158000", True, ATTR_V4),
    Run("marvell_v5te", "versatilepb", "arm926,midr=0x56251310", True, ATTR_V4),
    Run("fa526", "versatilepb", "arm926,midr=0x66015261", True, ATTR_V4),
    Run("armv4t", "versatilepb", "arm926,midr=0x41129200", True, ATTR_V4),
    Run("armv5te", "none", "pxa270", True, ATTR_V4),
    Run("armv5tej", "versatilepb", "arm1026", True, ATTR_V4),
    Run("armv6_bxx", "versatilepb", "arm1136", True, ATTR_V4),
    Run("cpuid_scheme", "versatilepb", "arm1176", True, ATTR_V7, 0xFFFFFFFD, variant="arm1176"),
    Run("cpuid_scheme", "realview-eb-mpcore", None, True, ATTR_V7, 0xFFFFFFFD, variant="arm11mpcore"),
    Run("cpuid_scheme", "realview-pb-a8", None, True, ATTR_V7, 0xFFFFFFFD, variant="cortex-a8"),
    Run("cpuid_scheme", "vexpress-a9", None, True, ATTR_V7, 0xFFFFFFFD, variant="cortex-a9"),
    Run("cpuid_scheme", "virt", "cortex-a15", True, ATTR_V7, 0xFFFFFFFD, variant="cortex-a15"),
    Run("cpuid_scheme", "none", "cortex-r5", True, variant="cortex-r5"),
    Run("any", "versatilepb", "arm926,midr=0", False),
]
RUNS_BY_NAME = {run.name: run for run in RUNS}


def check_rows_covered():
    """Every row of the processor table is booted, and every run names a row of it."""
    rows = processor_rows()
    unknown = sorted({run.row for run in RUNS} - set(rows))
    missing = [row for row in rows if row not in {run.row for run in RUNS}]
    if unknown or missing:
        raise SystemExit(f"image_rows_test.py: runs for rows the table lacks: {unknown}; "
                         f"rows without a run: {missing}")


def window_runs(entry, attr):
    """The section table of an image inside its window: one cacheable run of 256 sections."""
    table = (entry - 0x4000) >> 14 << 14
    first = (table >> 18 << 18) >> 20
    last = min(first + 0xFF, 0xFFF)
    runs = [(first, last, attr)]
    if first > 0:
        runs.insert(0, (0, first - 1, 0xC12))
    if last < 0xFFF:
        runs.append((last + 1, 0xFFF, 0xC12))
    return runs


def check_report(run, board, report, kernel_data):
    faults = []

    def equal(what, got, want):
        if got != want:
            faults.append(f"{what}: got {show(got)}, want {show(want)}")

    entry = board.ram_start + 0x8000
    equal("entry", report["entry"], entry)
    equal("r0", report["r0"], 0)
    equal("r1 (machine number)", report["r1"], board.r1)
    equal("r2 (tag list or device tree)", report["r2"], board.r2)
    cpsr, sctlr = report["cpsr"], report["sctlr"]
    equal("mode", cpsr & 0x1F, MODE_SVC)
    equal("IRQ and FIQ masked", cpsr & (PSR_I | PSR_F), PSR_I | PSR_F)
    equal("MMU and data cache bits", sctlr & (SCTLR_M | SCTLR_C), 0)
    equal("instruction-cache bit", sctlr & SCTLR_I, SCTLR_I if run.icache_on else 0)
    equal("size", report["size"], len(kernel_data))
    equal("crc", report["crc"], zlib.crc32(kernel_data))
    if run.attr is not None:
        ttbr0 = report["ttbr0"]
        equal("TTBR0", ttbr0 and ttbr0 >> 14 << 14, (entry - 0x4000) >> 14 << 14)
        equal("DACR", report["dacr"], run.dacr)
        equal("section table", report["sections"], window_runs(entry, run.attr))
    return faults


show = qemu_boot.format_value


def run_case(run, args):
    if not (args.image and os.path.exists(args.image) and args.kernel and os.path.exists(args.kernel)):
        print(f"{run.name}: no image or kernel to boot, skipped")
        return SKIPPED
    board = BOARDS[run.board]
    with open(args.kernel, "rb") as f:
        kernel_data = f.read()
    result = qemu_boot.boot(args.image, board.machine, run.cpu, board.memory, timeout=60)
    print(f"{run.name}: row {run.row} on {board.machine} {run.cpu or ''}")
    status = "timed out" if result.timed_out else f"exit status {result.exit_status}"
    print(f"  {status} after {result.seconds:.2f} s")
    faults = []
    if result.timed_out or result.exit_status != 0:
        faults.append(f"the run ended with {status}")
    if result.report is None:
        faults.append("no report from the kernel")
    else:
        print(qemu_boot.describe_report(result.report, board.ram_start))
        faults += check_report(run, board, result.report, kernel_data)
    for fault in faults:
        print(f"  FAILED: {fault}")
    if faults:
        print("  command: " + " ".join(result.command))
        print("--- output ---\n" + result.output.rstrip() + "\n--------------")
        return 1
    print("  passed")
    return 0


if __name__ == "__main__":
    check_rows_covered()
    case_main(__doc__.splitlines()[0], RUNS_BY_NAME, [
        ("--image", "the boot image under test"),
        ("--kernel", "the raw kernel that the image carries"),
    ], run_case)
