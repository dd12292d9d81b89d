#!/usr/bin/env python3
"""qemu_uefi.py IMAGE [options]: boots an image under the 32-bit ARM UEFI firmware (AAVMF32) in
qemu-system-arm and shows what the front end printed and what the test kernel was handed.

As a module: boot_uefi(image, ...) runs one boot and returns a UefiResult: QEMU's exit status
(None when the run was stopped), whether it hit its timeout, whether the image returned to the
firmware (the firmware's "BdsDxe: failed to load" ends the run at once), the serial output with
ANSI escapes and CR removed, the console text before the kernel's report (the front end's
messages among the firmware's), the kernel's first report line parsed as qemu_boot.parse_report
does, the tree part of its report (uefi_report.TreeReport), and what the run's steps gathered.

The board is virt with 1024 MiB, the firmware's code read-only and a private copy of its
variables, the image as -kernel (the firmware starts it as an EFI application), optionally
-append, -initrd, further -device options, a software TPM 2.0 (swtpm, on tpm-tis-device), a
FAT disk on virtio holding given files (and, with image_on_disk, the image as EFI/BOOT/BOOTARM.EFI
in place of -kernel: started without load options; or, with shell_args, the image as \ovrel.efi
beside a startup.nsh that the firmware's shell runs after its countdown: "fs0:", then
"\ovrel.efi ARGS", so that the image gets ARGS as its load options from the disk, which is the
first PCI device, PciRoot(0x0)/Pci(0x1,0x0)) and a QEMU monitor on a private socket. Every file of a run lives in its own temporary folder, so
runs may go side by side.

Steps act on the console while the run goes: once the output holds a step's text (each step
waits for its own text after the previous step's), the runner sends its keys on the serial
line, takes a screendump (a PPM, read back as uefi_report.Picture) or reads guest memory
through the monitor (xp). The test kernel waits for a key after its report when bootargs hold
"tk.paint" or "tk.wait", so a step at "OVREL-KERNEL-END" can look at the machine before it
sends the key that ends the run.
"""
import argparse
import dataclasses
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from typing import Dict, List, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import qemu_boot  # noqa: E402
import uefi_report  # noqa: E402

FIRMWARE_DIRS = ("/usr/share/AAVMF",)
FIRMWARE_CODE = os.environ.get("OVREL_AAVMF_CODE", "AAVMF32_CODE.fd")
FIRMWARE_VARS = os.environ.get("OVREL_AAVMF_VARS", "AAVMF32_VARS.fd")
SWTPM = os.environ.get("OVREL_SWTPM", "swtpm")
# What the firmware prints when the image came back to it: after -kernel (the load option of
# QEMU's kernel loader, which has no status of ours in it) and after a start from a disk.
RETURNED_TO_FIRMWARE = "BdsDxe: failed to load"
FAILED_TO_START = "BdsDxe: failed to start"
DISK_IMAGE_PATH = "EFI/BOOT/BOOTARM.EFI"   # what the firmware starts from a disk on its own
SHELL_IMAGE_PATH = "ovrel.efi"             # what startup.nsh starts
# The shell's prompt on the disk: once more after the image's command line, the image came back.
SHELL_PROMPT = "FS0:\\> "
MEMORY_MIB = 1024
RAM_START = 0x40000000
SOCKET_WAIT = 5.0          # seconds for swtpm's and QEMU's sockets to appear


class FirmwareMissing(Exception):
    """The firmware files or swtpm are not installed (tests skip)."""


@dataclasses.dataclass
class Step:
    """Something the runner does once the console shows `at`."""
    at: str
    keys: str = ""                      # sent on the serial line, after the other actions
    screendump: Optional[str] = None    # a name: the picture lands in result.screens[name]
    memory: tuple = ()                  # (name, address, word count) each: result.memory[name]


@dataclasses.dataclass
class UefiResult:
    command: list
    exit_status: Optional[int]
    timed_out: bool
    returned_to_firmware: bool
    returned_line: Optional[str]        # the firmware's line saying so (a start from a disk
                                        # ends it with the image's status, e.g. ": Unsupported")
    output: str
    console: str
    report: Optional[dict]
    tree: Optional[uefi_report.TreeReport]
    screens: Dict[str, uefi_report.Picture]
    memory: Dict[str, List[int]]
    steps_done: int
    seconds: float


def firmware_file(name):
    if os.path.isabs(name):
        return name if os.path.isfile(name) else None
    for folder in FIRMWARE_DIRS:
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            return path
    return None


def firmware_files():
    """(code, vars) of AAVMF32; FirmwareMissing when the package is not installed."""
    code, variables = firmware_file(FIRMWARE_CODE), firmware_file(FIRMWARE_VARS)
    if not code or not variables:
        raise FirmwareMissing("no AAVMF32 firmware (install qemu-efi-arm)")
    return code, variables


def uefi_command(image, code, variables, monitor, cpu="cortex-a15", append=None, initrd=None,
                 devices=(), tpm_socket=None, extra_args=(), disk=None, shell_disk=False):
    """image None: no -kernel (the firmware boots from the disk); shell_disk: the disk as the
    first PCI device, ahead of every other -device."""
    command = [qemu_boot.QEMU, "-M", "virt", "-cpu", cpu, "-m", str(MEMORY_MIB),
               "-nographic", "-serial", "stdio", "-monitor", f"unix:{monitor},server,nowait",
               "-nic", "none", "-semihosting-config", "enable=on,target=native",
               "-drive", f"if=pflash,format=raw,readonly=on,file={code}",
               "-drive", f"if=pflash,format=raw,file={variables}"]
    if image is not None:
        command += ["-kernel", image]
    if disk is not None and shell_disk:
        command += ["-drive", f"if=none,format=raw,file={disk},id=d0",
                    "-device", "virtio-blk-pci,drive=d0"]
    elif disk is not None:
        command += ["-drive", f"file={disk},format=raw,if=virtio"]
    if append is not None:
        command += ["-append", append]
    if initrd is not None:
        command += ["-initrd", initrd]
    for device in devices:
        command += ["-device", device]
    if tpm_socket:
        command += ["-chardev", f"socket,id=chrtpm,path={tpm_socket}",
                    "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                    "-device", "tpm-tis-device,tpmdev=tpm0"]
    return command + list(extra_args)


def wait_for_path(path, process, seconds=SOCKET_WAIT):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        if process.poll() is not None or time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def start_swtpm(work):
    """A TPM 2.0 emulator serving one QEMU connection; returns (process, socket path)."""
    if shutil.which(SWTPM) is None:
        raise FirmwareMissing("no swtpm (install swtpm and swtpm-tools)")
    state = os.path.join(work, "tpm")
    os.mkdir(state)
    path = os.path.join(work, "swtpm.sock")
    process = subprocess.Popen([SWTPM, "socket", "--tpm2", "--tpmstate", f"dir={state}",
                                "--ctrl", f"type=unixio,path={path}", "--terminate"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    if not wait_for_path(path, process):
        stop(process)
        raise RuntimeError("swtpm did not open its socket")
    return process, path


def make_disk(work, files):
    """A FAT disk image holding files {path on the disk: bytes or a host file's path}."""
    total = sum(len(v) if isinstance(v, bytes) else os.path.getsize(v) for v in files.values())
    path = os.path.join(work, "disk.img")
    kib = max(32768, (total >> 10) * 2 + 16384)
    subprocess.run(["mkfs.vfat", "-C", path, str(kib)], check=True, capture_output=True)
    folders = sorted({"/".join(name.split("/")[:i]) for name in files
                      for i in range(1, name.count("/") + 1)}, key=len)
    for folder in folders:
        subprocess.run(["mmd", "-i", path, "::/" + folder], check=True, capture_output=True)
    for name, value in files.items():
        source = value
        if isinstance(value, bytes):
            source = os.path.join(work, "disk-file")
            with open(source, "wb") as f:
                f.write(value)
        subprocess.run(["mcopy", "-i", path, source, "::/" + name], check=True,
                       capture_output=True)
    return path


def stop(process):
    if process.poll() is None:
        process.kill()
    process.wait()


class Monitor:
    """The QEMU human monitor on a unix socket: one command at a time, answer up to the prompt."""

    PROMPT = b"(qemu) "

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(path)
        self.read_to_prompt()

    def read_to_prompt(self):
        data = b""
        while not data.endswith(self.PROMPT):
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            data += chunk
        return qemu_boot.clean_output(data)

    def command(self, text):
        self.sock.sendall(text.encode() + b"\n")
        return self.read_to_prompt()

    def close(self):
        self.sock.close()


def read_words(monitor, address, count):
    """`count` 32-bit words of guest physical memory from `address` (xp)."""
    answer = monitor.command(f"xp /{count}wx {address:#x}")
    words = []
    for line in answer.splitlines():
        if re.match(r"^[0-9a-f]+:", line):
            words += [int(w, 16) for w in line.split(":", 1)[1].split()]
    return words[:count]


def run_step(step, monitor, process, work, result):
    if step.screendump:
        path = os.path.join(work, f"screen-{len(result.screens)}.ppm")
        monitor.command(f"screendump {path}")
        result.screens[step.screendump] = uefi_report.read_ppm(path)
    for name, address, count in step.memory:
        result.memory[name] = read_words(monitor, address, count)
    if step.keys:
        process.stdin.write(step.keys.encode())
        process.stdin.flush()


def startup_script(args):
    """startup.nsh for the shell: CR LF lines, the disk's volume, then the image with ARGS."""
    return f"fs0:\r\n\\{SHELL_IMAGE_PATH} {args}\r\n".encode()


def returned_to_shell(text):
    """The shell's prompt after the image's command line (the image came back), or None. The
    firmware's line on the disk's boot option that fails before the shell does not count."""
    at = text.find(SHELL_PROMPT + "\\" + SHELL_IMAGE_PATH)
    if at >= 0 and SHELL_PROMPT in text[at + len(SHELL_PROMPT):]:
        return SHELL_PROMPT.rstrip()
    return None


def returned_line(text):
    """The whole line of the firmware's report that the image came back, or None."""
    for marker in (RETURNED_TO_FIRMWARE, FAILED_TO_START):
        at = text.find(marker)
        if at >= 0 and "\n" in text[at:]:
            return text[at:text.index("\n", at)]
    return None


def console_text(output):
    """The output before the kernel's report: the firmware's and the front end's text."""
    at = output.find(qemu_boot.REPORT_START)
    return output if at < 0 else output[:at]


def run_qemu(command, monitor_path, steps, timeout, work, returned=returned_line):
    """Runs QEMU to its end, the timeout or the firmware's line that the image came back, doing
    the steps on the way (monitor_path: the -monitor unix socket of the command; work: a folder
    for screendumps; returned: what finds that line, returned_to_shell for a start from the
    shell). Also serves boots without the firmware. Returns a UefiResult."""
    result = UefiResult(command, None, False, False, None, "", "", None, None, {}, {}, 0, 0.0)
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
    raw, monitor, pending = b"", None, list(steps)
    searched = 0             # where the next step's text is looked for
    start = time.monotonic()
    try:
        while True:
            left = timeout - (time.monotonic() - start)
            if left <= 0:
                result.timed_out = True
                break
            ready, _, _ = select.select([process.stdout], [], [], min(left, 0.2))
            if ready:
                chunk = os.read(process.stdout.fileno(), 65536)
                if not chunk:
                    break
                raw += chunk
            text = qemu_boot.clean_output(raw)
            while pending and pending[0].at in text[searched:]:
                searched = text.index(pending[0].at, searched) + len(pending[0].at)
                if monitor is None and (pending[0].screendump or pending[0].memory):
                    if not wait_for_path(monitor_path, process):
                        raise RuntimeError("QEMU did not open its monitor socket")
                    monitor = Monitor(monitor_path)
                run_step(pending.pop(0), monitor, process, work, result)
                result.steps_done += 1
            result.returned_line = returned(text)
            if result.returned_line is not None:
                result.returned_to_firmware = True
                break
            if not ready and process.poll() is not None:
                break
    finally:
        if monitor:
            monitor.close()
        if process.poll() is None:
            process.kill()
        rest, _ = process.communicate()
        raw += rest or b""
    if not result.timed_out and not result.returned_to_firmware:
        result.exit_status = process.returncode
    result.seconds = time.monotonic() - start
    result.output = qemu_boot.clean_output(raw)
    result.console = console_text(result.output)
    result.report = qemu_boot.parse_report(result.output)
    result.tree = uefi_report.parse_tree_report(result.output)
    return result


def boot_uefi(image, cpu="cortex-a15", append=None, initrd=None, devices=(), tpm=False,
              steps=(), timeout=45, extra_args=(), disk_files=None, image_on_disk=False,
              shell_args=None):
    """Boots IMAGE once under the firmware; see the module's description. disk_files: {path
    on the disk: bytes or a host file} for a FAT disk; shell_args: start the image from the
    disk through the shell with these load options (give the timeout the shell's countdown).
    FirmwareMissing when the firmware (or, with tpm, swtpm) is not installed."""
    from_disk = image_on_disk or shell_args is not None
    if from_disk and (append is not None or initrd is not None):
        raise ValueError("an image started from the disk gets no -append or -initrd")
    if image_on_disk and shell_args is not None:
        raise ValueError("the image starts from the disk either on its own or from the shell")
    code, variables = firmware_files()
    with tempfile.TemporaryDirectory(prefix="qemu-uefi-") as work:
        files = dict(disk_files or {})
        if image_on_disk:
            files[DISK_IMAGE_PATH] = image
        if shell_args is not None:
            files[SHELL_IMAGE_PATH] = image
            files["startup.nsh"] = startup_script(shell_args)
        disk = make_disk(work, files) if files else None
        vars_copy = os.path.join(work, "vars.fd")
        shutil.copyfile(variables, vars_copy)
        monitor_path = os.path.join(work, "monitor.sock")
        tpm_process, tpm_socket = start_swtpm(work) if tpm else (None, None)
        command = uefi_command(None if from_disk else image, code, vars_copy, monitor_path,
                               cpu, append, initrd, devices, tpm_socket, extra_args, disk,
                               shell_disk=shell_args is not None)
        try:
            result = run_qemu(command, monitor_path, steps, timeout, work,
                              returned_to_shell if shell_args is not None else returned_line)
        finally:
            if tpm_process:
                stop(tpm_process)
    return result


def describe_tree(tree):
    """Readable lines of the tree part of the report."""
    if tree.tree_size is None:
        return [f"no device tree at {tree.tree_at:#010x}"]
    lines = [f"device tree at {tree.tree_at:#010x}, {tree.tree_size:#x} bytes, "
             f"{tree.reservations} memory reservations", "  /chosen:"]
    for name, value in tree.chosen.items():
        text = value[:-1].decode(errors="replace") if value.endswith(b"\0") and len(value) > 1 \
            and all(32 <= b < 127 for b in value[:-1]) else value.hex()
        lines.append(f"    {name} = {text}")
    if tree.system_table is not None:
        table = uefi_report.decode_system_table(tree.system_table)
        good = table["signature"] == uefi_report.SYSTEM_TABLE_SIGNATURE
        lines.append(f"  system table at {tree.system_table_at:#010x}: signature "
                     f"{'good' if good else 'BAD'}, revision {table['revision']:#x}, "
                     f"{table['number_of_table_entries']} configuration tables at "
                     f"{table['configuration_table']:#010x} (read at {tree.tables_at:#010x})")
    names = {value: name[:-5].lower() for name, value in vars(uefi_report).items()
             if name.endswith("_GUID")}
    for entry in tree.configs:
        size = "" if entry.data is None else f", {len(entry.data)} bytes"
        lines.append(f"    {entry.guid} {names.get(entry.guid, '?'):16} at {entry.address:#010x}{size}")
    if tree.initrd:
        base, size, crc = tree.initrd
        lines.append(f"  initrd at {base:#010x}, {size:#x} bytes, CRC-32 {crc:#010x}")
    if tree.painted:
        lines.append("  painted: " + ", ".join(f"{k} {v:#x}" for k, v in tree.paint.items())
                     if tree.paint else "  paint: no framebuffer")
    for address, value in tree.peeks:
        lines.append(f"  word at {address:#010x} = {value:#010x}")
    return lines


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("image")
    parser.add_argument("--cpu", default="cortex-a15", help="cortex-a15 (default) or cortex-a7")
    parser.add_argument("--append", help="the command line (load options)")
    parser.add_argument("--initrd", help="initial RAM disk file")
    parser.add_argument("--device", action="append", default=[], help="a further -device option")
    parser.add_argument("--tpm", action="store_true", help="attach a software TPM 2.0")
    parser.add_argument("--disk-file", action="append", default=[], metavar="NAME=FILE",
                        help="put FILE on a FAT disk as NAME (for example dtb/board.dtb=x.dtb)")
    parser.add_argument("--image-on-disk", action="store_true",
                        help=f"start the image from the disk as {DISK_IMAGE_PATH} (no load options)")
    parser.add_argument("--shell-args", metavar="ARGS",
                        help=f"start the image from the disk as \\{SHELL_IMAGE_PATH} through the "
                             "shell's startup.nsh, with ARGS as its load options")
    parser.add_argument("--screendump", metavar="PPM",
                        help="after the kernel's report, save the screen here (the command line "
                             "should hold tk.paint or tk.wait)")
    parser.add_argument("--timeout", type=float, default=30, help="seconds (default 30)")
    parser.add_argument("--verbose", action="store_true", help="show the command and the whole output")
    parser.add_argument("qemu_args", nargs="*", help="further QEMU arguments, after --")
    args = parser.parse_intermixed_args(argv)

    steps = []
    if args.screendump:
        steps = [Step(qemu_boot.REPORT_END, keys="\r", screendump="screen")]
    files = dict(item.split("=", 1) for item in args.disk_file)
    try:
        result = boot_uefi(args.image, args.cpu, args.append, args.initrd, args.device, args.tpm,
                           steps, args.timeout, args.qemu_args, files, args.image_on_disk,
                           args.shell_args)
    except (FirmwareMissing, ValueError) as error:
        print(f"qemu_uefi: {error}", file=sys.stderr)
        return 1
    if args.verbose:
        print("qemu   " + " ".join(result.command))
    status = ("timed out" if result.timed_out else "the image returned to the firmware"
              if result.returned_to_firmware else f"exit status {result.exit_status}")
    if result.returned_line and result.returned_line.startswith(FAILED_TO_START):
        status += " (" + result.returned_line.rsplit(": ", 1)[1] + ")"
    print(f"qemu   {status} after {result.seconds:.2f} s")
    print("--- console ---" if not args.verbose else "--- output ---")
    print((result.output if args.verbose else result.console).rstrip())
    print("---------------")
    if result.report is None:
        print("no report from the kernel")
        return 1
    print(qemu_boot.describe_report(result.report, RAM_START))
    if result.tree:
        print("\n".join(describe_tree(result.tree)))
    if args.screendump and "screen" in result.screens:
        picture = result.screens["screen"]
        with open(args.screendump, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (picture.width, picture.height) + picture.pixels)
        print(f"screen {picture.width}x{picture.height} saved in {args.screendump}")
    return 0 if result.exit_status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
