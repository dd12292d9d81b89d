#!/usr/bin/env python3
"""uefi_test.py CASE --image IMG --small-kernel BIN: one boot on the UEFI test road.

"uefi.*" cases boot the image under the real firmware (AAVMF32) through tools/qemu_uefi.py.
"tree.*" cases boot the small test kernel straight from QEMU (no firmware) and check its
report of the device tree and of UEFI tables: against QEMU's own tree, and against a system
table, configuration tables, records, memory map, initrd and framebuffer that the test builds
and loads into RAM itself, so that the instrument is proven before the front end uses it.
Exit status 0 passed, 1 failed, 77 skipped (no image, no firmware or no swtpm installed).
"""
import dataclasses
import os
import random
import struct
import subprocess
import sys
import tempfile
import zlib
from typing import Callable, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from case_main import SKIPPED, case_main  # noqa: E402
import qemu_boot  # noqa: E402
import qemu_uefi  # noqa: E402
import uefi_report  # noqa: E402
import boot_test  # noqa: E402

VIRT_MEMORY = 512
KERNEL_MAGIC_AT, KERNEL_MAGIC = 0x40010004, 0x4B54564F   # the small kernel's header word


class Checks(boot_test.Checks):
    """Checks whose values are records and byte strings as well as numbers."""

    def equal(self, what, got, want):
        if got != want:
            self.faults.append(f"{what}:\n    got  {show(got)}\n    want {show(want)}")


def show(value):
    return f"{value:#x}" if isinstance(value, int) and not isinstance(value, bool) else repr(value)


@dataclasses.dataclass(frozen=True)
class PixelFormat:
    bits_per_pixel: int
    components: tuple           # (width, shift) of red, green, blue, spare

    def value(self, colour):
        """The pixel value of an 8-bit RGB colour whose components are 0 or 255."""
        value = 0
        for level, (width, shift) in zip(colour, self.components):
            value |= ((1 << width) - 1) << shift if level else 0
        return value


# The framebuffer layouts the kernel paints: the firmware's (ramfb: red at 16), red first in
# 24 bits, and 5-6-5 in 16 bits.
XRGB8888 = PixelFormat(32, ((8, 16), (8, 8), (8, 0), (8, 24)))
RGB888 = PixelFormat(24, ((8, 0), (8, 8), (8, 16), (0, 0)))
RGB565 = PixelFormat(16, ((5, 11), (6, 5), (5, 0), (0, 0)))


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    what: str
    run: Callable
    pixel_format: Optional[PixelFormat] = None


def has_line(console, line):
    """Whether the console shows line as a whole line: at a line's start, with its line feed."""
    return f"\n{line}\n" in "\n" + console


def finish(case, result, checks):
    print(f"{case.name}: {case.what}")
    status = "timed out" if result.timed_out else (
        "returned to the firmware" if getattr(result, "returned_to_firmware", False)
        else f"exit status {result.exit_status}")
    print(f"  {status} after {result.seconds:.2f} s")
    if not checks.faults:
        print("  passed")
        return 0
    for fault in checks.faults:
        print(f"  FAILED: {fault}")
    print("  command: " + " ".join(result.command))
    print("--- output ---\n" + result.output.rstrip()[-6000:] + "\n--------------")
    return 1


# Under the real firmware.

def uefi_firmware_screen(case, args):
    """The firmware starts the image, which boots the kernel; while the kernel waits after its
    report (tk.wait), the screen (ramfb) is read through the monitor: the firmware's, untouched
    by a front end that was not asked for a graphics mode."""
    result = qemu_uefi.boot_uefi(args.image, append="console=ttyAMA0 tk.wait",
                                 devices=["ramfb"],
                                 steps=[qemu_uefi.Step(qemu_boot.REPORT_END, keys="\r",
                                                       screendump="firmware")])
    checks = Checks()
    checks.true("the image returned to the firmware", not result.returned_to_firmware)
    checks.true("the run hit its timeout", not result.timed_out)
    checks.true("no report from the kernel", result.report is not None)
    screen = result.screens.get("firmware")
    checks.true("no screendump of the firmware's screen", screen is not None)
    if screen:
        checks.equal("firmware screen size", (screen.width, screen.height), (800, 600))
    return finish(case, result, checks)


def uefi_disk_boot(case, args):
    """Started from a FAT disk, the image gets no load options: the built-in line and the empty
    line are parsed, the kernel is entered and its tree has no "bootargs"."""
    result = qemu_uefi.boot_uefi(args.image, image_on_disk=True,
                                 disk_files={"tree.dtb": b"\xd0\x0d\xfe\xed"})
    checks = Checks()
    checks.true(f"the image returned to the firmware ({result.returned_line!r})",
                not result.returned_to_firmware)
    checks.true("no tree report from the kernel", result.tree is not None)
    if result.tree is not None:
        checks.true("bootargs without load options", "bootargs" not in result.tree.chosen)
        checks.true("no system table named in /chosen",
                    result.tree.chosen_u64("ovrel,uefi-system-table") is not None)
    checks.true("no 'Booting Ovrel Kernel...' line",
                has_line(result.console, "EFI stub: Booting Ovrel Kernel..."))
    return finish(case, result, checks)


def patched_entry(image, path, status):
    """A copy of the image whose PE entry point ends the run at once with `status`
    (semihosting SYS_EXIT_EXTENDED): proves the firmware runs this file's entry point."""
    data = bytearray(open(image, "rb").read())
    pe, = struct.unpack_from("<I", data, 0x3C)
    sections, optional_size = struct.unpack_from("<H", data, pe + 6)[0], \
        struct.unpack_from("<H", data, pe + 20)[0]
    entry, = struct.unpack_from("<I", data, pe + 24 + 16)
    table = pe + 24 + optional_size
    for i in range(sections):
        size, address, _, raw = struct.unpack_from("<IIII", data, table + 40 * i + 8)
        if address <= entry < address + size:
            at = entry - address + raw
            break
    else:
        raise ValueError("entry point outside every section")
    code = struct.pack("<9I",
                       0xE28F1010,   # add r1, pc, #16   (the parameter block below)
                       0xE3A00020,   # mov r0, #SYS_EXIT_EXTENDED
                       0xEF123456,   # svc 0x123456
                       0xEAFFFFFE,   # b .
                       0, 0,
                       0x00020026, status, 0)
    data[at:at + len(code)] = code
    with open(path, "wb") as f:
        f.write(data)


def uefi_entry_runs(case, args):
    status = 0x5A
    with tempfile.TemporaryDirectory(prefix="uefi-test-") as work:
        path = os.path.join(work, "entry.img")
        patched_entry(args.image, path, status)
        result = qemu_uefi.boot_uefi(path)
    checks = Checks()
    checks.equal("QEMU exit status (the patched entry's)", result.exit_status, status)
    return finish(case, result, checks)


# The small kernel without firmware.

def dumped_tree(work, append, dtb=None):
    """QEMU's tree for this boot, as the kernel will get it."""
    path = os.path.join(work, "dumped.dtb")
    command = [qemu_boot.QEMU, "-M", f"virt,dtb-randomness=off,dumpdtb={path}",
               "-m", str(VIRT_MEMORY), "-nographic", "-monitor", "none", "-nic", "none",
               "-kernel", os.devnull, "-append", append] + (["-dtb", dtb] if dtb else [])
    subprocess.run(command, check=True, capture_output=True)
    with open(path, "rb") as f:
        return uefi_report.parse_fdt(f.read())


def check_chosen(checks, tree, expected):
    checks.equal("reservations", tree.reservations, len(expected["reservations"]))
    want = expected["nodes"]["/chosen"]
    checks.equal("/chosen property names (in tree order)", list(tree.chosen), list(want))
    for name, value in want.items():
        checks.equal(f"/chosen {name}", tree.chosen.get(name), value)


def tree_from_qemu(case, args):
    append = "console=ttyAMA0 root=/dev/vda tk.peek=40010004 quiet"
    with tempfile.TemporaryDirectory(prefix="uefi-test-") as work:
        expected = dumped_tree(work, append)
        result = qemu_boot.boot(args.small_kernel, "virt", memory=VIRT_MEMORY,
                                extra_args=["-M", "virt,dtb-randomness=off", "-append", append])
    checks = Checks()
    tree = result.tree = uefi_report.parse_tree_report(result.output)
    checks.equal("QEMU exit status", result.exit_status, 0)
    if tree is None:
        checks.faults.append("no tree report")
        return finish(case, result, checks)
    checks.equal("tree address (r2)", tree.tree_at, 0x48000000)
    check_chosen(checks, tree, expected)
    checks.equal("bootargs text", tree.chosen_text("bootargs"), append)
    checks.true("a system table reported without one in /chosen", tree.system_table is None)
    checks.equal("peeks", tree.peeks, [(KERNEL_MAGIC_AT, KERNEL_MAGIC)])
    return finish(case, result, checks)


# A UEFI hand-over built by hand: tables in RAM, a tree pointing at them.

TABLES = 0x44000000              # system table, configuration tables, records, memory map
VIRTUAL = 0x20000000             # where the fake runtime map puts TABLES
INITRD = 0x44100000
FRAMEBUFFER = 0x45000000
FB_WIDTH, FB_HEIGHT, FB_LINE = 160, 100, 704     # a line longer than its pixels
FB_BACKGROUND = 0x5A5A5A5A
DESC_SIZE = 48
UNKNOWN_GUID = "01234567-89ab-cdef-0123-456789abcdef"


def descriptor(kind, physical, virtual, pages, attribute):
    return struct.pack("<I4xQQQQ8x", kind, physical, virtual, pages, attribute)


def framebuffer_record(pixel_format):
    data = bytearray(64)
    data[0x0F] = 0x70
    struct.pack_into("<3HII", data, 0x12, FB_WIDTH, FB_HEIGHT, pixel_format.bits_per_pixel,
                     FRAMEBUFFER, FB_LINE * FB_HEIGHT)
    struct.pack_into("<H8B", data, 0x24, FB_LINE,
                     *(n for component in pixel_format.components for n in component))
    struct.pack_into("<H", data, 0x32, 1)
    struct.pack_into("<II", data, 0x36, 1, 0)
    return bytes(data)


def fake_handover(seed, pixel_format):
    """(tables blob at TABLES, initrd bytes, expected configuration tables [(guid, address,
    payload)], the system table's bytes, the descriptors' bytes)."""
    rng = random.Random(seed)
    initrd = bytes(rng.randrange(256) for _ in range(5000))
    log = bytes(rng.randrange(256) for _ in range(77))
    seed_bytes = bytes(rng.randrange(256) for _ in range(32))
    descriptors = (descriptor(7, 0x40000000, 0, 0x4000, 0xF)
                   + descriptor(6, TABLES, VIRTUAL, 16, 1 << 63 | 0xF)
                   + descriptor(11, 0x09010000, VIRTUAL + 0x10000, 1, 1 << 63 | 1))
    mmap = struct.pack("<5I4x", len(descriptors), DESC_SIZE, 1, 0x1234, len(descriptors) + 96) \
        + descriptors
    records = [  # (guid, offset in the blob, payload, given as a virtual address)
        (uefi_report.MEMRESERVE_GUID, 0x400, bytes(16), False),
        (uefi_report.CPU_STATE_GUID, 0x440, struct.pack("<4I", 0x600F0113, 0xC50879,
                                                        0x600F01D3, 0xC50879), False),
        (uefi_report.INITRD_GUID, 0x480, struct.pack("<II", INITRD, len(initrd)), False),
        (uefi_report.FRAMEBUFFER_GUID, 0x4C0, framebuffer_record(pixel_format), False),
        (uefi_report.RNG_SEED_GUID, 0x500, struct.pack("<I", 32) + seed_bytes, False),
        (uefi_report.TPM_LOG_GUID, 0x600, struct.pack("<IIB", len(log), 0, 2) + log + bytes(3),
         False),
        (uefi_report.RT_PROPERTIES_GUID, 0x700, struct.pack("<HHI", 1, 8, 0x80), True),
        (UNKNOWN_GUID, 0x740, b"\x11" * 16, False),
        (uefi_report.MEMORY_MAP_GUID, 0x1000, mmap, False),
    ]
    blob = bytearray(0x2000)
    entries = b""
    expected = []
    for guid, offset, payload, virtual in records:
        blob[offset:offset + len(payload)] = payload
        address = (VIRTUAL if virtual else TABLES) + offset
        entries += uefi_report.guid_bytes(guid) + struct.pack("<I", address)
        expected.append((guid, address, TABLES + offset,
                         None if guid == UNKNOWN_GUID else payload))
    blob[0x100:0x100 + len(entries)] = entries
    system_table = struct.pack("<QIII4x12I", uefi_report.SYSTEM_TABLE_SIGNATURE, 0x20046, 72, 0,
                               *([0] * 10), len(records), VIRTUAL + 0x100)
    blob[0:72] = system_table
    return bytes(blob), initrd, expected, system_table, descriptors


def tree_for_handover(work, append):
    """QEMU's virt tree with two reservations and the UEFI properties in /chosen."""
    base = os.path.join(work, "base.dtb")
    subprocess.run([qemu_boot.QEMU, "-M", f"virt,dtb-randomness=off,dumpdtb={base}",
                    "-m", str(VIRT_MEMORY), "-nographic", "-monitor", "none", "-nic", "none"],
                   check=True, capture_output=True)
    for name, words in (("ovrel,uefi-system-table", ["0", f"{TABLES:x}"]),
                        ("ovrel,uefi-mmap-start", ["0", f"{TABLES + 0x1018:x}"]),
                        ("ovrel,uefi-mmap-size", [f"{3 * DESC_SIZE:x}"]),
                        ("ovrel,uefi-mmap-desc-size", [f"{DESC_SIZE:x}"]),
                        ("ovrel,uefi-mmap-desc-ver", ["1"])):
        subprocess.run(["fdtput", "-t", "x", base, "/chosen", name] + words, check=True)
    source = subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", base], check=True,
                            capture_output=True, text=True).stdout
    source = source.replace("/dts-v1/;", "/dts-v1/;\n/memreserve/ 0x4f000000 0x1000;\n"
                                         "/memreserve/ 0x4f100000 0x2000;", 1)
    path = os.path.join(work, "handover.dtb")
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", path, "-"], input=source,
                   check=True, text=True)
    return path


def loader(work, name, data, address):
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(data)
    return ["-device", f"loader,file={path},addr={address:#x},force-raw=on"]


def painted_line(pixel_format, y):
    """The bytes of framebuffer line y after the kernel painted it."""
    size = pixel_format.bits_per_pixel // 8
    line = bytearray(struct.pack("<I", FB_BACKGROUND) * (FB_LINE // 4))
    for x in range(uefi_report.PAINT_WIDTH):
        value = pixel_format.value(uefi_report.paint_colour(x, y))
        line[x * size:(x + 1) * size] = value.to_bytes(4, "little")[:size]
    return bytes(line)


PAINT_ROWS = (0, 1, 47, 48, 95)


def tree_fake_uefi(case, args):
    append = f"tk.paint tk.peek={TABLES:#x} tk.peek={TABLES + 4:x}"
    blob, initrd, expected, system_table, descriptors = fake_handover(case.name, case.pixel_format)
    fb_bytes = FB_LINE * FB_HEIGHT
    rows = tuple((f"row{y}", FRAMEBUFFER + y * FB_LINE, FB_LINE // 4) for y in PAINT_ROWS + (96,))
    steps = [qemu_uefi.Step(qemu_boot.REPORT_END, keys="\r", memory=rows)]
    with tempfile.TemporaryDirectory(prefix="uefi-test-") as work:
        dtb = tree_for_handover(work, append)
        expected_tree = dumped_tree(work, append, dtb)
        extra = (loader(work, "tables.bin", blob, TABLES) + loader(work, "initrd.bin", initrd, INITRD)
                 + loader(work, "fb.bin", struct.pack("<I", FB_BACKGROUND) * (fb_bytes // 4),
                          FRAMEBUFFER)
                 + ["-append", append, "-dtb", dtb, "-M", "virt,dtb-randomness=off"])
        command = qemu_boot.qemu_command(args.small_kernel, "virt", memory=VIRT_MEMORY,
                                         extra_args=extra)
        monitor = os.path.join(work, "monitor.sock")
        command += ["-monitor", f"unix:{monitor},server,nowait"]
        result = qemu_uefi.run_qemu(command, monitor, steps, 20, work)
    checks = Checks()
    tree = result.tree
    checks.equal("QEMU exit status", result.exit_status, 0)
    if tree is None:
        checks.faults.append("no tree report")
        return finish(case, result, checks)
    check_chosen(checks, tree, expected_tree)
    checks.equal("system table bytes", tree.system_table, system_table)
    checks.equal("configuration tables read at (virtual mapped back)", tree.tables_at,
                 TABLES + 0x100)
    checks.equal("memory map", tree.mmap, (TABLES + 0x1018, len(descriptors), DESC_SIZE,
                                           descriptors))
    got = [(c.guid, c.address, c.read_at, c.data) for c in tree.configs]
    checks.equal("configuration tables (guid, address, read at, payload)", got, expected)
    checks.equal("initrd (base, size, CRC-32)", tree.initrd, (INITRD, len(initrd),
                                                            zlib.crc32(initrd)))
    checks.equal("paint", tree.paint, dict(base=FRAMEBUFFER, line_bytes=FB_LINE,
                                           bits_per_pixel=case.pixel_format.bits_per_pixel))
    checks.equal("peeks", tree.peeks, [(TABLES, 0x20494249), (TABLES + 4, 0x54535953)])
    for y in PAINT_ROWS + (96,):
        words = result.memory.get(f"row{y}", [])
        got = struct.pack(f"<{len(words)}I", *words)
        want = painted_line(case.pixel_format, y) if y in PAINT_ROWS else \
            struct.pack("<I", FB_BACKGROUND) * (FB_LINE // 4)
        checks.equal(f"framebuffer line {y}" + (" (below the pattern)" if y == 96 else ""),
                     got.hex(), want.hex())
    return finish(case, result, checks)


CASES = {case.name: case for case in [
    Case("uefi.firmware_screen", "the image boots the kernel; the firmware's screen is read "
         "while the kernel waits", uefi_firmware_screen),
    Case("uefi.entry_runs", "the firmware runs the PE entry point (patched to exit)",
         uefi_entry_runs),
    Case("uefi.disk_boot", "started from a FAT disk without load options, the image boots the "
         "kernel with no bootargs", uefi_disk_boot),
    Case("tree.from_qemu", "the small kernel reports QEMU's /chosen, no system table",
         tree_from_qemu),
    Case("tree.fake_uefi", "the small kernel reports a hand-built UEFI hand-over and paints "
         "32-bit pixels, red at bit 16", tree_fake_uefi, XRGB8888),
    Case("tree.fake_uefi_rgb888", "the same hand-over with 24-bit pixels, red at bit 0",
         tree_fake_uefi, RGB888),
    Case("tree.fake_uefi_rgb565", "the same hand-over with 16-bit 5-6-5 pixels",
         tree_fake_uefi, RGB565),
]}


def run_when_present(paths, run, *arguments):
    """Runs one case, or skips it when a file it needs is not built or the firmware is missing."""
    for path in paths:
        if not path or not os.path.isfile(path):
            print(f"skipped: no {path} (build it first)")
            return SKIPPED
    try:
        return run(*arguments)
    except qemu_uefi.FirmwareMissing as error:
        print(f"skipped: {error}")
        return SKIPPED


def run_case(case, args):
    needed = args.image if case.name.startswith("uefi.") else args.small_kernel
    return run_when_present([needed], case.run, case, args)


if __name__ == "__main__":
    case_main(__doc__.splitlines()[0], CASES, [
        ("--image", "the boot image under test"),
        ("--small-kernel", "the unpadded test kernel"),
    ], run_case)
