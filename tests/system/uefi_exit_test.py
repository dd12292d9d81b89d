#!/usr/bin/env python3
"""uefi_exit_test.py CASE --image IMG: the end of the UEFI road under the real firmware.

Each case boots the image under AAVMF32 (tools/qemu_uefi.py) and checks what the kernel was
handed by the last front-end step: the device tree (no reservations, /chosen "bootargs" only for
a non-empty command line, the system table, and the memory-map properties naming the installed
memory-map record), and the runtime regions of that record (virtual addresses from 0x20000000,
each keeping its offset in a 64 KiB unit, and the firmware switched to them; or, with
"efi=novamap", their physical addresses and no switch).
Exit status 0 passed, 1 failed, 77 skipped (no image, no firmware installed, or an image without
the boot flow that leads to this step: its symbols lack prepare_and_boot).
"""
import dataclasses
import os
import struct
import sys
from typing import Optional

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from case_main import case_main  # noqa: E402
import qemu_uefi  # noqa: E402
import uefi_report  # noqa: E402
import boot_test  # noqa: E402
from uefi_test import finish, run_when_present  # noqa: E402

NEW_TREE_BYTES = 0x200000
RUNTIME_VIRTUAL_BASE = 0x20000000
UNIT_64K = 0x10000
DESC_SIZE, DESC_VERSION = 48, 1


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    what: str
    append: Optional[str]
    novamap: bool = False
    cpu: str = "cortex-a15"


def check_tree(checks, tree, case):
    checks.true("no valid device tree handed over", tree.tree_size is not None)
    if tree.tree_size is None:
        return
    checks.equal("memory reservations in the tree", tree.reservations, 0)
    checks.true(f"tree size {tree.tree_size:#x} not below its 2 MiB",
                0 < tree.tree_size < NEW_TREE_BYTES)
    if case.append:
        checks.equal("/chosen bootargs", tree.chosen_text("bootargs"), case.append)
    else:
        checks.true("/chosen bootargs for an empty command line", "bootargs" not in tree.chosen)
    checks.equal("ovrel,uefi-system-table", tree.chosen_u64("ovrel,uefi-system-table"),
                 tree.system_table_at)
    if tree.system_table:
        signature = struct.unpack_from("<Q", tree.system_table, 0)[0]
        checks.equal("system table signature", signature, uefi_report.SYSTEM_TABLE_SIGNATURE)


def check_memory_map(checks, tree):
    """The memory-map properties name the installed record, and return its descriptors."""
    table = tree.config(uefi_report.MEMORY_MAP_GUID)
    checks.true("no memory-map record among the configuration tables",
                table is not None and table.data is not None)
    if table is None or table.data is None:
        return []
    record = uefi_report.decode_memory_map_record(table.data)
    checks.equal("ovrel,uefi-mmap-start", tree.chosen_u64("ovrel,uefi-mmap-start"),
                 table.address + 0x18)
    checks.equal("ovrel,uefi-mmap-size", tree.chosen_u32("ovrel,uefi-mmap-size"),
                 record["map_size"])
    checks.equal("ovrel,uefi-mmap-desc-size", tree.chosen_u32("ovrel,uefi-mmap-desc-size"),
                 DESC_SIZE)
    checks.equal("ovrel,uefi-mmap-desc-ver", tree.chosen_u32("ovrel,uefi-mmap-desc-ver"),
                 DESC_VERSION)
    if tree.mmap is not None:
        at, size, _, data = tree.mmap
        checks.equal("descriptors /chosen points at", data,
                     table.data[0x18:0x18 + record["map_size"]])
    return record["descriptors"]


def check_runtime_regions(checks, tree, descriptors, novamap):
    runtime = [d for d in descriptors if d["attribute"] & uefi_report.MEMORY_RUNTIME]
    checks.true("no runtime regions in the memory map", runtime)
    system_table = uefi_report.decode_system_table(tree.system_table) if tree.system_table else {}
    tables_pointer = system_table.get("configuration_table")
    if novamap:
        for d in runtime:
            checks.equal(f"VirtualStart of the runtime region at {d['physical_start']:#x}",
                         d["virtual_start"], d["physical_start"])
        checks.true(f"configuration tables pointer {tables_pointer:#x} converted without a "
                    "virtual map", tables_pointer == tree.tables_at)
        return
    next_free = RUNTIME_VIRTUAL_BASE
    for d in runtime:
        virtual, physical = d["virtual_start"], d["physical_start"]
        checks.true(f"runtime region at {physical:#x} placed at {virtual:#x}, below "
                    f"{next_free:#x} or off its 64 KiB offset",
                    virtual >= next_free and virtual % UNIT_64K == physical % UNIT_64K)
        next_free = max(next_free, virtual + d["pages"] * 4096)
    # The firmware took the map: its own pointers now hold virtual addresses.
    checks.true(f"configuration tables pointer {tables_pointer:#x} not converted",
                tables_pointer is not None and tables_pointer != tree.tables_at)


def boot_and_check(case, args):
    result = qemu_uefi.boot_uefi(args.image, cpu=case.cpu, append=case.append)
    checks = boot_test.Checks()
    checks.true("the kernel was not entered", result.report is not None)
    checks.true("no device-tree report from the kernel", result.tree is not None)
    if result.tree is not None:
        check_tree(checks, result.tree, case)
        descriptors = check_memory_map(checks, result.tree)
        check_runtime_regions(checks, result.tree, descriptors, case.novamap)
    return finish(case, result, checks)


def run_case(case, args):
    return run_when_present([args.image], boot_and_check, case, args)


CASES = {case.name: case for case in [
    Case("uefi.exit.virtual_map", "a command line, the runtime regions moved to virtual "
         "addresses", "console=ttyAMA0 root=/dev/vda"),
    Case("uefi.exit.virtual_map_a7", "the same on a Cortex-A7", "console=ttyAMA0",
         cpu="cortex-a7"),
    Case("uefi.exit.novamap", "efi=novamap: runtime regions keep their physical addresses",
         "efi=novamap", novamap=True),
    Case("uefi.exit.no_command_line", "no load options: no bootargs", None),
]}


if __name__ == "__main__":
    case_main(__doc__.splitlines()[0], CASES, [
        ("--image", "the boot image under test"),
        ("--symbols", "the image's nm listing"),
    ], run_case)
