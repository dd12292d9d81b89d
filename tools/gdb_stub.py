"""QEMU's gdb stub, spoken directly: the few remote-protocol packets that the boot tests and the
boot-cost breakdown need (registers, breakpoints, memory, monitor commands, stop and go).

started(command, timeout) runs a QEMU command line halted at reset with the stub on a private
socket and yields a StubRun (the process, the stub, the console output).
"""
import contextlib
import os
import socket
import subprocess
import tempfile
import time

PC = 15
# One memory packet's worth: QEMU's stub answers at most a few KiB of hex per packet.
MEMORY_CHUNK = 0x400


class StubClosed(ConnectionError):
    pass


class GdbStub:
    def __init__(self, path, timeout):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        deadline = time.monotonic() + 10
        while True:
            try:
                self.sock.connect(path)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.sock.settimeout(timeout)
        self.buffer = b""
        self.breakpoints = set()
        # The stub answers single-register packets only once the target description was read.
        self.command("qXfer:features:read:target.xml:0,ffb")

    def _receive(self):
        while True:
            start = self.buffer.find(b"$")
            end = self.buffer.find(b"#", start)
            if start >= 0 and end >= 0 and len(self.buffer) >= end + 3:
                packet = self.buffer[start + 1:end]
                self.buffer = self.buffer[end + 3:]
                self.sock.sendall(b"+")
                return packet.decode()
            data = self.sock.recv(65536)
            if not data:
                raise StubClosed("gdb stub closed")
            self.buffer += data

    def command(self, text):
        checksum = sum(text.encode()) & 0xFF
        self.sock.sendall(f"${text}#{checksum:02x}".encode())
        return self._receive()

    def register(self, n):
        return int.from_bytes(bytes.fromhex(self.command(f"p{n:x}")), "little")

    def set_register(self, n, value):
        self.command(f"P{n:x}={value.to_bytes(4, 'little').hex()}")

    def read_memory(self, address, size):
        data = b""
        while len(data) < size:
            length = min(MEMORY_CHUNK, size - len(data))
            reply = self.command(f"m{address + len(data):x},{length:x}")
            if reply.startswith("E") or len(reply) != 2 * length:
                raise ValueError(f"cannot read {length:#x} bytes at {address + len(data):#x}")
            data += bytes.fromhex(reply)
        return data

    def read_word(self, address):
        return int.from_bytes(self.read_memory(address, 4), "little")

    def read_string(self, address, limit=256):
        data = self.read_memory(address, limit)
        return data.split(b"\0", 1)[0].decode("latin-1")

    def write_memory(self, address, data):
        self.command(f"M{address:x},{len(data):x}:{data.hex()}")

    def monitor(self, text):
        """A QEMU monitor command, through the stub; returns what the monitor printed."""
        reply = self.command("qRcmd," + text.encode().hex())
        printed = ""
        while reply.startswith("O") and reply != "OK":
            printed += bytes.fromhex(reply[1:]).decode(errors="replace")
            reply = self._receive()
        if reply != "OK":
            raise ValueError(f"monitor command {text!r}: {reply}")
        return printed

    def save_memory(self, address, size, path):
        """size bytes of physical memory from address into the file at path."""
        printed = self.monitor(f'pmemsave {address:#x} {size:#x} "{path}"')
        if printed.strip():
            raise ValueError(f"pmemsave: {printed.strip()}")

    def breakpoint(self, address, on=True):
        self.command(f"{'Z' if on else 'z'}0,{address:x},4")
        if on:
            self.breakpoints.add(address)
        else:
            self.breakpoints.discard(address)

    def step(self):
        return self.command("s")

    def resume(self):
        """Runs to the next stop; returns the PC there, or None when QEMU exited. The stub does
        not step over a breakpoint at the PC itself, so that one is lifted for one step."""
        pc = self.register(PC)
        if pc in self.breakpoints:
            self.command(f"z0,{pc:x},4")
            reply = self.step()
            self.command(f"Z0,{pc:x},4")
            if reply.startswith(("W", "X")):
                return None
            pc = self.register(PC)
            if pc in self.breakpoints:
                return pc
        reply = self.command("c")
        if reply.startswith(("W", "X")):
            return None
        return self.register(PC)

    def resume_until(self, seconds):
        """As resume, but stops the guest after `seconds` of waiting for a stop (a guest that
        never reaches a breakpoint); returns (PC, whether it was stopped that way)."""
        self.sock.settimeout(seconds)
        try:
            return self.resume(), False
        except socket.timeout:
            self.sock.sendall(b"\x03")
            self._receive()
            return self.register(PC), True

    def detach_and_run(self):
        """Lets the guest run on without breakpoints (to its own end)."""
        for address in list(self.breakpoints):
            self.breakpoint(address, on=False)
        try:
            self.command("c")
        except (OSError, StubClosed):
            pass


class StubRun:
    """A QEMU run under the stub: the process, the stub, and the console output so far."""

    def __init__(self, process, stub, output_path):
        self.process = process
        self.stub = stub
        self.output_path = output_path

    def output(self):
        with open(self.output_path, "rb") as f:
            return f.read()

    def wait(self, timeout):
        """Lets the guest run on to its own end; the exit status, or None after the timeout."""
        self.stub.detach_and_run()
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None


@contextlib.contextmanager
def started(command, timeout, stub_class=GdbStub):
    """Runs QEMU (command, a qemu-system-arm line) halted at reset under the stub; a guest
    still running on the way out is killed."""
    with tempfile.TemporaryDirectory(prefix="gdb-stub-") as work:
        path = os.path.join(work, "gdb")
        output_path = os.path.join(work, "console")
        with open(output_path, "wb") as output:
            process = subprocess.Popen(
                list(command) + ["-S", "-gdb", f"unix:{path},server=on,wait=off"],
                stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)
        try:
            yield StubRun(process, stub_class(path, timeout), output_path)
        finally:
            if process.poll() is None:
                process.kill()
            process.wait()
