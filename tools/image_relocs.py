"""Link check of the boot image: no absolute address that the start-up fix-up does not cover.

The image is linked with its relocations kept (--emit-relocs). An absolute relocation against
a symbol that is a plain number (a size or offset set by the linker script) is no address. Any
other absolute relocation must lie in a word that the start-up code adjusts by the load offset:
the global offset table, or the link-time words at the head of image_layout_words (up to the
symbol image_layout_distances).
"""
import re
import subprocess

ABSOLUTE_TYPES = {
    "R_ARM_ABS32", "R_ARM_ABS32_NOI", "R_ARM_ABS16", "R_ARM_ABS12", "R_ARM_ABS8",
    "R_ARM_TARGET1", "R_ARM_MOVW_ABS_NC", "R_ARM_MOVT_ABS", "R_ARM_THM_MOVW_ABS_NC",
    "R_ARM_THM_MOVT_ABS", "R_ARM_THM_ABS5", "R_ARM_GOT_ABS",
}

def _symbols(readelf, elf):
    out = subprocess.run([readelf, "-sW", elf], check=True, capture_output=True, text=True).stdout
    table = {}
    for line in out.splitlines():
        f = line.split()
        if len(f) >= 8 and f[0].endswith(":") and f[0][:-1].isdigit():
            table[f[7]] = (int(f[1], 16), f[6])
    return table


def _loaded_sections(readelf, elf):
    out = subprocess.run([readelf, "-SW", elf], check=True, capture_output=True, text=True).stdout
    loaded = set()
    for line in out.splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+[0-9a-f]+\s+[0-9a-f]+\s+(\S*)", line)
        if m and "A" in m.group(2):
            loaded.add(m.group(1))
    return loaded


def _relocations(readelf, elf):
    """Relocations that apply to sections of the image (not to debugging information)."""
    loaded = _loaded_sections(readelf, elf)
    out = subprocess.run([readelf, "-rW", elf], check=True, capture_output=True, text=True).stdout
    section = None
    for line in out.splitlines():
        m = re.match(r"Relocation section '\.rel(\.[^']+)'", line)
        if m:
            section = m.group(1) if m.group(1) in loaded else None
            continue
        if section is None:
            continue
        f = line.split()
        if len(f) >= 3 and re.fullmatch(r"[0-9a-f]{8}", f[0]):
            symbol = f[4] if len(f) >= 5 else ""
            yield section, int(f[0], 16), f[2], symbol


def check(readelf, elf):
    """Returns a list of text lines, one per absolute address that nothing fixes up."""
    symbols = _symbols(readelf, elf)
    got = (symbols["global_offset_table_start"][0], symbols["global_offset_table_end"][0])
    layout = (symbols["image_layout_words"][0], symbols["image_layout_distances"][0])
    covered = [got, layout]
    faults = []
    for section, offset, rtype, symbol in _relocations(readelf, elf):
        if rtype not in ABSOLUTE_TYPES:
            continue
        if symbol in symbols and symbols[symbol][1] == "ABS":
            continue
        if any(lo <= offset < hi for lo, hi in covered):
            continue
        faults.append(f"{section} +0x{offset:x}: {rtype} against {symbol or '?'}")
    return faults
