"""The boot image as a boot loader sees it: header words, boot info table, payload bounds."""
import dataclasses
import lzma
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from image_layout import LAYOUT  # noqa: E402

HEADER_MAGIC = 0x016F2818
ENDIAN_MARKER = 0x04030201
TABLE_MARKER = 0x45454545
INFO_TABLE_TAG = 0x5A534C4B
XZ_MAGIC = b"\xfd7zXZ\x00"
XZ_FOOTER_MAGIC = b"YZ"
CODE_START = LAYOUT["IMAGE_CODE_OFFSET"]


@dataclasses.dataclass
class BootImage:
    data: bytes
    words: tuple                # the 16 header words
    info_table: tuple           # the seven words at info_table_offset, or () when out of the file
    stream_start: int           # offset of the payload's .xz stream, or -1

    def word(self, offset):
        return struct.unpack_from("<I", self.data, offset)[0]

    @property
    def size_word_offset(self):
        return self.info_table[2]

    @property
    def kernel_size(self):
        """The decompressed-size word, wherever it sits (it need not be aligned)."""
        return self.word(self.size_word_offset)

    @property
    def kernel_extra_size(self):
        return self.info_table[3]


def read_boot_image(path):
    with open(path, "rb") as f:
        data = f.read()
    words = struct.unpack_from("<16I", data, 0)
    table_offset = words[0x38 // 4]
    info = struct.unpack_from("<7I", data, table_offset) if table_offset + 28 <= len(data) else ()
    return BootImage(data, words, info, find_stream(data, info[2] if info else len(data)))


def find_stream(data, end):
    """The payload's stream: the first .xz magic from which a whole stream ends at `end`. The
    magic bytes also stand in the decoder's own constants, so the first match is not enough."""
    start = data.find(XZ_MAGIC, CODE_START)
    while 0 <= start < end:
        decoder = lzma.LZMADecompressor(format=lzma.FORMAT_XZ)
        try:
            decoder.decompress(data[start:end])
            if decoder.eof and not decoder.unused_data:
                return start
        except lzma.LZMAError:
            pass
        start = data.find(XZ_MAGIC, start + 1)
    return -1


def branch_target(word, address):
    """Target of an unconditional ARM B at address, or None when word is no such branch."""
    if word >> 24 != 0xEA:
        return None
    offset = word & 0xFFFFFF
    if offset & 0x800000:
        offset -= 1 << 24
    return address + 8 + offset * 4
