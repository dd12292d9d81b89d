#!/usr/bin/env python3
"""uefi_graphics_test.py CASE --image IMG --symbols TXT: one boot of the graphics step under the real firmware.

Each case boots the image under AAVMF32 with QEMU's ramfb (640x480, 800x600 current, 1024x768,
all BGR), a Blt-only virtio-gpu or no display, a "video=efifb:" request or none, and checks the
framebuffer record the test kernel finds among the configuration tables. Where a record is
there, the kernel paints its pattern using only the record's base, line length, pixel size and
component shifts and widths, and the screen QEMU shows (a monitor screendump) must be that
pattern: a record that merely looks right does not pass.
Exit status 0 passed, 1 failed, 77 skipped (no image, no firmware installed, or an image without
its boot flow yet).
"""
import dataclasses
import os
import sys
from typing import Callable, Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
from case_main import case_main  # noqa: E402
import qemu_boot  # noqa: E402
import qemu_uefi  # noqa: E402
import uefi_report  # noqa: E402
from uefi_test import Checks, finish, run_when_present  # noqa: E402

RAMFB = ["ramfb"]
KEY_PROMPT = "Press any key to continue (or wait 10 seconds)"
# The firmware's ramfb: 32-bit pixels, blue in the lowest byte.
BGR_COMPONENTS = dict(red_width=8, red_shift=16, green_width=8, green_shift=8,
                      blue_width=8, blue_shift=0, spare_width=8, spare_shift=24)


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    what: str
    video: Optional[str]                   # the "video=" value, or None for no option
    devices: Tuple[str, ...] = tuple(RAMFB)
    size: Optional[Tuple[int, int]] = None  # the mode the record must describe; None: no record
    message: Optional[str] = None           # a front-end error the console must show
    listing: bool = False                   # the mode listing and a key sent at its prompt


def checks_for_record(checks, record, size):
    width, height = size
    checks.equal("record size", (record["width"], record["height"]), size)
    checks.equal("display type", record["display_type"], 0x70)
    checks.equal("bits per pixel", record["bits_per_pixel"], 32)
    checks.equal("line bytes", record["line_bytes"], 4 * width)
    checks.equal("byte size", record["byte_size"], 4 * width * height)
    checks.equal("components", {k: record[k] for k in BGR_COMPONENTS}, BGR_COMPONENTS)
    checks.equal("page count", record["page_count"], 1)
    checks.equal("feature flags", record["feature_flags"], 1)
    checks.equal("base high", record["base_high"], 0)
    checks.true("base low is 0", record["base_low"] != 0)
    checks.equal("reserved bytes not zero", record["reserved_nonzero"], [])


def run_case(case, args):
    words = ["console=ttyAMA0", "tk.paint"]
    if case.video is not None:
        words.insert(1, f"video={case.video}")
    steps = []
    if case.listing:
        steps.append(qemu_uefi.Step(KEY_PROMPT, keys="\r"))
    # The kernel waits for a key after its report; the screen is read first (there is none
    # to read without a display device).
    screendump = "painted" if case.size is not None else None
    steps.append(qemu_uefi.Step(qemu_boot.REPORT_END, keys="\r", screendump=screendump))
    result = qemu_uefi.boot_uefi(args.image, append=" ".join(words), devices=list(case.devices),
                                 steps=steps, timeout=60)
    checks = Checks()
    checks.true("the run hit its timeout", not result.timed_out)
    checks.true("the image returned to the firmware", not result.returned_to_firmware)
    checks.equal("steps done", result.steps_done, len(steps))
    checks.true("no kernel report", result.report is not None and result.tree is not None)
    if result.tree is None:
        return finish(case, result, checks)

    entry = result.tree.config(uefi_report.FRAMEBUFFER_GUID)
    if case.size is None:
        checks.true("a framebuffer table was left installed", entry is None)
        checks.equal("paint", (result.tree.painted, result.tree.paint), (True, None))
    else:
        checks.true("no framebuffer table", entry is not None and entry.data is not None)
        if entry is not None and entry.data is not None:
            record = uefi_report.decode_framebuffer(entry.data)
            checks_for_record(checks, record, case.size)
            checks.equal("painted at", (result.tree.paint or {}).get("base"), record["base_low"])
        screen = result.screens.get("painted")
        checks.true("no screendump", screen is not None)
        if screen is not None:
            checks.equal("screen size", (screen.width, screen.height), case.size)
            checks.equal("pattern faults", uefi_report.paint_faults(screen), [])

    console = result.console
    errors = [line for line in console.splitlines() if "EFI stub: ERROR" in line]
    want = [f"EFI stub: {case.message}"] if case.message else []
    checks.equal("front-end errors", errors, want)
    if case.listing:
        for line in ("Available graphics modes are 0-2",
                     "  * = current mode", "  - = unusable mode",
                     "Mode   0   : Resolution 640x480-bgr",
                     "Mode   1 * : Resolution 800x600-bgr",
                     "Mode   2   : Resolution 1024x768-bgr",
                     KEY_PROMPT):
            checks.true(f"listing line {line!r} missing", line in console.splitlines())
    return finish(case, result, checks)


CASES = {case.name: case for case in [
    Case("uefi.graphics.current", "no request: the record describes the current 800x600 mode",
         None, size=(800, 600)),
    Case("uefi.graphics.auto", "auto: the largest mode, 1024x768", "efifb:auto",
         size=(1024, 768)),
    Case("uefi.graphics.mode0", "mode=0: 640x480", "efifb:mode=0", size=(640, 480)),
    Case("uefi.graphics.resolution", "a resolution with its pixel format",
         "efifb:1024x768-bgr", size=(1024, 768)),
    Case("uefi.graphics.no_such_mode", "a resolution no mode has: the current mode stays",
         "efifb:1280x1024", size=(800, 600), message="ERROR: Couldn't find requested mode"),
    Case("uefi.graphics.list", "the listing, then a key on the serial console goes on",
         "efifb:list", size=(800, 600), listing=True),
    Case("uefi.graphics.no_display", "no graphics device: no record", None, devices=(),
         size=None),
    Case("uefi.graphics.blt_only", "a Blt-only device is passed over: no record remains", None,
         devices=("virtio-gpu-pci",), size=None),
]}


def run(case, args):
    return run_when_present([args.image], run_case, case, args)


if __name__ == "__main__":
    case_main(__doc__.splitlines()[0], CASES, [
        ("--image", "the boot image under test"),
        ("--symbols", "the image's nm listing"),
    ], run)
