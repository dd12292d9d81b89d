#!/usr/bin/env python3
"""boot_test.py CASE --image IMG --symbols NM --kernel KERNEL --small-kernel BIN [--trees DIR
--monitor BIN]: one boot under QEMU.

CASE is one of --list. "kernel.*" cases boot the small test kernel directly and check the
instrument itself (what it reads, which UART it finds, how it dumps a section table).
"image.*" cases boot the boot image IMG built around KERNEL through QEMU's gdb stub. At kernel
entry they read the running image (moved or not; addresses from NM, the image's nm listing)
and compare it with the file fixed up for its place; then they check the hand-off: where the
kernel was entered, its registers and mode, MMU and caches off, and the CRC-32 of the kernel
it found in memory. Some image cases pass QEMU a device tree compiled from trees/ (found in
DIR), or enter the image in user mode through the debug monitor BIN (debug_monitor.S).
"image.halt.*" cases boot a damaged copy of IMG and follow it into the halt routine's loop,
reading the message it was given.
Exit status 0 passed, 1 failed, 77 skipped (no image built yet).
"""
import dataclasses
import os
import struct
import subprocess
import sys
import tempfile
import time
import zlib
from typing import Callable, Optional, Union

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import gdb_stub  # noqa: E402
import image_watch  # noqa: E402
import qemu_boot  # noqa: E402
from case_main import case_main  # noqa: E402
from image_file import block_checks, read_boot_image, read_symbols  # noqa: E402
from image_layout import LAYOUT  # noqa: E402

SKIP = 77
KERNEL_RAM_OFFSET = LAYOUT["KERNEL_RAM_OFFSET"]
ARENA_SIZE = LAYOUT["ARENA_SIZE"]
MODE_SVC, MODE_HYP = 0x13, 0x1A
PSR_F, PSR_I = 1 << 6, 1 << 7
SCTLR_M, SCTLR_C = 1 << 0, 1 << 2
VIRT_RAM, VIRT_DTB = 0x40000000, 0x48000000
TOP = 1 << 32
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
]


# Cases that boot an image which must stop: a damaged payload, or a decompressed-size word (which
# no checksum covers) that would carry the kernel or the moved image past the top of the
# address space. Each must end in the halt routine's loop with the message named.

CORRUPT = "XZ-compressed data is corrupt"
BAD_MAGIC = "Input is not in the XZ format (wrong magic bytes)"
SIZE_OUT_OF_RANGE = "kernel size out of range"


def invert_lzma2_chunk(image, data, symbols, kernel_address):
    """16 bytes inverted halfway through the stream, inside its LZMA2 chunks' data."""
    middle = (image.stream_start + image.size_word_offset) // 2
    for i in range(middle, middle + 16):
        data[i] ^= 0xFF


def change_block_check(image, data, symbols, kernel_address):
    data[block_checks(image)[-1]] ^= 0x01


def change_stream_magic(image, data, symbols, kernel_address):
    data[image.stream_start] ^= 0x01


def size_word(value_of):
    """A damage that sets the size word to value_of(kernel address, original size, symbols)."""
    def damage(image, data, symbols, kernel_address):
        value = value_of(kernel_address, image.kernel_size, symbols) % (1 << 32)
        struct.pack_into("<I", data, image.size_word_offset, value)
    return damage


def copy_span(symbols):
    """From the copy's start to its arena's end: what the move puts past the kernel's end."""
    return symbols["startup_stack_top"] + image_watch.ARENA_SIZE - (
        symbols["check_overlap_and_move"] & ~(image_watch.MOVE_BLOCK - 1))


def only_arena_wraps(kernel_address, symbols):
    """A size that puts the move's destination where the copy up to its stack top still ends
    half an arena below the top of the address space, but its arena ends half an arena past it."""
    destination = (TOP - copy_span(symbols) + ARENA_SIZE // 2) & ~(image_watch.MOVE_ALIGN - 1)
    return destination - image_watch.MOVE_GAP - kernel_address


@dataclasses.dataclass(frozen=True)
class HaltCase:
    name: str
    what: str
    damage: Callable
    message: str
    entry: int = 0x40008000             # the kernel's run address for the intact image
    machine: str = "virt"
    memory: Optional[int] = None
    load: Optional[int] = None          # None: QEMU's -kernel (RAM start + 0x10000)
    usable_range: Optional[tuple] = None    # (base, size) in /chosen of the device tree
    hyp: bool = False


HALT_CASES = [
    HaltCase("image.halt.lzma2_chunk", "bytes inverted inside an LZMA2 chunk", invert_lzma2_chunk,
             CORRUPT),
    HaltCase("image.halt.block_check", "the block's CRC-32 check changed", change_block_check,
             CORRUPT),
    HaltCase("image.halt.stream_header", "the stream header's magic changed", change_stream_magic,
             BAD_MAGIC),
    HaltCase("image.halt.size_all_ones", "size word 0xffffffff: the kernel's end would wrap",
             size_word(lambda k, size, symbols: 0xFFFFFFFF), SIZE_OUT_OF_RANGE),
    HaltCase("image.halt.size_plus_2gib", "size word raised by 2 GiB, RAM at 2 GiB "
             "(vexpress-a15): the kernel's end would wrap", size_word(
                 lambda k, size, symbols: size + 0x80000000), SIZE_OUT_OF_RANGE, entry=0x80008000,
             machine="vexpress-a15"),
    HaltCase("image.halt.size_move_wraps", "size word leaving the kernel's end 256 bytes below "
             "the top: the move's destination would wrap", size_word(
                 lambda k, size, symbols: (1 << 32) - 0x100 - k), SIZE_OUT_OF_RANGE),
    HaltCase("image.halt.size_copy_wraps", "size word leaving the kernel's end less than the "
             "copy's span below the top: the copy's arena would wrap", size_word(
                 lambda k, size, symbols: (1 << 32) - copy_span(symbols) // 2 - k),
             SIZE_OUT_OF_RANGE),
    HaltCase("image.halt.size_wraps_no_move", "usable memory from RAM + 256 MiB, image at RAM + "
             "1 MiB (kernel and table above the arena, no move), size word carrying the kernel's "
             "end 4 KiB past the top", size_word(lambda k, size, symbols: TOP + 0x1000 - k),
             SIZE_OUT_OF_RANGE, entry=0x50008000, memory=1024, load=0x40100000,
             usable_range=(0x50000000, 0x10000000)),
    HaltCase("image.halt.size_only_arena_wraps", "size word leaving the copy up to its stack top "
             "below the top of the address space, its arena's end past it", size_word(
                 lambda k, size, symbols: only_arena_wraps(k, symbols)), SIZE_OUT_OF_RANGE),
]

CASES = {case.name: case for case in KERNEL_CASES + IMAGE_CASES + HALT_CASES}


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


def board_load(case, load):
    """Where the image is loaded: the given address, or QEMU's -kernel place."""
    return load if load is not None else qemu_boot.BOARDS[case.machine].ram_start + \
        qemu_boot.QEMU_LOAD_OFFSET


def running_image_faults(stub, work, image, symbols, base, case):
    """The running image at kernel entry, read from the guest: the file's bytes from the move's
    source on (the copy's length, code, payload and data section), its global offset table fixed
    up for base, and the driver's globals in its zero-initialised data."""
    if base is None:
        return ["the size word carries past the top of the address space"]
    first = symbols["check_overlap_and_move"] & ~(image_watch.MOVE_BLOCK - 1)
    kernel_end = case.entry + image.kernel_size
    if base + first < kernel_end and case.entry < base + len(image.data):
        first = kernel_end - base           # the kernel may cover what has run
    dump = os.path.join(work, "running.bin")
    stub.save_memory(base + first, len(image.data) - first, dump)
    with open(dump, "rb") as f:
        memory = f.read()
    faults = [f"running image at {base:#x}: {fault}"
              for fault in image_watch.image_faults(memory, image.data, symbols, base, first)]
    stack_top = base + symbols["startup_stack_top"]
    for name, want in (("output_base", case.entry), ("machine_id", case.r1),
                       ("arena_start", stack_top), ("arena_end", stack_top + ARENA_SIZE)):
        got = stub.read_word(base + symbols[name])
        if got != want:
            faults.append(f"{name} of the running image at {base:#x}: got {got:#x}, want {want:#x}")
    return faults


def watched_boot(case, image, symbols, boot_path, load, dtb, monitor, work, timeout):
    """One boot through the gdb stub, stopped at kernel entry to read the running image; then
    the kernel runs on and reports. Returns (BootResult, faults of the running image)."""
    base = image_watch.running_base(symbols, board_load(case, load), case.entry, image.kernel_size)
    command = qemu_boot.boot_command(work, boot_path, case.machine, case.cpu, case.memory, load,
                                     dtb, case.hyp, monitor=monitor)
    start = time.monotonic()
    with gdb_stub.started(command, timeout) as run:
        run.stub.breakpoint(case.entry)
        pc, stopped = run.stub.resume_until(timeout)
        if not stopped and case.entry == board_load(case, load):
            pc, stopped = run.stub.resume_until(timeout)    # the first stop was the image's entry
        if stopped or pc != case.entry:
            faults = [f"no kernel entry at {case.entry:#x}; stopped at "
                      + image_watch.describe_pc(pc, symbols, [board_load(case, load), base])]
        else:
            faults = running_image_faults(run.stub, work, image, symbols, base, case)
        status = run.wait(timeout)
        raw = run.output()
    return qemu_boot.boot_result(command, status, raw, time.monotonic() - start), faults


def run_image_case(case, image_path, kernel_path, symbols_path, trees, monitor):
    if not os.path.isfile(image_path) or not os.path.isfile(symbols_path or ""):
        print(f"skipped: no image at {image_path} or no symbols at {symbols_path} "
              "(build the image first)")
        return SKIP
    dtb = built_input("device tree", os.path.join(trees or "", case.tree)) if case.tree else None
    monitor_path = built_input("debug monitor", monitor) if case.user_mode else None
    if (case.tree and dtb is None) or (case.user_mode and monitor_path is None):
        return 1
    kernel_size = os.path.getsize(kernel_path)
    image, symbols = read_boot_image(image_path), read_symbols(symbols_path)
    with tempfile.TemporaryDirectory(prefix="boot-test-") as work:
        if case.usable_range:
            dtb = device_tree_with_usable_range(work, case)
        load = case.load(kernel_size) if callable(case.load) else case.load
        result, image_faults = watched_boot(case, image, symbols, image_path, load, dtb,
                                            monitor_path, work, 30)
    checks = Checks()
    checks.faults += image_faults
    stopped = qemu_boot.monitor_stop_reason(result.exit_status) if case.user_mode else None
    if stopped:
        checks.faults.append(f"the debug monitor stopped the run: {stopped}")
    elif result.report is None:
        checks.faults.append("no report from the kernel")
    else:
        checks.equal("QEMU exit status", result.exit_status, 0)
        check_handoff(checks, result.report, case, kernel_size)
        check_kernel_file(checks, result.report, kernel_path)
    return finish(case, result, checks, load)


def run_halt_case(case, image_path, symbols_path):
    if not os.path.isfile(image_path) or not os.path.isfile(symbols_path or ""):
        print(f"skipped: no image at {image_path} or no symbols at {symbols_path} "
              "(build the image first)")
        return SKIP
    image, symbols = read_boot_image(image_path), read_symbols(symbols_path)
    if image.stream_start < 0:
        print(f"FAILED: no .xz stream in {image_path}")
        return 1
    load = board_load(case, case.load)
    # The halt comes from the image where it was loaded, or from its copy when the intact
    # geometry moves it.
    bases = [load]
    moved = image_watch.running_base(symbols, load, case.entry, image.kernel_size)
    if moved not in (None, load):
        bases.append(moved)
    data = bytearray(image.data)
    case.damage(image, data, symbols, case.entry)
    with tempfile.TemporaryDirectory(prefix="boot-test-") as work:
        damaged = os.path.join(work, "damaged.img")
        with open(damaged, "wb") as f:
            f.write(data)
        dtb = device_tree_with_usable_range(work, case) if case.usable_range else None
        command = qemu_boot.boot_command(work, damaged, case.machine, memory=case.memory,
                                         load_addr=case.load, dtb=dtb, hyp=case.hyp)
        start = time.monotonic()
        with gdb_stub.started(command, 30) as run:
            halt = image_watch.watch_halt(run.stub, image.data, symbols, bases, case.entry, 20)
            raw = run.output()
            status = run.process.poll()
    result = qemu_boot.boot_result(command, status, raw, time.monotonic() - start)
    checks = Checks()
    where = image_watch.describe_pc(halt.pc, symbols, bases)
    if halt.kernel_entered:
        checks.faults.append("the kernel was entered")
    elif halt.base is None:
        checks.faults.append(f"the halt routine was never entered; the guest stood at {where}")
    else:
        checks.equal("halt message", halt.message, case.message)
        checks.true(f"not looping in the halt routine: the guest stood at {where}", halt.looping)
    checks.true(f"QEMU exited (status {status}) instead of halting", status is None)
    checks.true("the kernel reported", result.report is None)
    return finish(case, result, checks, load, "stopped by the test")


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


def finish(case, result, checks, load, ended=None):
    """Prints the case's outcome; `ended` says how the run ended when QEMU did not exit."""
    where = f" loaded at {load:#x}" if load is not None else ""
    print(f"{case.name}: {case.what}{where}")
    ending = ended or "timed out"
    print(f"  {ending if result.timed_out else f'exit status {result.exit_status}'}"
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
    if isinstance(case, HaltCase):
        return run_halt_case(case, args.image, args.symbols)
    return run_image_case(case, args.image, args.kernel, args.symbols, args.trees, args.monitor)


if __name__ == "__main__":
    case_main(__doc__.splitlines()[0], CASES, [
        ("--image", "the boot image under test"),
        ("--symbols", "nm listing of the image's ELF"),
        ("--kernel", "the raw kernel that the image carries"),
        ("--small-kernel", "the unpadded test kernel"),
        ("--trees", "folder of the compiled device trees of trees/"),
        ("--monitor", "the debug monitor binary, for user-mode entry"),
    ], run_case)
