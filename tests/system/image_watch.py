"""The image in the guest's memory, watched through QEMU's gdb stub: where the running image
stands at kernel entry (after its self-move, if it moved), whether it is the file's image fixed
up for that place, and how a boot that must stop ends (in the halt loop, with which message).

Addresses come from the image's nm listing; the placement rule is the start-up code's own
(kernel and section table above the arena, or the kernel ending below the fix-up code: no move;
otherwise a copy to (kernel end + 0x900) rounded down to 256 bytes, from the 32-byte boundary
at or below check_overlap_and_move).
"""
import dataclasses
import os
import struct
import sys
from typing import Optional

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from image_layout import LAYOUT  # noqa: E402

ARENA_SIZE = LAYOUT["ARENA_SIZE"]
SECTION_TABLE_SIZE = LAYOUT["SECTION_TABLE_SIZE"]
MOVE_GAP, MOVE_ALIGN, MOVE_BLOCK = 0x900, 0x100, 32
BRANCH_TO_SELF = 0xEAFFFFFE
TOP = 1 << 32


def running_base(symbols, load, kernel_address, kernel_size):
    """Where the image runs once the move test is passed: its load address, or the copy's base
    (the address that its offset 0 would have), or None when the size carries past the top."""
    end = kernel_address + kernel_size
    stack_top = load + symbols["startup_stack_top"]
    if end >= TOP:
        return None
    if kernel_address >= stack_top + ARENA_SIZE + SECTION_TABLE_SIZE:
        return load
    if end <= load + symbols["fixup_unpack_and_hand_off"]:
        return load
    destination = (end + MOVE_GAP) & ~(MOVE_ALIGN - 1)
    base = destination - (symbols["check_overlap_and_move"] & ~(MOVE_BLOCK - 1))
    if base + symbols["startup_stack_top"] + ARENA_SIZE >= TOP:
        return None
    return base


def nearest_symbol(symbols, offset):
    below = [(value, name) for name, value in symbols.items() if value <= offset]
    if not below:
        return f"{offset:#x}"
    value, name = max(below)
    return f"{name}+{offset - value:#x}"


def fixed_up_image(data, symbols, base):
    """The file's bytes as the start-up code leaves them at base: every word of the global
    offset table moved by base, the word after it recording base."""
    image = bytearray(data)
    start, end = symbols["global_offset_table_start"], symbols["global_offset_table_end"]
    for offset in range(start, end, 4):
        word = struct.unpack_from("<I", image, offset)[0]
        struct.pack_into("<I", image, offset, (word + base) % TOP)
    struct.pack_into("<I", image, end, base % TOP)
    return bytes(image)


def image_faults(memory, data, symbols, base, first):
    """Differences between memory (the guest's bytes from base + first to the end of the file
    data) and the file fixed up for base: each wrong table word, then the other bytes."""
    want = fixed_up_image(data, symbols, base)[first:]
    if memory == want:
        return []
    faults = []
    start, end = symbols["global_offset_table_start"], symbols["global_offset_table_end"]
    for offset in range(start, end + 4, 4):
        got = struct.unpack_from("<I", memory, offset - first)[0]
        expected = struct.unpack_from("<I", want, offset - first)[0]
        if got != expected:
            what = "load offset recorded after the table" if offset == end else (
                f"global offset table word {(offset - start) // 4}")
            faults.append(f"{what} at {base + offset:#x}: got {got:#x}, want {expected:#x}")
    table = range(start - first, end + 4 - first)
    wrong = [i for i in range(len(want)) if memory[i] != want[i] and i not in table]
    if wrong:
        at = first + wrong[0]
        faults.append(f"{len(wrong)} bytes besides the table differ from the file, the first at "
                      f"{base + at:#x} ({nearest_symbol(symbols, at)})")
    return faults


@dataclasses.dataclass
class Halt:
    base: Optional[int]         # image base whose halt routine was entered, None if none was
    message: Optional[str]      # the message it was given
    looping: bool               # reached its branch to itself and stays there
    pc: int                     # where the guest stood at the end
    kernel_entered: bool


def halt_loop_offset(data, symbols):
    """Offset of halt_with_message's branch to itself, the loop it ends in."""
    start = symbols["halt_with_message"]
    for offset in range(start, start + 0x100, 4):
        if struct.unpack_from("<I", data, offset)[0] == BRANCH_TO_SELF:
            return offset
    raise ValueError("no branch to itself in halt_with_message")


def watch_halt(stub, data, symbols, bases, kernel_address, seconds):
    """Runs the guest to the halt routine of an image at one of bases and on into its loop;
    a kernel entry, or no stop within `seconds`, ends the watch early."""
    entries = {base + symbols["halt_with_message"]: base for base in bases}
    for address in list(entries) + [kernel_address]:
        stub.breakpoint(address)
    pc, stopped = stub.resume_until(seconds)
    if stopped or pc not in entries:
        return Halt(None, None, False, pc, pc == kernel_address)
    base = entries[pc]
    message = stub.read_string(stub.register(0))
    for address in list(entries) + [kernel_address]:
        stub.breakpoint(address, on=False)
    loop = base + halt_loop_offset(data, symbols)
    stub.breakpoint(loop)
    pc, stopped = stub.resume_until(seconds)
    looping = not stopped and pc == loop
    if looping:
        stub.breakpoint(loop, on=False)
        stub.step()
        pc = stub.register(15)
        looping = pc == loop
    return Halt(base, message, looping, pc, False)


def describe_pc(pc, symbols, bases):
    for base in bases:
        if base is not None and 0 <= pc - base < symbols["startup_stack_top"]:
            return f"{pc:#x} ({nearest_symbol(symbols, pc - base)} of the image at {base:#x})"
    return f"{pc:#x} (outside the image; an exception vector if low)"
