#!/usr/bin/env python3
"""uefi_report_test.py: the host-side decoders that the UEFI system tests rely on, against
fixtures built here by the formats' own rules: a crypto-agile TPM log, a framebuffer record
with its unaligned fields, the paint check against a picture drawn with a wrong line length,
and the report parser on a report with every kind of line. Exit status 0 passed, 1 failed."""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import uefi_report  # noqa: E402

FAULTS = []


def check(what, got, want):
    if got != want:
        FAULTS.append(f"{what}: got {got!r}, want {want!r}")


def crypto_agile_log():
    """Spec ID header (SHA-1 and SHA-256), then two events; the second at an odd offset."""
    id_event = b"Spec ID Event03\0" + struct.pack("<IBBBBI", 0, 0, 2, 0, 2, 2) \
        + struct.pack("<4H", 0x0004, 20, 0x000B, 32) + b"\0"
    header = struct.pack("<II20sI", 0, 3, bytes(20), len(id_event)) + id_event
    events = b""
    for pcr, kind, data in ((9, 0xD, b"abc"), (9, 0x80000001, b"initrd")):
        events += struct.pack("<III", pcr, kind, 2) + struct.pack("<H", 4) + bytes([pcr]) * 20 \
            + struct.pack("<H", 0xB) + bytes([kind & 0xFF]) * 32 + struct.pack("<I", len(data)) + data
    return header + events


def test_tpm_events():
    events = uefi_report.decode_tpm_events(crypto_agile_log(), 2)
    check("event count", len(events), 3)
    check("header event", events[0][:2], (0, 3))
    check("second event", events[2][:2], (9, 0x80000001))
    check("second event digests", events[2][2], {4: bytes([9]) * 20, 0xB: bytes([1]) * 32})
    check("second event data", events[2][3], b"initrd")


def test_framebuffer():
    data = bytearray(64)
    data[0x0F] = 0x70
    struct.pack_into("<3HII", data, 0x12, 800, 600, 32, 0x80000000, 3200 * 600)
    struct.pack_into("<H8B", data, 0x24, 3200, 8, 16, 8, 8, 8, 0, 8, 24)
    struct.pack_into("<H", data, 0x32, 1)
    struct.pack_into("<II", data, 0x36, 3, 0x1)      # unaligned fields
    data[0x3F] = 7                                    # a reserved byte written by mistake
    record = uefi_report.decode_framebuffer(bytes(data))
    check("framebuffer fields", {k: record[k] for k in ("width", "height", "line_bytes",
                                                        "red_shift", "spare_shift",
                                                        "feature_flags", "base_high")},
          dict(width=800, height=600, line_bytes=3200, red_shift=16, spare_shift=24,
               feature_flags=3, base_high=1))
    check("reserved bytes found", record["reserved_nonzero"], [0x3F])


def picture(line_pixels):
    """The kernel's pattern as a framebuffer of 200 x 100 pixels would show it when the
    kernel steps `line_pixels` per line."""
    width, height = 200, 100
    pixels = bytearray(3 * width * height)
    for y in range(uefi_report.PAINT_HEIGHT):
        for x in range(uefi_report.PAINT_WIDTH):
            at = y * line_pixels + x
            pixels[3 * at:3 * at + 3] = bytes(uefi_report.paint_colour(x, y))
    return uefi_report.Picture(width, height, bytes(pixels))


def test_paint_check():
    check("right line length", uefi_report.paint_faults(picture(200)), [])
    check("line one pixel short is seen", bool(uefi_report.paint_faults(picture(199))), True)


def test_report_parser():
    output = "\n".join([
        "noise OVREL-TREE at=1",
        "OVREL-KERNEL entry=40008000",
        "OVREL-TREE at=4f000000 size=00001000 reservations=00000000",
        "OVREL-CHOSEN bootargs 61620000",
        "OVREL-CHOSEN empty -",
        "OVREL-SYSTAB at=5f000000 tables_at=5f000100 bytes=4942",
        "OVREL-CONFIG guid=0ac23fe0dc856e40b90e4ab502371d95 at=20000000 read_at=5f001000 bytes=00ff",
        "OVREL-CONFIG guid=0ac23fe0dc856e40b90e4ab502371d96 at=5f002000 read_at=5f002000 bytes=-",
        "OVREL-PAINT -",
        "OVREL-PEEK at=3f008004 value=00100007",
        "OVREL-KERNEL-END",
        "OVREL-CHOSEN after the end 00",
    ])
    tree = uefi_report.parse_tree_report(output)
    check("chosen", tree.chosen, {"bootargs": b"ab\0\0", "empty": b""})
    check("framebuffer entry", tree.config(uefi_report.FRAMEBUFFER_GUID),
          uefi_report.ConfigTable(uefi_report.FRAMEBUFFER_GUID, 0x20000000, 0x5F001000,
                                  b"\x00\xff"))
    check("unknown entry payload", tree.configs[1].data, None)
    check("paint refused", (tree.painted, tree.paint), (True, None))
    check("peeks", tree.peeks, [(0x3F008004, 0x00100007)])


def main():
    for test in (test_tpm_events, test_framebuffer, test_paint_check, test_report_parser):
        test()
    for fault in FAULTS:
        print(f"FAILED: {fault}")
    print("passed" if not FAULTS else f"{len(FAULTS)} failed")
    return 1 if FAULTS else 0


if __name__ == "__main__":
    sys.exit(main())
