#!/usr/bin/env python3
"""uefi_platform_test.py CASE --image IMG: what the platform steps of the UEFI front end hand
the kernel under the real firmware (AAVMF32): the boot random seed, the TPM event log, the PCI
bus-master stop, and silence where the firmware lacks a protocol.

Each case boots the image through tools/qemu_uefi.py and reads the test kernel's report of the
configuration tables and its peeks. Exit status 0 passed, 1 failed, 77 skipped (no image, no
firmware or no swtpm installed, or an image without the boot flow that leads to these steps: its
symbols lack prepare_and_boot).
"""
import dataclasses
import hashlib
import os
import struct
import sys
from typing import Callable

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from case_main import case_main  # noqa: E402
import qemu_uefi  # noqa: E402
import uefi_report  # noqa: E402
from uefi_test import Checks, finish, run_when_present  # noqa: E402

APPEND = "console=ttyAMA0 root=/dev/vda"

EV_NO_ACTION, EV_EVENT_TAG = 3, 6
TPM_ALG_SHA256 = 0x000B
LOAD_OPTIONS_TAG = 0x8F3B22ED
LOAD_OPTIONS_TEXT = b"LOADED_IMAGE::LoadOptions\0"

# The virt board's ECAM window (32-bit CPUs) and the Command register of bus 0, device 1: the
# bridge of the PCI cases.
ECAM = 0x3F000000
BRIDGE_COMMAND = ECAM | (0 << 20) | (1 << 15) | (0 << 12) | 0x04
BUS_MASTER_ENABLE = 0x0004
BRIDGED_DEVICES = ["pci-bridge,id=br1,chassis_nr=1", "virtio-rng-pci,bus=br1,addr=0x3"]

# The front end's messages of these steps, in part.
SEED_WARNINGS = ("memory for RNG seed", "Failed to obtain seed", "bootloader-supplied seed")
PCI_ERRORS = ("locate PCI I/O handles", "'pci_handle'", "disable PCI busmastering")


def check_silent(checks, result, texts):
    for text in texts:
        checks.true(f"console shows {text!r}", text not in result.console)


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    what: str
    run: Callable


def booted(checks, result):
    """True when the kernel ran and reported its tables."""
    checks.true("the image returned to the firmware", not result.returned_to_firmware)
    checks.true("the run hit its timeout", not result.timed_out)
    checks.true("no tree report from the kernel", result.tree is not None)
    return result.tree is not None


def seed_of(result):
    table = result.tree.config(uefi_report.RNG_SEED_GUID)
    return None if table is None else uefi_report.decode_rng_seed(table.data)


def rng_seed(case, args):
    """With an RNG device the kernel gets 32 fresh seed bytes, different on every boot."""
    checks = Checks()
    seeds = []
    for _ in range(2):
        result = qemu_uefi.boot_uefi(args.image, append=APPEND, devices=["virtio-rng-pci"])
        if not booted(checks, result):
            return finish(case, result, checks)
        seed = seed_of(result)
        checks.true("no seed record among the configuration tables", seed is not None)
        if seed is None:
            return finish(case, result, checks)
        checks.equal("seed size", seed["size"], 32)
        checks.true("seed bytes all zero", any(seed["seed"]))
        check_silent(checks, result, SEED_WARNINGS)
        seeds.append(seed["seed"])
    checks.true("the same seed on two boots", seeds[0] != seeds[1])
    return finish(case, result, checks)


def no_seed_source(case, args):
    """Without an RNG device and without a "RandomSeed" variable: no record and no warning."""
    result = qemu_uefi.boot_uefi(args.image, append=APPEND)
    checks = Checks()
    if booted(checks, result):
        checks.true("a seed record without a source", seed_of(result) is None)
        check_silent(checks, result, SEED_WARNINGS)
    return finish(case, result, checks)


def spec_id_digest_sizes(header_data):
    """{algorithm: digest size} of the Spec ID event's data."""
    count, = struct.unpack_from("<I", header_data, 24)
    pairs = struct.unpack_from(f"<{2 * count}H", header_data, 28)
    return {pairs[i]: pairs[i + 1] for i in range(0, 2 * count, 2)}


def walk_crypto_agile_log(checks, log):
    """The events of a crypto-agile log as (type, digests, data), walked by their own sizes;
    records faults where the header or the sizes do not hold."""
    pcr, kind = struct.unpack_from("<II", log, 0)
    digest = log[8:28]
    size, = struct.unpack_from("<I", log, 28)
    header = log[32:32 + size]
    checks.equal("Spec ID header PCR, type and digest", (pcr, kind, digest),
                 (0, EV_NO_ACTION, bytes(20)))
    checks.equal("Spec ID signature", header[:16], b"Spec ID Event03\0")
    sizes = spec_id_digest_sizes(header)
    checks.true("the header lists SHA-256", TPM_ALG_SHA256 in sizes)
    events, at = [], 32 + size
    while at < len(log):
        kind, count = struct.unpack_from("<II", log, at + 4)
        at += 12
        digests = {}
        for _ in range(count):
            algorithm, = struct.unpack_from("<H", log, at)
            if algorithm not in sizes:
                checks.faults.append(f"algorithm {algorithm:#x} not in the Spec ID header")
                return events
            digests[algorithm] = log[at + 2:at + 2 + sizes[algorithm]]
            at += 2 + sizes[algorithm]
        data_size, = struct.unpack_from("<I", log, at)
        events.append((kind, digests, log[at + 4:at + 4 + data_size]))
        at += 4 + data_size
    checks.equal("the events' sizes add up to the record's size", at, len(log))
    return events


def tpm_log(case, args):
    """With a TPM the kernel gets a crypto-agile copy of the firmware's log, ending with the
    tagged event of the load options, whose SHA-256 digest is that of the raw UTF-16 options."""
    result = qemu_uefi.boot_uefi(args.image, append=APPEND, tpm=True)
    checks = Checks()
    if not booted(checks, result):
        return finish(case, result, checks)
    table = result.tree.config(uefi_report.TPM_LOG_GUID)
    checks.true("no TPM log record among the configuration tables", table is not None)
    if table is None:
        return finish(case, result, checks)
    record = uefi_report.decode_tpm_log_record(table.data)
    checks.equal("log_format", record["log_format"], 2)
    checks.equal("the three bytes after the log", record["tail"], bytes(3))
    checks.equal("log bytes present", len(record["log"]), record["size"])
    events = walk_crypto_agile_log(checks, record["log"])
    checks.true("no event after the Spec ID header", bool(events))
    if events:
        kind, digests, data = events[-1]
        checks.equal("last event's type", kind, EV_EVENT_TAG)
        tag, tag_size = struct.unpack_from("<II", data, 0) if len(data) >= 8 else (None, None)
        checks.equal("last event's tag", tag, LOAD_OPTIONS_TAG)
        checks.equal("last event's tagged data", data[8:8 + (tag_size or 0)], LOAD_OPTIONS_TEXT)
        options = (APPEND + "\0").encode("utf-16-le")
        checks.equal("SHA-256 digest of the load options", digests.get(TPM_ALG_SHA256),
                     hashlib.sha256(options).digest())
    return finish(case, result, checks)


def bridge_command(checks, result):
    peeks = dict(result.tree.peeks)
    checks.true("no peek of the bridge's Command register", BRIDGE_COMMAND in peeks)
    return peeks.get(BRIDGE_COMMAND, 0) & 0xFFFF


def pci_bus_master_stopped(case, args):
    """With efi=disable_early_pci_dma the bridge's Bus Master Enable is clear at the kernel."""
    result = qemu_uefi.boot_uefi(args.image, devices=BRIDGED_DEVICES,
                                 append=f"{APPEND} efi=disable_early_pci_dma "
                                        f"tk.peek={BRIDGE_COMMAND:x}")
    checks = Checks()
    if booted(checks, result):
        command = bridge_command(checks, result)
        checks.equal("bridge Command & Bus Master Enable", command & BUS_MASTER_ENABLE, 0)
        checks.equal("bridge Command, other bits", command & ~BUS_MASTER_ENABLE, 0x0003)
        check_silent(checks, result, PCI_ERRORS)
    return finish(case, result, checks)


def pci_left_alone(case, args):
    """Without the option the bridge stays as the firmware left it, bus mastering on."""
    result = qemu_uefi.boot_uefi(args.image, devices=BRIDGED_DEVICES,
                                 append=f"{APPEND} tk.peek={BRIDGE_COMMAND:x}")
    checks = Checks()
    if booted(checks, result):
        checks.equal("bridge Command", bridge_command(checks, result), 0x0007)
    return finish(case, result, checks)


CASES = {case.name: case for case in [
    Case("uefi.platform.rng_seed", "a virtio RNG gives a 32-byte seed, fresh on every boot",
         rng_seed),
    Case("uefi.platform.no_seed_source", "no RNG and no seed variable: no record, no warning",
         no_seed_source),
    Case("uefi.platform.tpm_log", "the TPM log copy ends with the load options' tagged event",
         tpm_log),
    Case("uefi.platform.pci_bus_master_stopped", "efi=disable_early_pci_dma stops a bridge's "
         "bus mastering", pci_bus_master_stopped),
    Case("uefi.platform.pci_left_alone", "without the option the bridge keeps bus mastering",
         pci_left_alone),
]}


def run_case(case, args):
    return run_when_present([args.image], case.run, case, args)


if __name__ == "__main__":
    case_main(__doc__.splitlines()[0], CASES, [("--image", "the boot image under test"),
                                                ("--symbols", "nm listing of that image")],
              run_case)
