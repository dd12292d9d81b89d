"""uefi_report.py: what the test kernel says about the device tree and the UEFI tables it was
handed, read back into Python, and the decoders of the records inside.

The kernel (tests/kernel/tree_report.cpp) writes raw bytes as hex, one line each, between its
first report line and "OVREL-KERNEL-END":
  OVREL-TREE at=A size=S reservations=N     (or "OVREL-TREE at=A -": no valid tree at A)
  OVREL-CHOSEN NAME HEX                     every /chosen property in tree order ("-": empty)
  OVREL-MMAP at=A size=S desc_size=D bytes=HEX   the descriptors /chosen points at
  OVREL-SYSTAB at=A tables_at=P bytes=HEX   the 72 bytes of the system table; P is where the
                                            configuration tables were read (virtual mapped back)
  OVREL-CONFIG guid=HEX at=A read_at=P bytes=HEX   one per configuration table; bytes of the
                                            known records only ("-" otherwise)
  OVREL-INITRD base=B size=S crc=C          CRC-32 over the initrd record's range
  OVREL-PAINT base=B line_bytes=L bits_per_pixel=N   (or "OVREL-PAINT -")
  OVREL-PEEK at=A value=V                   one per "tk.peek=" word of bootargs
All numbers are hex. parse_tree_report turns them into a TreeReport.
"""
import dataclasses
import struct
import uuid
from typing import Dict, List, Optional, Tuple

# Configuration-table GUIDs in text form.
MEMRESERVE_GUID = "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2"
MEMORY_MAP_GUID = "800f683f-d08b-423a-a293-965c3c6fe2b4"
CPU_STATE_GUID = "ef79e4aa-3c3d-4989-b902-07a943e550d2"
INITRD_GUID = "5568e427-68fc-4f3d-ac74-ca555231cc68"
FRAMEBUFFER_GUID = "e03fc20a-85dc-406e-b90e-4ab502371d95"
RNG_SEED_GUID = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
TPM_LOG_GUID = "b7799cb0-eca2-4943-9667-1fae07b747fa"
RT_PROPERTIES_GUID = "eb66918a-7eef-402a-842e-931d21c38ae9"
TCG2_FINAL_EVENTS_GUID = "1e2ed096-30e2-4254-bd89-863bbef82325"
DTB_GUID = "b1b621d5-f19c-41a5-830b-d9152c69aae0"

SYSTEM_TABLE_SIGNATURE = 0x5453595320494249  # "IBI SYST"
MEMORY_RUNTIME = 1 << 63

# The test pattern the kernel paints (see tree_report.cpp): four 32-pixel bars, red, green,
# blue, white, reversed in the lower half.
PAINT_WIDTH, PAINT_HEIGHT, PAINT_BAR = 128, 96, 32
PAINT_COLOURS = ((255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255))


def guid_text(raw):
    """16 bytes in the UEFI layout -> '8-4-4-4-12' text."""
    return str(uuid.UUID(bytes_le=bytes(raw)))


def guid_bytes(text):
    return uuid.UUID(text).bytes_le


@dataclasses.dataclass
class ConfigTable:
    guid: str
    address: int              # VendorTable as the firmware holds it
    read_at: int              # where the kernel read it (a virtual address mapped back)
    data: Optional[bytes]     # the payload of a known record, else None


@dataclasses.dataclass
class TreeReport:
    tree_at: int
    tree_size: Optional[int]            # None: no valid tree at tree_at
    reservations: Optional[int]
    chosen: Dict[str, bytes]
    mmap: Optional[Tuple[int, int, int, Optional[bytes]]] = None   # at, size, desc_size, bytes
    system_table_at: Optional[int] = None
    system_table: Optional[bytes] = None
    tables_at: Optional[int] = None
    configs: List[ConfigTable] = dataclasses.field(default_factory=list)
    initrd: Optional[Tuple[int, int, int]] = None                    # base, size, crc
    paint: Optional[dict] = None
    painted: bool = False               # an OVREL-PAINT line came (paint holds its fields)
    peeks: List[Tuple[int, int]] = dataclasses.field(default_factory=list)

    def config(self, guid):
        """The configuration table with this GUID, or None."""
        return next((c for c in self.configs if c.guid == guid), None)

    def chosen_u32(self, name):
        value = self.chosen.get(name)
        return None if value is None or len(value) != 4 else struct.unpack(">I", value)[0]

    def chosen_u64(self, name):
        value = self.chosen.get(name)
        return None if value is None or len(value) != 8 else struct.unpack(">Q", value)[0]

    def chosen_text(self, name):
        """A string property without its NUL, or None."""
        value = self.chosen.get(name)
        if value is None or not value.endswith(b"\0"):
            return None
        return value[:-1].decode("utf-8", errors="replace")


def hex_bytes(text):
    return None if text == "-" else bytes.fromhex(text)


def fields(words):
    return dict(word.partition("=")[::2] for word in words)


def parse_tree_report(output):
    """The tree part of the kernel's report in OUTPUT (its last one), or None without it."""
    lines = output.splitlines()
    starts = [i for i, line in enumerate(lines) if line.startswith("OVREL-TREE ")]
    if not starts:
        return None
    report = None
    for line in lines[starts[-1]:]:
        words = line.split()
        if not words:
            continue
        tag, rest = words[0], words[1:]
        if tag == "OVREL-KERNEL-END":
            break
        f = fields(rest) if tag != "OVREL-CHOSEN" else {}
        if tag == "OVREL-TREE":
            valid = "size" in f
            report = TreeReport(int(f["at"], 16), int(f["size"], 16) if valid else None,
                                int(f["reservations"], 16) if valid else None, {})
        elif tag == "OVREL-CHOSEN" and len(rest) == 2:
            report.chosen[rest[0]] = hex_bytes(rest[1]) or b""
        elif tag == "OVREL-MMAP":
            report.mmap = (int(f["at"], 16), int(f["size"], 16), int(f["desc_size"], 16),
                           hex_bytes(f["bytes"]))
        elif tag == "OVREL-SYSTAB":
            report.system_table_at = int(f["at"], 16)
            report.tables_at = int(f["tables_at"], 16)
            report.system_table = hex_bytes(f["bytes"])
        elif tag == "OVREL-CONFIG":
            report.configs.append(ConfigTable(guid_text(bytes.fromhex(f["guid"])),
                                              int(f["at"], 16), int(f["read_at"], 16),
                                              hex_bytes(f["bytes"])))
        elif tag == "OVREL-INITRD":
            report.initrd = (int(f["base"], 16), int(f["size"], 16), int(f["crc"], 16))
        elif tag == "OVREL-PAINT":
            report.painted = True
            report.paint = None if rest == ["-"] else {k: int(v, 16) for k, v in f.items()}
        elif tag == "OVREL-PEEK":
            report.peeks.append((int(f["at"], 16), int(f["value"], 16)))
    return report


# Decoders of the records. Each takes the payload bytes the kernel dumped.

def decode_system_table(data):
    signature, revision, header_size, crc = struct.unpack_from("<QIII", data, 0)
    words = struct.unpack_from("<12I", data, 24)
    names = ("firmware_vendor", "firmware_revision", "console_in_handle", "con_in",
             "console_out_handle", "con_out", "standard_error_handle", "std_err",
             "runtime_services", "boot_services", "number_of_table_entries",
             "configuration_table")
    return dict(signature=signature, revision=revision, header_size=header_size, crc=crc,
                **dict(zip(names, words)))


def decode_memory_descriptors(data, desc_size):
    """[{type, physical_start, virtual_start, pages, attribute}] from a descriptor array."""
    out = []
    for at in range(0, len(data) - desc_size + 1, desc_size):
        kind, physical, virtual, pages, attribute = struct.unpack_from("<I4xQQQQ", data, at)
        out.append(dict(type=kind, physical_start=physical, virtual_start=virtual, pages=pages,
                        attribute=attribute))
    return out


def decode_memory_map_record(data):
    map_size, desc_size, desc_version, map_key, buffer_size = struct.unpack_from("<5I", data, 0)
    return dict(map_size=map_size, desc_size=desc_size, desc_version=desc_version,
                map_key=map_key, buffer_size=buffer_size,
                descriptors=decode_memory_descriptors(data[0x18:0x18 + map_size], desc_size)
                if desc_size else [])


def decode_memreserve(data):
    first, second, third = struct.unpack_from("<IIQ", data, 0)
    return dict(word0=first, word1=second, word2=third)


def decode_cpu_state(data):
    names = ("cpsr_at_entry", "sctlr_at_entry", "cpsr_at_handoff", "sctlr_at_handoff")
    return dict(zip(names, struct.unpack_from("<4I", data, 0)))


def decode_initrd_record(data):
    base, size = struct.unpack_from("<II", data, 0)
    return dict(base=base, size=size)


def decode_framebuffer(data):
    record = dict(display_type=data[0x0F])
    record["width"], record["height"], record["bits_per_pixel"] = struct.unpack_from("<3H", data, 0x12)
    record["base_low"], record["byte_size"] = struct.unpack_from("<II", data, 0x18)
    record["line_bytes"], = struct.unpack_from("<H", data, 0x24)
    for i, name in enumerate(("red", "green", "blue", "spare")):
        record[name + "_width"], record[name + "_shift"] = data[0x26 + 2 * i], data[0x27 + 2 * i]
    record["page_count"], = struct.unpack_from("<H", data, 0x32)
    record["feature_flags"], record["base_high"] = struct.unpack_from("<II", data, 0x36)
    written = set(range(0x0F, 0x10)) | set(range(0x12, 0x20)) | set(range(0x24, 0x2E)) \
        | set(range(0x32, 0x34)) | set(range(0x36, 0x3E))
    record["reserved_nonzero"] = [i for i in range(64) if i not in written and data[i]]
    return record


def decode_rng_seed(data):
    size, = struct.unpack_from("<I", data, 0)
    return dict(size=size, seed=data[4:4 + size])


def decode_tpm_log_record(data):
    size, final_events_size = struct.unpack_from("<II", data, 0)
    return dict(size=size, final_events_size=final_events_size, log_format=data[8],
                log=data[9:9 + size], tail=data[9 + size:12 + size])


def decode_tpm_events(log, log_format):
    """[(pcr, event_type, digests {alg: bytes} or sha1 bytes, event data)] of a TPM log. A
    crypto-agile log starts with its Spec ID header in the TCG 1.2 form."""
    events, at, sizes = [], 0, {}
    while at + 32 <= len(log):
        if log_format == 1 or not events:
            pcr, kind = struct.unpack_from("<II", log, at)
            digest = log[at + 8:at + 28]
            size, = struct.unpack_from("<I", log, at + 28)
            data = log[at + 32:at + 32 + size]
            if log_format == 2:
                count, = struct.unpack_from("<I", data, 24)
                sizes = dict(struct.unpack_from(f"<{2 * count}H", data, 28)[i:i + 2]
                             for i in range(0, 2 * count, 2))
            events.append((pcr, kind, digest, data))
            at += 32 + size
            continue
        pcr, kind, count = struct.unpack_from("<III", log, at)
        at += 12
        digests = {}
        for _ in range(count):
            alg, = struct.unpack_from("<H", log, at)
            digests[alg] = log[at + 2:at + 2 + sizes[alg]]
            at += 2 + sizes[alg]
        size, = struct.unpack_from("<I", log, at)
        events.append((pcr, kind, digests, log[at + 4:at + 4 + size]))
        at += 4 + size
    return events


# The flattened device tree, read on the host (QEMU's dumpdtb, or a tree a test builds).

def parse_fdt(blob):
    """{'reservations': [(address, size)], 'nodes': {path: {name: bytes}}} of a tree blob."""
    magic, total, off_struct, off_strings, off_rsv, version = struct.unpack_from(">6I", blob, 0)
    if magic != 0xD00DFEED:
        raise ValueError("not a flattened device tree")
    reservations = []
    at = off_rsv
    while True:
        address, size = struct.unpack_from(">QQ", blob, at)
        if address == 0 and size == 0:
            break
        reservations.append((address, size))
        at += 16
    nodes, path, at = {}, [], off_struct
    while True:
        token, = struct.unpack_from(">I", blob, at)
        at += 4
        if token == 1:
            end = blob.index(b"\0", at)
            path.append(blob[at:end].decode())
            nodes["/" + "/".join(path[1:])] = {}
            at = (end + 4) & ~3
        elif token == 2:
            path.pop()
        elif token == 3:
            size, name_offset = struct.unpack_from(">II", blob, at)
            name_end = blob.index(b"\0", off_strings + name_offset)
            name = blob[off_strings + name_offset:name_end].decode()
            nodes["/" + "/".join(path[1:])][name] = blob[at + 8:at + 8 + size]
            at = (at + 8 + size + 3) & ~3
        elif token == 4:
            continue
        elif token == 9:
            break
        else:
            raise ValueError(f"bad token {token:#x} at {at - 4:#x}")
    return dict(reservations=reservations, nodes=nodes)


# Pictures from the QEMU monitor's screendump.

@dataclasses.dataclass
class Picture:
    width: int
    height: int
    pixels: bytes             # RGB, 3 bytes a pixel, rows top down

    def pixel(self, x, y):
        at = 3 * (y * self.width + x)
        return tuple(self.pixels[at:at + 3])


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    words, at = [], 0
    while len(words) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        words.append(data[at:end])
        at = end
    if words[0] != b"P6" or words[3] != b"255":
        raise ValueError(f"{path} is not an 8-bit binary PPM")
    width, height = int(words[1]), int(words[2])
    return Picture(width, height, data[at + 1:at + 1 + 3 * width * height])


def paint_colour(x, y):
    bar = x // PAINT_BAR
    return PAINT_COLOURS[bar if y < PAINT_HEIGHT // 2 else 3 - bar]


def paint_faults(picture):
    """Where the picture's top-left region differs from the kernel's pattern (at most a few)."""
    faults = []
    if picture.width < PAINT_WIDTH or picture.height < PAINT_HEIGHT:
        return [f"picture {picture.width}x{picture.height} smaller than the pattern"]
    for y in range(PAINT_HEIGHT):
        for x in range(PAINT_WIDTH):
            got, want = picture.pixel(x, y), paint_colour(x, y)
            if got != want:
                faults.append(f"pixel ({x}, {y}): got {got}, want {want}")
                if len(faults) >= 4:
                    return faults
    return faults
