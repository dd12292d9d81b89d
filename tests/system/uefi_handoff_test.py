#!/usr/bin/env python3
"""uefi_handoff_test.py CASE --image IMG --symbols NM --kernel KERNEL --shim BIN: one boot that
enters the image through uefi_handoff_entry, without firmware.

The shim BIN (handoff_shim.S) is QEMU's -kernel on virt; it takes the place of the UEFI front
end's last step: it puts the processor into the case's state and calls the entry of the image
(loaded elsewhere by QEMU's generic loader) with a kernel run address clear of the image and its
arena, QEMU's device tree and that tree's size. The entry's address comes from NM, the nm
listing of the linked image. The checks are those of the hand-off: where and how the kernel
was entered, MMU and caches off, the CRC-32 of the kernel in memory, and whether the image
built its own section table below the kernel (where none may appear, a planted pattern must
come through untouched). Exit status 0 passed, 1 failed, 77 skipped (no image built yet).
"""
import dataclasses
import os
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import qemu_boot  # noqa: E402
import boot_test  # noqa: E402
from case_main import case_main  # noqa: E402
from image_file import read_symbols  # noqa: E402
from boot_test import Checks, show, PSR_F, PSR_I, SCTLR_M, SCTLR_C, MODE_SVC, MODE_HYP  # noqa: E402

SKIP = 77
PSR_A = 1 << 8
HSCTLR_TE = 1 << 30
SHIM_TAIL_MAGIC = 0x53484F56    # "OVHS", followed by the words the runner writes
SHIM_WORDS = ("handoff_entry", "kernel_address", "flags", "table", "ram_start", "ram_end")
SHIM_MMU_ON = 1
SHIM_RETURNED_STATUS = 0x6F
SHIM_IRQ_ONLY = PSR_I           # the masks the shim leaves in supervisor mode

BOARD = qemu_boot.BOARDS["virt"]
RAM_END = BOARD.ram_start + (BOARD.memory << 20)
IMAGE_LOAD = BOARD.ram_start + 0x1001000     # page aligned only, as the firmware may place it
SHIM_TABLE = BOARD.ram_start + 0x100000      # the shim's translation table: below the image
KERNEL_RAM_OFFSET = boot_test.KERNEL_RAM_OFFSET
SECTION_ATTR = 0xC0E                         # the image's cacheable entries on Cortex-A15


@dataclasses.dataclass(frozen=True)
class HandoffCase:
    name: str
    what: str
    hyp: bool
    mmu_on: bool


CASES = {case.name: case for case in [
    HandoffCase("uefi_handoff.svc_mmu_off", "SVC, MMU off: the image turns on its own section "
                "table, the kernel runs in SVC with the caller's masks", hyp=False, mmu_on=False),
    HandoffCase("uefi_handoff.svc_mmu_on", "SVC under the caller's MMU and caches: no table of "
                "the image's, MMU and caches off for the kernel", hyp=False, mmu_on=True),
    HandoffCase("uefi_handoff.hyp_mmu_off", "HYP, HYP MMU off: the stub goes in, the work runs in "
                "SVC, the kernel in HYP through the exit vectors", hyp=True, mmu_on=False),
    HandoffCase("uefi_handoff.hyp_mmu_on", "HYP under the caller's HYP translation: stays in HYP, "
                "TE cleared, HYP MMU off for the kernel", hyp=True, mmu_on=True),
]}


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def kernel_address_for(symbols):
    """A 2 MiB-aligned base + 0x8000 above the image's arena, so that the kernel and the 16 KiB
    below it lie clear of the image, as the front end guarantees."""
    return align_up(IMAGE_LOAD + symbols["arena_limit"], 0x200000) + KERNEL_RAM_OFFSET


def patched_shim(shim, values):
    with open(shim, "rb") as f:
        data = f.read()
    tail = 4 * (len(SHIM_WORDS) + 1)
    if len(data) < tail or struct.unpack_from("<I", data, len(data) - tail)[0] != SHIM_TAIL_MAGIC:
        raise ValueError(f"{shim} does not end like the hand-off shim")
    return data[:len(data) - tail + 4] + struct.pack(f"<{len(SHIM_WORDS)}I",
                                                     *(values[w] for w in SHIM_WORDS))


def table_address(entry):
    return (entry - 0x4000) >> 14 << 14


def check_report(checks, report, case, kernel_address, symbols):
    checks.equal("entry", report["entry"], kernel_address)
    checks.equal("r0", report["r0"], 0)
    checks.equal("r1 (machine number: none)", report["r1"], 0xFFFFFFFF)
    checks.equal("r2 (the device tree)", report["r2"], boot_test.VIRT_DTB)
    cpsr, sctlr = report["cpsr"], report["sctlr"]
    checks.equal("cpsr mode", cpsr & 0x1F, MODE_HYP if case.hyp else MODE_SVC)
    checks.true(f"MMU or data cache on (sctlr {sctlr:#x})", sctlr & (SCTLR_M | SCTLR_C) == 0)
    if case.hyp:
        hsctlr = report["hsctlr"]
        checks.true(f"HYP MMU or data cache on, or TE set (hsctlr {show(hsctlr)})",
                    hsctlr is not None and hsctlr & (SCTLR_M | SCTLR_C | HSCTLR_TE) == 0)
        checks.equal("HVBAR (the image's hyp_exit_vector_table)", report["hvbar"],
                     IMAGE_LOAD + symbols["hyp_exit_vector_table"])
    else:
        checks.equal("A, I, F masks (the caller's)", cpsr & (PSR_A | PSR_I | PSR_F), SHIM_IRQ_ONLY)
    if case.mmu_on:
        checks.equal("section runs below the kernel (the planted pattern)", report["sections"],
                     boot_test.PLANTED_RUNS)
        if not case.hyp:
            ttbr0 = report["ttbr0"]
            checks.equal("TTBR0 table (the caller's)", ttbr0 and ttbr0 >> 14 << 14, SHIM_TABLE)
    else:
        ttbr0 = report["ttbr0"]
        checks.equal("TTBR0 table (the image's section table)", ttbr0 and ttbr0 >> 14 << 14,
                     table_address(kernel_address))
        checks.faults += boot_test.section_table_faults(report["sections"], kernel_address,
                                                        SECTION_ATTR)


def run_case(case, image, symbols_path, kernel, shim):
    if not os.path.isfile(image) or not os.path.isfile(symbols_path):
        print(f"skipped: no image at {image} or no symbols at {symbols_path} (build the image first)")
        return SKIP
    if not os.path.isfile(shim):
        print(f"FAILED: no hand-off shim at {shim} (built with the system tests)")
        return 1
    symbols = read_symbols(symbols_path)
    kernel_address = kernel_address_for(symbols)
    values = dict(handoff_entry=IMAGE_LOAD + symbols["uefi_handoff_entry"],
                  kernel_address=kernel_address, flags=SHIM_MMU_ON if case.mmu_on else 0,
                  table=SHIM_TABLE, ram_start=BOARD.ram_start, ram_end=RAM_END)
    with tempfile.TemporaryDirectory(prefix="uefi-handoff-") as work:
        shim_path = os.path.join(work, "shim.bin")
        with open(shim_path, "wb") as f:
            f.write(patched_shim(shim, values))
        extra = []
        if case.mmu_on:
            pattern = os.path.join(work, "pattern.bin")
            with open(pattern, "wb") as f:
                f.write(boot_test.planted_table())
            extra = ["-device", f"loader,file={pattern},addr={table_address(kernel_address):#x},"
                                "force-raw=on"]
        result = qemu_boot.boot(image, "virt", None, None, IMAGE_LOAD, None, case.hyp, extra,
                                timeout=30, entry_shim=shim_path)
    checks = Checks()
    if result.exit_status == SHIM_RETURNED_STATUS:
        checks.faults.append("uefi_handoff_entry returned to its caller")
    elif result.report is None:
        checks.faults.append("no report from the kernel")
    else:
        checks.equal("QEMU exit status", result.exit_status, 0)
        check_report(checks, result.report, case, kernel_address, symbols)
        boot_test.check_kernel_file(checks, result.report, kernel)
    return boot_test.finish(case, result, checks, IMAGE_LOAD)


if __name__ == "__main__":
    case_main(__doc__.splitlines()[0], CASES, [
        ("--image", "the boot image under test"),
        ("--symbols", "nm listing of the image's ELF"),
        ("--kernel", "the raw kernel that the image carries"),
        ("--shim", "the hand-off shim binary (handoff_shim.S)"),
    ], lambda case, args: run_case(case, args.image, args.symbols, args.kernel, args.shim))
