"""The image's geometry as include/image_layout.h defines it, for the Python tests: the same
numbers the linker script, the assembly and C++ take."""
import os
import re

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "include",
                      "image_layout.h")


def read_layout(header=HEADER):
    """Every `#define NAME NUMBER` of the header, by name."""
    with open(header) as f:
        text = f.read()
    return {m.group(1): int(m.group(2), 0)
            for m in re.finditer(r"^#define (\w+) +(0x[0-9a-fA-F]+|\d+)\b", text, flags=re.M)}


LAYOUT = read_layout()
