#!/usr/bin/env python3
"""uefi_files_test.py CASE --image IMG: the initial RAM disk and a device tree from a file,
booted under the real firmware (AAVMF32).

QEMU's -initrd FILE makes the firmware serve FILE through Load File 2 on the initrd's vendor
media path, append " initrd=initrd" to the load options, and put FILE as "initrd" on the small
volume the image is loaded from; so "dtb=initrd" names the same bytes as a file. Without
-initrd there is no provider, and "initrd=" words name files on that volume. The folder cases
start the image from the firmware's shell on a FAT disk, which is then the image's volume. The test kernel
reports the configuration tables, the CRC-32 over the initrd record's range and the
/chosen properties of the tree it was handed.
Exit status 0 passed, 1 failed, 77 skipped (no image, firmware or swtpm installed).
"""
import os
import random
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from case_main import case_main  # noqa: E402
import qemu_uefi  # noqa: E402
import uefi_report  # noqa: E402
from uefi_test import Case, Checks, finish, has_line, run_when_present  # noqa: E402

FROM_PROVIDER = "EFI stub: Loaded initrd from OVREL_EFI_INITRD_MEDIA_GUID device path"
MEASURED = "EFI stub: Measured initrd data into PCR 9"
LOADED = "Loaded initrd"
FROM_FILE = "EFI stub: Using DTB from command line"
TRUNCATED = "EFI stub: ERROR: Truncated device tree! foo!"
NOT_BUILT = "EFI stub: ERROR: Unable to construct new device tree."
MARKER = b"from the file\0"

# A tree of its own: the marker in /chosen shows that the kernel got this tree, not the
# firmware's (which has "rng-seed" there).
TREE_SOURCE = """/dts-v1/;
/ {
    #address-cells = <2>;
    #size-cells = <2>;
    compatible = "ovrel,test-virt";
    chosen { ovrel,test-marker = "from the file"; };
    memory@40000000 { device_type = "memory"; reg = <0 0x40000000 0 0x40000000>; };
    ovrel-test { payload = [%s]; };
};
"""


def initrd_bytes(size):
    rng = random.Random(size)
    return bytes(rng.randrange(256) for _ in range(size))


def tree_bytes(work):
    """A compiled tree whose size is not a multiple of a page."""
    source = os.path.join(work, "tree.dts")
    with open(source, "w") as f:
        f.write(TREE_SOURCE % " ".join(f"{i & 0xff:02x}" for i in range(5000)))
    return subprocess.run(["dtc", "-I", "dts", "-O", "dtb", source], check=True,
                          capture_output=True).stdout


def boot_with_initrd(work, data, **options):
    path = os.path.join(work, "initrd.bin")
    with open(path, "wb") as f:
        f.write(data)
    return qemu_uefi.boot_uefi(options.pop("image"), initrd=path, **options)


def hard_limit(report):
    """The highest address the initrd may reach: the kernel's 4 MiB block + 512 MiB."""
    return (report["entry"] & ~0x3FFFFF) + 0x20000000


def check_initrd(checks, result, data):
    """The record names exactly the file's bytes, below the hard limit."""
    checks.equal("QEMU exit status", result.exit_status, 0)
    if result.report is None or result.tree is None:
        checks.faults.append("no kernel report")
        return
    table = result.tree.config(uefi_report.INITRD_GUID)
    checks.true("no initrd configuration table", table is not None)
    checks.equal("initrd (size, CRC-32)", result.tree.initrd and result.tree.initrd[1:],
                 (len(data), zlib.crc32(data)))
    if table is not None and table.data is not None and result.tree.initrd:
        checks.equal("initrd record", table.data, struct.pack("<II", result.tree.initrd[0],
                                                              len(data)))
        end = result.tree.initrd[0] + len(data) - 1
        checks.true(f"initrd ends at {end:#x}, past the hard limit {hard_limit(result.report):#x}",
                    end <= hard_limit(result.report))


def initrd_from_provider(case, args):
    data = initrd_bytes(300001)
    with tempfile.TemporaryDirectory(prefix="uefi-files-") as work:
        result = boot_with_initrd(work, data, image=args.image, append="console=ttyAMA0",
                                  tpm=case.name.endswith("measured"))
    checks = Checks()
    check_initrd(checks, result, data)
    checks.true("no message of the provider's initrd", has_line(result.console, FROM_PROVIDER))
    if case.name.endswith("measured"):
        checks.true("no message of the measurement", has_line(result.console, MEASURED))
        checks.true("the measurement reported before the provider's initrd",
                    result.console.find(FROM_PROVIDER) < result.console.find(MEASURED))
    else:
        checks.true("measured without a TPM", MEASURED not in result.console)
    return finish(case, result, checks)


def initrd_switched_off(case, args):
    with tempfile.TemporaryDirectory(prefix="uefi-files-") as work:
        result = boot_with_initrd(work, initrd_bytes(4096), image=args.image,
                                  append="console=ttyAMA0 noinitrd")
    checks = Checks()
    checks.equal("QEMU exit status", result.exit_status, 0)
    if result.tree is None:
        checks.faults.append("no kernel report")
        return finish(case, result, checks)
    checks.true("an initrd table despite noinitrd",
                result.tree.config(uefi_report.INITRD_GUID) is None)
    checks.equal("initrd reported", result.tree.initrd, None)
    checks.true("an initrd message despite noinitrd", LOADED not in result.console)
    return finish(case, result, checks)


# The device-path text of the volume the firmware loads a -kernel image from (its kernel
# loader's file system: "kernel", "initrd", "cmdline" = the -append text and a NUL). Without
# -initrd there is no Load File 2 provider, so "initrd=" files are loaded.
IMAGE_VOLUME = "VenMedia(1428F772-B64A-441E-B8C3-9EBDD7F893C7)"
FROM_FILES = "EFI stub: Loaded initrd from command line option"


def initrd_from_files(case, args):
    """Two "initrd=" files, one by a plain name, one by a device-path text naming the volume:
    they reach the kernel back to back, unmeasured even with a TPM."""
    append = f"console=ttyAMA0 initrd=kernel initrd={IMAGE_VOLUME}/cmdline"
    result = qemu_uefi.boot_uefi(args.image, append=append, tpm=True)
    with open(args.image, "rb") as f:
        image = f.read()
    checks = Checks()
    check_initrd(checks, result, image + append.encode() + b"\0")
    checks.true("no message of an initrd from the options", has_line(result.console, FROM_FILES))
    checks.true("an initrd from the options was measured", MEASURED not in result.console)
    return finish(case, result, checks)


def initrd_device_only(case, args):
    """A text naming only the volume fails the initrd with its warning; the boot goes on."""
    result = qemu_uefi.boot_uefi(args.image, append=f"initrd=kernel initrd={IMAGE_VOLUME}")
    checks = Checks()
    checks.equal("QEMU exit status", result.exit_status, 0)
    checks.true("no warning of the device-only path",
                has_line(result.console,
                         "EFI stub: WARNING: Unexpected device path node type: (7f, ff)"))
    checks.true("no initrd error",
                has_line(result.console, "EFI stub: ERROR: Failed to load initrd: 0x80000001"))
    if result.tree is not None:
        checks.true("an initrd table after the failure",
                    result.tree.config(uefi_report.INITRD_GUID) is None)
    return finish(case, result, checks)


def tree_from_file(case, args):
    with tempfile.TemporaryDirectory(prefix="uefi-files-") as work:
        tree = tree_bytes(work)
        result = boot_with_initrd(work, tree, image=args.image, append="dtb=initrd")
    checks = Checks()
    check_initrd(checks, result, tree)
    checks.true("no message of a tree from the command line", has_line(result.console, FROM_FILE))
    if result.tree is not None:
        chosen = result.tree.chosen
        checks.equal("/chosen ovrel,test-marker (the file's own)",
                     chosen.get("ovrel,test-marker"), MARKER)
        checks.true("/chosen has the firmware tree's rng-seed", "rng-seed" not in chosen)
        checks.equal("/chosen bootargs", chosen.get("bootargs"), b"dtb=initrd initrd=initrd\0")
        checks.true("no ovrel,uefi-system-table in /chosen",
                    "ovrel,uefi-system-table" in chosen)
        checks.equal("reservations", result.tree.reservations, 0)
    return finish(case, result, checks)


def tree_file_truncated(case, args):
    with tempfile.TemporaryDirectory(prefix="uefi-files-") as work:
        tree = tree_bytes(work)
        result = boot_with_initrd(work, tree[:-64], image=args.image, append="dtb=initrd")
    checks = Checks()
    checks.true("the image did not return to the firmware", result.returned_to_firmware)
    checks.true("a kernel report from a truncated tree", result.report is None)
    console = result.console
    checks.true("no truncation message", has_line(console, TRUNCATED))
    checks.true("no construction message after it",
                TRUNCATED in console and has_line(console[console.find(TRUNCATED):], NOT_BUILT))
    return finish(case, result, checks)


# Started from the firmware's shell on a FAT disk (the image as \\ovrel.efi): the disk is the
# image's own volume, and its device-path text is the disk's, as the first PCI device.
DISK_VOLUME = "PciRoot(0x0)/Pci(0x1,0x0)"
SHELL_TIMEOUT = 75          # the shell's 5 s countdown first, and room for a loaded machine
NOT_READ = "EFI stub: ERROR: Failed to read file\n"


def disk_files():
    """A folder EFI (holding a folder of its own) and a file in a folder, sub/x.txt."""
    return {"EFI/ovrel/notes.txt": b"a folder, not a file\n", "sub/x.txt": initrd_bytes(70001)}


def has_lines(console, lines):
    """Whether the console holds these whole lines, one after the other."""
    return ("\n" + console).find("\n" + lines) >= 0


def check_no_exception(checks, result):
    checks.true("the firmware reported an exception", "Exception" not in result.output)


def initrd_folder(case, args):
    """A folder named by "initrd=" is refused before it is read; the kernel is entered without
    an initrd."""
    result = qemu_uefi.boot_uefi(args.image, shell_args="initrd=EFI", disk_files=disk_files(),
                                 timeout=SHELL_TIMEOUT)
    checks = Checks()
    check_no_exception(checks, result)
    checks.equal("QEMU exit status", result.exit_status, 0)
    checks.true("no refusal and initrd error lines",
                has_lines(result.console,
                          NOT_READ + "EFI stub: ERROR: Failed to load initrd: 0x8000000f\n"))
    if result.tree is None:
        checks.faults.append("no kernel report")
    else:
        checks.true("an initrd table after the refusal",
                    result.tree.config(uefi_report.INITRD_GUID) is None)
        checks.equal("initrd reported", result.tree.initrd, None)
    return finish(case, result, checks)


def tree_folder(case, args):
    """A folder named by "dtb=" is refused before it is read; the boot takes its fail path back
    to the shell."""
    result = qemu_uefi.boot_uefi(args.image, shell_args="dtb=EFI", disk_files=disk_files(),
                                 timeout=SHELL_TIMEOUT)
    checks = Checks()
    check_no_exception(checks, result)
    checks.true("the image did not return to the shell", result.returned_to_firmware)
    checks.true("a kernel report after a refused tree", result.report is None)
    checks.true("no refusal and fail-path lines",
                has_lines(result.console,
                          NOT_READ + "EFI stub: ERROR: Failed to load device tree!\n"
                          "EFI stub: ERROR: Failed to update FDT and exit boot services\n"))
    return finish(case, result, checks)


def initrd_in_folder(case, args):
    """The firmware makes one file-path node of each folder of a path text: the disk's path to
    sub/x.txt, written with '/' and with '\\', names the same file twice."""
    files = disk_files()
    words = [f"initrd={DISK_VOLUME}/sub/x.txt", f"initrd={DISK_VOLUME}/sub\\x.txt"]
    result = qemu_uefi.boot_uefi(args.image, shell_args=" ".join(words), disk_files=files,
                                 timeout=SHELL_TIMEOUT)
    checks = Checks()
    check_no_exception(checks, result)
    check_initrd(checks, result, files["sub/x.txt"] * 2)
    checks.true("no message of an initrd from the options",
                has_lines(result.console, FROM_FILES + "\n"))
    return finish(case, result, checks)


CASES = {case.name: case for case in [
    Case("uefi.initrd.provider", "-initrd: the firmware's Load File 2 initrd reaches the kernel",
         initrd_from_provider),
    Case("uefi.initrd.measured", "-initrd with a TPM: the initrd is measured into PCR 9",
         initrd_from_provider),
    Case("uefi.initrd.files", "initrd= files by plain name and by device-path text",
         initrd_from_files),
    Case("uefi.initrd.device_only", "initrd= naming only a volume: warning, boot goes on",
         initrd_device_only),
    Case("uefi.initrd.noinitrd", "noinitrd: no initrd table and no message", initrd_switched_off),
    Case("uefi.initrd.folder", "initrd= naming a folder: refused unread, kernel without initrd",
         initrd_folder),
    Case("uefi.initrd.in_folder", "initrd= by a disk path through a folder, with '/' and '\\'",
         initrd_in_folder),
    Case("uefi.dtb.from_file", "dtb=initrd: the file's tree reaches the kernel, new /chosen",
         tree_from_file),
    Case("uefi.dtb.folder", "dtb= naming a folder: refused unread, the boot's fail path",
         tree_folder),
    Case("uefi.dtb.truncated", "a tree file shorter than its totalsize fails the boot",
         tree_file_truncated),
]}


def run_case(case, args):
    return run_when_present([args.image], case.run, case, args)


if __name__ == "__main__":
    case_main(__doc__.splitlines()[0], CASES, [("--image", "the boot image")], run_case)
