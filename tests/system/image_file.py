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


def read_varint(data, offset):
    """An .xz variable-length integer at offset: (value, offset after it)."""
    value = shift = 0
    while True:
        byte = data[offset]
        offset += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, offset


def block_checks(image):
    """Offsets in the file of each block's check field (CRC-32, 4 bytes), from the stream's
    index: a block's unpadded size counts its header, data and check; the check follows the
    padding of the data to 4 bytes, and blocks start on 4 bytes."""
    data, end = image.data, image.size_word_offset
    backward_size = (struct.unpack_from("<I", data, end - 8)[0] + 1) * 4
    offset = end - 12 - backward_size + 1        # past the index indicator
    count, offset = read_varint(data, offset)
    checks, block = [], image.stream_start + 12
    for _ in range(count):
        unpadded, offset = read_varint(data, offset)
        _, offset = read_varint(data, offset)
        checks.append(block + (unpadded - 4 + 3) // 4 * 4)
        block += (unpadded + 3) // 4 * 4
    return checks


def read_symbols(path):
    """An nm listing (ADDRESS TYPE NAME lines) as a dict of name to address."""
    symbols = {}
    with open(path) as f:
        for line in f:
            words = line.split()
            if len(words) == 3:
                symbols[words[2]] = int(words[0], 16)
    return symbols


def branch_target(word, address):
    """Target of an unconditional ARM B at address, or None when word is no such branch."""
    if word >> 24 != 0xEA:
        return None
    offset = word & 0xFFFFFF
    if offset & 0x800000:
        offset -= 1 << 24
    return address + 8 + offset * 4
