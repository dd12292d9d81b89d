#!/usr/bin/env python3
"""boot_cost.py --image IMG --symbols ELF --kernel KERNEL [options]: what a boot costs.

Boots IMG under qemu-system-arm -M virt -cpu cortex-a15 with -icount shift=0,sleep=off, where
one instruction is one nanosecond of virtual time and CNTVCT counts instructions / 16. The test
kernel reads CNTVCT at entry, so its report gives the instructions from reset to kernel entry,
the same on every run. Printed: that count, per byte of kernel, the fixed cost (the same image
around the small test kernel, with --small-kernel), and a breakdown by stage.

The breakdown comes from one more boot through QEMU's gdb stub: breakpoints at the stages'
routines (addresses from ELF, moved with the image when it moves itself), and at each stop
CNTVCT is read by running one MRRC at a scratch address. Every read costs one instruction,
which is taken off again.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import zlib

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tools"))
import gdb_stub  # noqa: E402
import qemu_boot  # noqa: E402

ICOUNT = ["-icount", "shift=0,sleep=off"]
INSTRUCTIONS_PER_TICK = 16
LOAD_ADDRESS = 0x40010000       # QEMU's -kernel place on virt (RAM start + 0x10000)
KERNEL_ADDRESS = 0x40008000     # RAM start + 0x8000
SCRATCH = 0x4FF00000            # unused RAM in an executable section of the image's map
MRRC_CNTVCT_R0_R1 = 0xEC510F1E  # mrrc p15, 1, r0, r1, c14
MOV_PC_R0 = 0xE1A0F000


def boot_count(image, timeout):
    """Instructions from reset to kernel entry (from the kernel's own CNTVCT read), or None."""
    result = qemu_boot.boot(image, extra_args=ICOUNT, timeout=timeout)
    if result.report is None or result.report["cntvct"] is None:
        return None, result
    return result.report["cntvct"] * INSTRUCTIONS_PER_TICK, result


def read_symbols(elf):
    out = subprocess.run(["arm-linux-gnueabi-nm", "-C", elf], capture_output=True, text=True,
                         check=True).stdout
    symbols = {}
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3:
            name = parts[2].split("(")[0]
            symbols.setdefault(name, int(parts[0], 16))
    return symbols


def elf_word(elf, address):
    """The word at a link address of the ELF's .text (which starts at file offset sh_offset)."""
    out = subprocess.run(["arm-linux-gnueabi-readelf", "-S", "-W", elf], capture_output=True,
                         text=True, check=True).stdout
    for line in out.splitlines():
        words = line.replace("[ ", "[").split()
        if len(words) > 5 and words[1] == ".text":
            base, offset = int(words[3], 16), int(words[4], 16)
            with open(elf, "rb") as f:
                f.seek(offset + address - base)
                return int.from_bytes(f.read(4), "little")
    return None


class CountingStub(gdb_stub.GdbStub):
    """The stub, with the reads of the instruction count."""

    def __init__(self, path, timeout):
        super().__init__(path, timeout)
        self.reads = 0

    def instructions(self):
        """Instructions run so far, read from CNTVCT by one injected MRRC (not counted)."""
        saved = [self.register(n) for n in (0, 1, 15)]
        self.command(f"M{SCRATCH:x},4:{MRRC_CNTVCT_R0_R1.to_bytes(4, 'little').hex()}")
        self.set_register(15, SCRATCH)
        self.command("s")
        ticks = self.register(1) << 32 | self.register(0)
        for n, value in zip((0, 1, 15), saved):
            self.set_register(n, value)
        count = ticks * INSTRUCTIONS_PER_TICK - self.reads
        self.reads += 1
        return count


class Breakdown:
    """Breakpoints and the spans between them. A routine marked `timed` is also stopped at its
    return address, and the instructions it ran are summed over its calls."""

    def __init__(self, stub):
        self.stub = stub
        self.entries = {}       # address -> (name, timed)
        self.returns = {}       # address -> [(name, start)]
        self.marks = []         # (name, instructions) in the order reached
        self.spent = {}         # name -> [instructions, calls]

    def watch(self, name, address, timed=False):
        self.entries[address] = (name, timed)
        self.stub.breakpoint(address)

    def unwatch_all(self):
        for address in list(self.entries):
            self.stub.breakpoint(address, on=False)
        self.entries.clear()

    def stop(self, pc):
        now = self.stub.instructions()
        for name, start in self.returns.pop(pc, []):
            total = self.spent.setdefault(name, [0, 0])
            total[0] += now - start
            total[1] += 1
        if pc not in self.returns and pc not in self.entries:
            self.stub.breakpoint(pc, on=False)
        if pc in self.entries:
            name, timed = self.entries[pc]
            self.marks.append((name, now))
            if timed:
                lr = self.stub.register(14)
                if lr not in self.returns and lr not in self.entries:
                    self.stub.breakpoint(lr)
                self.returns.setdefault(lr, []).append((name, now))
        return self.entries.get(pc, (None, False))[0]


def run_breakdown(image, elf, timeout):
    symbols = read_symbols(elf)
    restart = symbols["jump_into_copy"]
    if elf_word(elf, restart) != MOV_PC_R0:
        restart = None
    command = qemu_boot.qemu_command(image) + ICOUNT
    with gdb_stub.started(command, timeout, CountingStub) as run:
        stub = run.stub
        b = Breakdown(stub)
        base = LOAD_ADDRESS
        b.watch("start-up", base + symbols["image_entry"])
        b.watch("move", base + symbols["check_overlap_and_move"])
        if restart is not None:
            b.watch("moved", base + restart)
        moved = False

        def watch_late(base):
            b.watch("fix-up and clearing", base + symbols["fixup_unpack_and_hand_off"])
            b.watch("driver", base + symbols["unpack_kernel_payload"])
            for name in ("xz_decompress_image", "crc32_build_table", "xz_stream_new",
                         "xz_stream_decode", "crc32_accumulate", "bcj_decode_arm_branches",
                         "caches_clean_range", "caches_disable"):
                b.watch(name, base + symbols[name], timed=True)
            b.watch("kernel", KERNEL_ADDRESS)

        if restart is None:
            watch_late(base)
        while True:
            pc = stub.resume()
            if pc is None:
                break
            name = b.stop(pc)
            if name == "moved" and not moved:
                moved = True
                new_base = stub.register(0) - symbols["check_overlap_and_move"]
                b.unwatch_all()
                watch_late(new_base)
            if name == "kernel":
                b.unwatch_all()
                run.wait(timeout)   # the kernel reports and ends the run
                break
    return b


def stages(b):
    """(stage, instructions) rows from the marks and the timed routines."""
    at = dict((name, count) for name, count in reversed(b.marks))
    spent = {name: v[0] for name, v in b.spent.items()}
    rows = []

    def span(name, first, last):
        if first in at and last in at:
            rows.append((name, at[last] - at[first]))

    rows.append(("reset to image entry (QEMU's boot code)", at.get("start-up", 0)))
    span("start-up: mode, RAM start, table fix-up, caches on", "start-up", "move")
    span("self-move (copy and clean of the copy)", "move", "moved")
    span("fix-up and clearing", "fix-up and clearing", "driver")
    span("driver up to the decoder", "driver", "xz_decompress_image")
    if "crc32_build_table" in spent:
        rows.append(("CRC-32 table", spent["crc32_build_table"]))
    if "xz_stream_new" in spent:
        rows.append(("decoder set-up (arena)", spent["xz_stream_new"]))
    decode = spent.get("xz_stream_decode")
    crc = spent.get("crc32_accumulate", 0)
    bcj = spent.get("bcj_decode_arm_branches", 0)
    if decode is not None:
        rows.append(("LZMA2/LZMA decoding (with the container)", decode - crc - bcj))
        rows.append(("CRC-32 of the kernel and headers", crc))
        rows.append(("ARM branch conversion", bcj))
    if "caches_clean_range" in spent:
        rows.append(("cache clean of the kernel", spent["caches_clean_range"]))
    if "caches_disable" in spent:
        rows.append(("caches off", spent["caches_disable"]))
    accounted = sum(count for _, count in rows)
    if "kernel" in at:
        rows.append(("rest (driver text, hand-off, returns)", at["kernel"] - accounted))
        rows.append(("total to kernel entry", at["kernel"]))
    return rows


def build_small_image(small_kernel, build, work):
    out = os.path.join(work, "small.img")
    extra = small_kernel[:-len(".bin")] + ".extra"
    with open(extra) as f:
        extra_size = f.read().strip()
    subprocess.run([os.path.join(TOP, "tools", "mkimage"), small_kernel, out, "--extra-size",
                    extra_size, "--build", build], check=True)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--image", required=True)
    parser.add_argument("--symbols", required=True, help="the image's ELF (image.elf)")
    parser.add_argument("--kernel", required=True, help="the raw kernel inside the image")
    parser.add_argument("--small-kernel", help="the small test kernel: gives the fixed cost")
    parser.add_argument("--build", default=os.path.join(TOP, "build", "arm"), help="ARM tree")
    parser.add_argument("--work", help="folder for the small image (default: a temporary one)")
    parser.add_argument("--no-breakdown", action="store_true")
    parser.add_argument("--timeout", type=float, default=120)
    args = parser.parse_args()

    kernel_size = os.path.getsize(args.kernel)
    total, result = boot_count(args.image, args.timeout)
    if total is None:
        print("boot_cost: no kernel report with cntvct from the boot", file=sys.stderr)
        print(result.output[-2000:], file=sys.stderr)
        return 1
    with open(args.kernel, "rb") as f:
        kernel = f.read()
    if result.report["crc"] != zlib.crc32(kernel) or result.report["size"] != kernel_size:
        print("boot_cost: the kernel in memory differs from KERNEL", file=sys.stderr)
        return 1
    print(f"boot cost (qemu-system-arm -M virt -cpu cortex-a15 {' '.join(ICOUNT)})")
    print(f"  kernel {kernel_size} bytes, image {os.path.getsize(args.image)} bytes")
    print(f"  reset to kernel entry: {total} instructions, {total / kernel_size:.2f} per kernel byte")

    if args.small_kernel:
        work = args.work or tempfile.mkdtemp(prefix="boot-cost-")
        os.makedirs(work, exist_ok=True)
        small = build_small_image(args.small_kernel, args.build, work)
        fixed, _ = boot_count(small, args.timeout)
        if fixed is not None:
            size = os.path.getsize(args.small_kernel)
            print(f"  fixed cost (image around the {size}-byte test kernel): {fixed} instructions")
            print(f"  beyond it: {(total - fixed) / (kernel_size - size):.2f} instructions per kernel byte")

    if not args.no_breakdown:
        b = run_breakdown(args.image, args.symbols, args.timeout)
        if not any(name == "kernel" for name, _ in b.marks):
            print("boot_cost: the gdb-stub boot did not reach the kernel", file=sys.stderr)
            return 1
        print("  breakdown (one boot through the gdb stub; CNTVCT counts 16 instructions a tick):")
        for name, count in stages(b):
            print(f"    {name:<52} {count:>12}  {count / kernel_size:8.3f}/byte")
    return 0


if __name__ == "__main__":
    sys.exit(main())
