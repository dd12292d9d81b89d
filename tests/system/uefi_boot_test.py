#!/usr/bin/env python3
"""uefi_boot_test.py CASE --image IMG --kernel KERNEL --symbols NM: one boot of the whole UEFI
road under the real firmware (AAVMF32, tools/qemu_uefi.py): the firmware starts the image at its
PE entry point, the front end prints its messages, leaves boot services and enters the start-up
code, which unpacks the test kernel; the kernel reports its registers, the device tree it was
handed and the UEFI tables that tree names.

Every case checks the hand-off (entry at the kernel reservation's base + 0x8000 with the base
2 MiB-aligned, r0 = 0, r1 = 0xffffffff, r2 = the new tree, SVC, MMU and data cache off, the
kernel's CRC-32 exact), "bootargs" and the system table it names, the records the boot flow
installs (processor state with its entry and hand-off words, the empty memory-reservation
entry), and that the reservation, the section table below the kernel and the kernel itself lie
clear of the image's loaded range, which reaches past the end of its arena. The tree's
memory-map properties and the runtime map are uefi_exit_test.py's. The cases differ in the
command line, the options it sets and the processor.

The "uefi.boot.large_kernel.*" cases boot images of their own (--large-images, from kernels in
--large-kernels) around kernels larger than the least reservation of 32 MiB: the reservation
must reach the kernel's end with its zero-initialised data, and where the memory cannot hold
that the front end must say so and return to the firmware before anything is unpacked, never
enter a kernel over memory it overwrote.
Exit status 0 passed, 1 failed, 77 skipped (no image or no firmware).
"""
import dataclasses
import os
import re
import struct
import sys
from typing import Callable, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from case_main import case_main  # noqa: E402
import qemu_uefi  # noqa: E402
import uefi_report  # noqa: E402
import boot_test  # noqa: E402
from boot_test import Checks, SCTLR_M, SCTLR_C, MODE_SVC  # noqa: E402
from image_file import read_boot_image, read_symbols  # noqa: E402
from uefi_test import finish, has_line, run_when_present  # noqa: E402

KERNEL_RAM_OFFSET = 0x8000
BASE_ALIGNMENT = 0x200000
RESERVATION_OFFSET = 0x3000
LEAST_RESERVATION = 0x2000000
SECTION_TABLE_SIZE = 0x4000
PAGE = 0x1000
LOADER_CODE, LOADER_DATA = 1, 2
BOOTING = "EFI stub: Booting Ovrel Kernel..."
NO_ROOM = ("EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\n"
           "EFI stub: ERROR: Failed to relocate kernel\n")
# What the firmware prints when the processor takes an exception.
EXCEPTION = re.compile(r"(Data Abort|Prefetch Abort|Undefined) Exception|Synchronous Exception")


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    what: str
    append: Optional[str]
    cpu: str = "cortex-a15"
    extra: Optional[Callable] = None     # further checks: (checks, result, facts)
    large_kernel: Optional[str] = None   # the name of a large-kernel image, in place of the sample
    memory_mib: Optional[int] = None     # RAM, in place of the runner's
    refused: bool = False                # the kernel cannot be reserved in that RAM


def check_default_level(checks, result, facts):
    checks.true("a DEBUG line shown without efi=debug", "EFI stub: DEBUG:" not in result.console)


def check_quiet(checks, result, facts):
    checks.true("'Booting Ovrel Kernel...' shown although quiet", BOOTING not in result.console)


def check_debug(checks, result, facts):
    want = (f"EFI stub: DEBUG: image addr == {facts['entry']:#x}, "
            f"reserve_addr == {facts['reservation']:#x}")
    checks.true(f"no placement line {want!r}", has_line(result.console, want))


CASES = {case.name: case for case in [
    Case("uefi.boot.cortex_a15", "a command line, Cortex-A15: the whole road, no debug line",
         "console=ttyAMA0 root=/dev/vda2 rw \"two words\"", extra=check_default_level),
    Case("uefi.boot.cortex_a7", "the same on Cortex-A7",
         "console=ttyAMA0 root=/dev/vda2 rw", cpu="cortex-a7"),
    Case("uefi.boot.quiet", "quiet: the front end's information line is not shown", "quiet",
         extra=check_quiet),
    Case("uefi.boot.efi_debug", "efi=debug: the placement's debug line names the entry",
         "efi=debug", extra=check_debug),
    Case("uefi.boot.large_kernel.63mib", "a 63 MiB kernel with 375,500 bytes of zero-initialised "
         "data: the reservation grows to its end", "console=ttyAMA0 efi=debug",
         extra=check_debug, large_kernel="large-kernel-63"),
    Case("uefi.boot.large_kernel.63mib_in_128mib", "the same in 128 MiB of RAM, where no free "
         "region holds it: refused before anything is unpacked", "console=ttyAMA0",
         large_kernel="large-kernel-63", memory_mib=128, refused=True),
    Case("uefi.boot.large_kernel.66mib_in_128mib", "a 66 MiB kernel in 128 MiB of RAM: refused",
         "console=ttyAMA0", large_kernel="large-kernel-66", memory_mib=128, refused=True),
]}


def reservation_size(kernel_size, extra_size):
    """From base + 0x3000 to the end of the kernel (run address base + 0x8000) and its
    zero-initialised data, in whole pages; never less than 32 MiB."""
    needed = -(-(KERNEL_RAM_OFFSET - RESERVATION_OFFSET + kernel_size + extra_size) // PAGE) * PAGE
    return max(LEAST_RESERVATION, needed)


def size_of_image(image):
    with open(image, "rb") as f:
        data = f.read(0x200)
    pe, = struct.unpack_from("<I", data, 0x3C)
    return struct.unpack_from("<I", data, pe + 24 + 56)[0]


def overlaps(a, b):
    return a[0] < b[1] and b[0] < a[1]


def check_handoff(checks, report, tree, kernel):
    entry = report["entry"]
    checks.equal("entry - 0x8000 on a 2 MiB boundary", (entry - KERNEL_RAM_OFFSET) % BASE_ALIGNMENT,
                 0)
    checks.equal("r0", report["r0"], 0)
    checks.equal("r1 (machine number: none)", report["r1"], 0xFFFFFFFF)
    checks.equal("r2 (the kernel's tree)", report["r2"], tree.tree_at)
    checks.equal("cpsr mode", report["cpsr"] & 0x1F, MODE_SVC)
    checks.true(f"MMU or data cache on at entry (sctlr {report['sctlr']:#x})",
                report["sctlr"] & (SCTLR_M | SCTLR_C) == 0)
    boot_test.check_kernel_file(checks, report, kernel)


def check_chosen(checks, tree, append):
    checks.equal("memory reservations", tree.reservations, 0)
    if append:
        checks.equal("bootargs", tree.chosen_text("bootargs"), append)
    else:
        checks.true("bootargs without a command line", "bootargs" not in tree.chosen)
    table_at = tree.chosen_u64("ovrel,uefi-system-table")
    checks.equal("ovrel,uefi-system-table (the table the kernel read)", table_at,
                 tree.system_table_at)
    if tree.system_table is not None:
        signature = uefi_report.decode_system_table(tree.system_table)["signature"]
        checks.equal("system table signature", signature, uefi_report.SYSTEM_TABLE_SIGNATURE)


def memory_map_descriptors(checks, tree):
    """The installed memory-map record's descriptors (its properties in /chosen are checked by
    uefi_exit_test.py)."""
    entry = tree.config(uefi_report.MEMORY_MAP_GUID)
    if entry is None or entry.data is None:
        checks.faults.append("no memory-map record among the configuration tables")
        return []
    return uefi_report.decode_memory_map_record(entry.data)["descriptors"]


def check_records(checks, tree):
    memreserve = tree.config(uefi_report.MEMRESERVE_GUID)
    checks.equal("memory-reservation entry", memreserve and memreserve.data, bytes(16))
    cpu = tree.config(uefi_report.CPU_STATE_GUID)
    if cpu is None or cpu.data is None:
        checks.faults.append("no processor-state record among the configuration tables")
        return
    state = uefi_report.decode_cpu_state(cpu.data)
    checks.equal("cpsr_at_entry mode", state["cpsr_at_entry"] & 0x1F, MODE_SVC)
    checks.true(f"sctlr_at_entry without the firmware's MMU ({state['sctlr_at_entry']:#x})",
                state["sctlr_at_entry"] & SCTLR_M)
    checks.equal("cpsr_at_handoff mode", state["cpsr_at_handoff"] & 0x1F, MODE_SVC)
    checks.true(f"sctlr_at_handoff without the firmware's MMU ({state['sctlr_at_handoff']:#x})",
                state["sctlr_at_handoff"] & SCTLR_M)


def check_clear_of_image(checks, descriptors, facts, image_size):
    """The image's loaded range is the loader-code region of SizeOfImage bytes, which reaches
    past the end of its arena; the kernel's reservation (loader data), the section table and
    the kernel lie outside it."""
    checks.true(f"SizeOfImage {image_size:#x} ends before the arena's end "
                f"{facts['arena_end']:#x}", image_size >= facts["arena_end"])
    pages = -(-image_size // PAGE)
    images = [d for d in descriptors if d["type"] == LOADER_CODE and d["pages"] == pages]
    checks.equal(f"loader-code regions of {pages:#x} pages (the image)", len(images), 1)
    reservation = (facts["reservation"], facts["reservation"] + facts["reservation_size"])
    held = [d for d in descriptors if d["type"] == LOADER_DATA and
            d["physical_start"] <= reservation[0] and
            reservation[1] <= d["physical_start"] + d["pages"] * PAGE]
    checks.true(f"no loader-data region holds the reservation {reservation[0]:#x}", bool(held))
    table_at = (facts["entry"] - SECTION_TABLE_SIZE) & ~(SECTION_TABLE_SIZE - 1)
    table = (table_at, table_at + SECTION_TABLE_SIZE)
    kernel = (facts["entry"], facts["entry"] + facts["kernel_size"] + facts["extra_size"])
    checks.true("the section table lies outside the reservation",
                reservation[0] <= table[0] and table[1] <= reservation[1])
    checks.true(f"the kernel with its zero-initialised data ends at {kernel[1]:#x}, past the "
                f"reservation's end {reservation[1]:#x}", kernel[1] <= reservation[1])
    for d in images:
        loaded = (d["physical_start"], d["physical_start"] + d["pages"] * PAGE)
        for name, span in (("reservation", reservation), ("section table", table),
                           ("kernel", kernel)):
            checks.true(f"the {name} {span[0]:#x}-{span[1]:#x} overlaps the image "
                        f"{loaded[0]:#x}-{loaded[1]:#x}", not overlaps(span, loaded))


def check_refused(checks, result):
    """The placement's own line and the boot flow's, then back to the firmware: no kernel and
    no exception."""
    checks.true(f"not the placement's refusal {NO_ROOM!r}", NO_ROOM in result.console)
    checks.true("the image did not return to the firmware", result.returned_to_firmware)
    checks.true("a kernel was entered", result.report is None)
    exception = EXCEPTION.search(result.output)
    checks.true(f"the processor took an exception ({exception and exception.group(0)})",
                exception is None)


def boot_and_check(case, image, kernel, symbols_path):
    memory = ["-m", str(case.memory_mib)] if case.memory_mib else []
    result = qemu_uefi.boot_uefi(image, cpu=case.cpu, append=case.append, timeout=60,
                                 extra_args=memory)
    checks = Checks()
    report, tree = result.report, result.tree
    if case.refused:
        check_refused(checks, result)
    elif result.returned_to_firmware:
        checks.faults.append("the image returned to the firmware")
    elif report is None or tree is None:
        checks.faults.append("no whole report from the kernel")
    else:
        checks.equal("QEMU exit status", result.exit_status, 0)
        checks.true(f"{BOOTING!r} missing",
                    case.extra is check_quiet or has_line(result.console, BOOTING))
        check_handoff(checks, report, tree, kernel)
        check_chosen(checks, tree, case.append)
        descriptors = memory_map_descriptors(checks, tree)
        check_records(checks, tree)
        symbols = read_symbols(symbols_path)
        kernel_size = report["size"] or 0
        extra_size = read_boot_image(image).kernel_extra_size
        facts = dict(entry=report["entry"], reservation=report["entry"] - KERNEL_RAM_OFFSET +
                     RESERVATION_OFFSET, kernel_size=kernel_size, extra_size=extra_size,
                     reservation_size=reservation_size(kernel_size, extra_size),
                     arena_end=symbols["arena_limit"], descriptors=descriptors)
        check_clear_of_image(checks, descriptors, facts, size_of_image(image))
        if case.extra:
            case.extra(checks, result, facts)
    return finish(case, result, checks)


def run_case(case, args):
    image, kernel, symbols = args.image, args.kernel, args.symbols
    if case.large_kernel:
        image = os.path.join(args.large_images or "", case.large_kernel + ".img")
        symbols = os.path.join(args.large_images or "", case.large_kernel, "symbols.txt")
        kernel = os.path.join(args.large_kernels or "", case.large_kernel + ".bin")
    return run_when_present([image, kernel, symbols], boot_and_check, case, image, kernel,
                            symbols)


if __name__ == "__main__":
    case_main(__doc__.splitlines()[0], CASES, [
        ("--image", "the boot image under test"),
        ("--kernel", "the raw kernel that the image carries"),
        ("--symbols", "nm listing of the image's ELF"),
        ("--large-images", "the folder of the large-kernel images (NAME.img, NAME/symbols.txt)"),
        ("--large-kernels", "the folder of their raw kernels (NAME.bin)"),
    ], run_case)
