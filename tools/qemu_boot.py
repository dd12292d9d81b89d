#!/usr/bin/env python3
"""qemu_boot.py IMAGE [options]: boots an image under qemu-system-arm and shows what the test
kernel inside it was handed.

As a module: boot(image, ...) runs one boot and returns a BootResult (QEMU's exit status,
whether the run hit its timeout, the serial output with ANSI escapes and CR removed, and the
test kernel's report parsed into a dict, or None when no whole report came out).

The image is loaded the way a boot loader would: QEMU's -kernel puts a raw binary at RAM start
+ 0x10000 and enters it with r0 = 0, r1 = machine number, r2 = device tree or tag list. With
load_addr, -kernel gets an 8-byte jump shim instead and the image is placed at load_addr by
QEMU's generic loader, so the registers are QEMU's own but the entry address is ours.
Machine "none" has no boot protocol: the loader places the image (at load_addr, default
0x10000) and sets only the PC, so r0-r2 are 0 and the kernel reports through semihosting.

With monitor (the debug monitor binary of tests/system, ARMv7 boards), the image is entered in
user mode: the jump shim leads to the monitor, placed at RAM start + 0x1000 (below the kernel's
section table, clear of everything the image and the kernel write), which drops to user mode
and jumps to the image at load_addr with QEMU's registers; it takes the image back to
supervisor mode when asked. A run that the monitor stops ends with exit status
MONITOR_STOP_STATUS + the vector slot (see monitor_stop_reason).
"""
import argparse
import dataclasses
import os
import re
import struct
import subprocess
import sys
import tempfile
import time
import zlib
from typing import Optional

QEMU = os.environ.get("OVREL_QEMU", "qemu-system-arm")
REPORT_START = "OVREL-KERNEL"
REPORT_END = "OVREL-KERNEL-END"
REPORT_FIELDS = ("entry", "r0", "r1", "r2", "cpsr", "sctlr", "hsctlr", "hvbar", "cntvct", "crc",
                 "size", "ttbr0", "dacr", "sections")
QEMU_LOAD_OFFSET = 0x10000      # where -kernel puts a raw image, above RAM start
SHIM_SIZE = 8
MONITOR_OFFSET = 0x1000         # where the debug monitor goes, above RAM start
MONITOR_TAIL_MAGIC = 0x4D44564F  # "OVDM": the word before the monitor's image-address word
MONITOR_STOP_STATUS = 0x70
MONITOR_SLOTS = ("reset", "undefined instruction", "a supervisor call it does not serve",
                 "prefetch abort", "data abort", "the unused slot", "IRQ", "FIQ")


@dataclasses.dataclass(frozen=True)
class Board:
    ram_start: int
    cpu: str
    memory: Optional[int]       # MiB; None keeps QEMU's default


BOARDS = {
    "virt": Board(0x40000000, "cortex-a15", 512),
    "versatilepb": Board(0, "arm926", None),
    "versatileab": Board(0, "arm926", None),
    "realview-eb": Board(0, "arm926", None),
    "realview-eb-mpcore": Board(0, "arm11mpcore", None),
    "realview-pb-a8": Board(0x70000000, "cortex-a8", None),
    "realview-pbx-a9": Board(0, "cortex-a9", None),
    "vexpress-a9": Board(0x60000000, "cortex-a9", None),
    "vexpress-a15": Board(0x80000000, "cortex-a15", None),
    "integratorcp": Board(0, "arm926", None),
    "none": Board(0, "cortex-a15", 16),
}


@dataclasses.dataclass
class BootResult:
    command: list
    exit_status: Optional[int]  # None when the run was stopped at its timeout
    timed_out: bool
    output: str
    report: Optional[dict]
    seconds: float


ANSI_ESCAPE = re.compile(r"\x1b(\[[0-?]*[ -/]*[@-~]|[@-Z\\-_])")


def clean_output(raw):
    return ANSI_ESCAPE.sub("", raw.decode("utf-8", errors="replace")).replace("\r", "")


def parse_sections(text):
    """'000-3ff:c12,400-fff:x' -> [(0, 0x3ff, 0xc12), (0x400, 0xfff, None)]; '-' -> None."""
    if text == "-":
        return None
    runs = []
    for run in text.split(","):
        span, _, attr = run.partition(":")
        first, _, last = span.partition("-")
        runs.append((int(first, 16), int(last, 16), None if attr == "x" else int(attr, 16)))
    return runs


def format_sections(runs):
    """The inverse of parse_sections: [(0, 0x3ff, 0xc12)] -> '000-3ff:c12'."""
    return ",".join(f"{a:03x}-{b:03x}:{'x' if attr is None else format(attr, 'x')}" for a, b, attr in runs)


def format_value(value):
    """A report value as the report writes it: hex numbers, section runs."""
    if isinstance(value, int):
        return f"{value:#x}"
    if isinstance(value, list):
        return format_sections(value)
    return repr(value)


def parse_report(output):
    """The kernel's report as a dict (None for a '-' field), or None without a whole report."""
    lines = output.splitlines()
    for i, line in enumerate(lines):
        words = line.split()
        if words[:1] != [REPORT_START] or REPORT_END not in (l.strip() for l in lines[i + 1:]):
            continue
        report = {}
        for word in words[1:]:
            key, _, value = word.partition("=")
            if key == "sections":
                report[key] = parse_sections(value)
            else:
                report[key] = None if value == "-" else int(value, 16)
        if all(key in report for key in REPORT_FIELDS):
            return report
    return None


def jump_shim(target):
    """ldr pc, [pc, #-4] followed by the target address."""
    return struct.pack("<II", 0xE51FF004, target)


def patched_monitor(monitor, image_address):
    """The debug monitor's bytes with the image's entry address in their last word."""
    with open(monitor, "rb") as f:
        data = f.read()
    if len(data) < 8 or struct.unpack_from("<I", data, len(data) - 8)[0] != MONITOR_TAIL_MAGIC:
        raise ValueError(f"{monitor} does not end like the debug monitor")
    return data[:-4] + struct.pack("<I", image_address)


def monitor_address(machine):
    return BOARDS[machine].ram_start + MONITOR_OFFSET


def monitor_stop_reason(exit_status):
    """What the debug monitor stopped a run for, or None for a status it does not give."""
    slot = (exit_status or 0) - MONITOR_STOP_STATUS
    return MONITOR_SLOTS[slot] if 0 <= slot < len(MONITOR_SLOTS) else None


def check_user_mode(machine, load_addr, hyp):
    if machine not in BOARDS or machine == "none":
        raise ValueError(f"user-mode entry needs a board with a boot protocol, not {machine!r}")
    if hyp:
        raise ValueError("user-mode entry and HYP entry exclude each other")
    if load_addr is None:
        raise ValueError("user-mode entry needs a load address (the shim takes QEMU's)")


def qemu_command(image, machine="virt", cpu=None, memory=None, load_addr=None, dtb=None,
                 hyp=False, extra_args=(), shim=None, monitor=None):
    """monitor: the patched debug monitor file (patched_monitor), with shim leading to it."""
    board = BOARDS.get(machine)
    if hyp and machine != "virt":
        raise ValueError("HYP entry is available on virt only")
    cpu = cpu or (board.cpu if board else None)
    memory = memory or (board.memory if board else None)
    command = [QEMU, "-M", machine + (",virtualization=on" if hyp else ""),
               "-nographic", "-monitor", "none", "-nic", "none",
               "-semihosting-config", "enable=on,target=native"]
    if cpu:
        command += ["-cpu", cpu]
    if memory:
        command += ["-m", str(memory)]
    if dtb:
        command += ["-dtb", dtb]
    if machine == "none":
        command += ["-device", f"loader,file={image},addr={load_addr or QEMU_LOAD_OFFSET:#x},"
                               "cpu-num=0,force-raw=on"]
    elif load_addr is None:
        command += ["-kernel", image]
    elif monitor:
        at = monitor_address(machine)
        command += ["-kernel", shim,
                    "-device", f"loader,file={monitor},addr={at:#x},force-raw=on",
                    "-device", f"loader,file={image},addr={load_addr:#x},force-raw=on"]
    else:
        command += ["-kernel", shim,
                    "-device", f"loader,file={image},addr={load_addr:#x},force-raw=on"]
    return command + list(extra_args)


def boot_command(work, image, machine="virt", cpu=None, memory=None, load_addr=None, dtb=None,
                 hyp=False, extra_args=(), monitor=None, entry_shim=None):
    """The QEMU command line of one boot (see boot), with the jump shim and the patched debug
    monitor it needs written into the folder `work`."""
    if load_addr is not None and load_addr % 32:
        raise ValueError(f"load address {load_addr:#x} is not a multiple of 32")
    if monitor:
        check_user_mode(machine, load_addr, hyp)
    if entry_shim and (load_addr is None or monitor or machine == "none"):
        raise ValueError("an entry shim needs a load address and a board with a boot protocol, "
                         "and no debug monitor")
    shim = patched = None
    if monitor:
        patched = os.path.join(work, "monitor.bin")
        with open(patched, "wb") as f:
            f.write(patched_monitor(monitor, load_addr))
    if entry_shim:
        shim = entry_shim
    elif load_addr is not None and machine != "none":
        shim = os.path.join(work, "shim.bin")
        with open(shim, "wb") as f:
            f.write(jump_shim(monitor_address(machine) if monitor else load_addr))
    return qemu_command(image, machine, cpu, memory, load_addr, dtb, hyp, extra_args, shim,
                        patched)


def boot(image, machine="virt", cpu=None, memory=None, load_addr=None, dtb=None, hyp=False,
         extra_args=(), timeout=30, monitor=None, entry_shim=None):
    """Boots IMAGE once; see the module's description for the arguments and the result.
    entry_shim: a program file that -kernel runs in place of the jump shim (with load_addr):
    QEMU enters it with its boot registers, and it enters the image its own way."""
    with tempfile.TemporaryDirectory(prefix="qemu-boot-") as work:
        command = boot_command(work, image, machine, cpu, memory, load_addr, dtb, hyp, extra_args,
                               monitor, entry_shim)
        start = time.monotonic()
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
        try:
            raw, _ = process.communicate(timeout=timeout)
            timed_out = False
        except subprocess.TimeoutExpired:
            process.kill()
            raw, _ = process.communicate()
            timed_out = True
        seconds = time.monotonic() - start
    return boot_result(command, None if timed_out else process.returncode, raw, seconds)


def boot_result(command, exit_status, raw, seconds):
    """A BootResult from a run's exit status (None: stopped at its timeout) and raw output."""
    output = clean_output(raw)
    return BootResult(command, exit_status, exit_status is None, output, parse_report(output),
                      seconds)


# Readable form of a report, for the command line.

MODES = {0x10: "USR", 0x11: "FIQ", 0x12: "IRQ", 0x13: "SVC", 0x16: "MON", 0x17: "ABT",
         0x1a: "HYP", 0x1b: "UND", 0x1f: "SYS"}


def describe_psr(value):
    mode = MODES.get(value & 0x1F, f"mode {value & 0x1f:#x}")
    masks = [name for bit, name in ((8, "A"), (7, "I"), (6, "F")) if value >> bit & 1]
    state = "Thumb" if value >> 5 & 1 else "ARM"
    return f"{mode}, {state}, masked: {' '.join(masks) or 'none'}"


def describe_control(value):
    bits = ((0, "MMU"), (2, "data cache"), (12, "instruction cache"))
    return ", ".join(f"{name} {'on' if value >> bit & 1 else 'off'}" for bit, name in bits)


def hex_or_dash(value, digits=8):
    return "-" if value is None else f"{value:#0{digits + 2}x}"


def describe_report(report, ram_start=None, kernel=None):
    lines = []
    entry = report["entry"]
    where = f" (RAM start + {entry - ram_start:#x})" if ram_start is not None and entry >= ram_start else ""
    lines.append(f"kernel entered at {entry:#010x}{where}")
    lines.append(f"  r0     {report['r0']:#010x}")
    lines.append(f"  r1     {report['r1']:#010x}  machine number"
                 + (" (none: boards described by a device tree)" if report["r1"] == 0xFFFFFFFF else ""))
    lines.append(f"  r2     {report['r2']:#010x}  device tree or tag list")
    lines.append(f"  cpsr   {report['cpsr']:#010x}  {describe_psr(report['cpsr'])}")
    lines.append(f"  sctlr  {report['sctlr']:#010x}  {describe_control(report['sctlr'])}")
    if report["hsctlr"] is None:
        lines.append("  hsctlr -           (not entered in HYP mode)")
    else:
        lines.append(f"  hsctlr {report['hsctlr']:#010x}  {describe_control(report['hsctlr'])}")
        lines.append(f"  hvbar  {report['hvbar']:#010x}")
    lines.append(f"  cntvct {hex_or_dash(report['cntvct'], 16)}")
    check = ""
    if kernel is not None:
        with open(kernel, "rb") as f:
            data = f.read()
        good = zlib.crc32(data) == report["crc"] and len(data) == report["size"]
        check = f"  {'matches' if good else 'DIFFERS FROM'} {kernel}"
    lines.append(f"  image  crc {report['crc']:#010x} over {report['size']:#x} bytes{check}")
    lines.append(f"  ttbr0  {hex_or_dash(report['ttbr0'])}  dacr {hex_or_dash(report['dacr'])}")
    runs = report["sections"]
    if runs is None:
        lines.append("  section table: none below the entry")
    else:
        table = ((entry - 0x4000) >> 14) << 14
        lines.append(f"  section table at {table:#010x}: {format_sections(runs).replace(',', ', ')}")
    return "\n".join(lines)


def address(text):
    return int(text, 0)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("image")
    parser.add_argument("--machine", default="virt", help="QEMU board (default virt)")
    parser.add_argument("--cpu", help="processor model (default: the board's usual one)")
    parser.add_argument("--memory", type=int, help="RAM in MiB (default: 512 on virt)")
    parser.add_argument("--load-addr", type=address, help="place the image here (through a jump shim)")
    parser.add_argument("--dtb", help="device tree file passed to QEMU")
    parser.add_argument("--hyp", action="store_true", help="enter in HYP mode (virt)")
    parser.add_argument("--user-mode", metavar="MONITOR",
                        help="enter in user mode through this debug monitor binary "
                             "(tests/system's debug_monitor.bin; needs --load-addr)")
    parser.add_argument("--timeout", type=float, default=30, help="seconds (default 30)")
    parser.add_argument("--kernel", help="the raw kernel the image carries: compare its CRC-32")
    parser.add_argument("--verbose", action="store_true", help="show the command and the whole output")
    parser.add_argument("qemu_args", nargs="*", help="further QEMU arguments, after --")
    args = parser.parse_intermixed_args(argv)

    try:
        result = boot(args.image, args.machine, args.cpu, args.memory, args.load_addr, args.dtb,
                      args.hyp, args.qemu_args, args.timeout, args.user_mode)
    except ValueError as error:
        parser.error(str(error))
    board = BOARDS.get(args.machine)
    loaded = args.load_addr if args.load_addr is not None else (
        board.ram_start + QEMU_LOAD_OFFSET if board else None)
    print(f"image  {args.image} on {args.machine}"
          + (f", loaded at {loaded:#010x}" if loaded is not None else "")
          + (", HYP entry" if args.hyp else "")
          + (", user-mode entry through the debug monitor" if args.user_mode else ""))
    if args.verbose:
        print("qemu   " + " ".join(result.command))
    status = "timed out" if result.timed_out else f"exit status {result.exit_status}"
    stopped = monitor_stop_reason(result.exit_status) if args.user_mode else None
    if stopped:
        status += f" (the debug monitor stopped the run: {stopped})"
    print(f"qemu   {status} after {result.seconds:.2f} s")
    if result.report is None or args.verbose:
        print("--- output ---")
        print(result.output.rstrip())
        print("--------------")
    if result.report is None:
        print("no report from the kernel")
        return 1
    print(describe_report(result.report, board.ram_start if board else None, args.kernel))
    return 0 if result.exit_status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
