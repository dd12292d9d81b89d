#!/usr/bin/env python3
"""replay_test.py --host HOST --work DIR --inputs PATTERN... -- COMMAND...: every input that the
fuzzer has found or started from, through the ARM decoder with guard pages, held to the host's
results.

PATTERN: glob patterns of input files (a folder that does not exist yet matches nothing; the
count of each is printed). COMMAND runs the ARM tree's replay program (xz_replay.cpp) under its
emulator; HOST is the host tree's. Both decode the same inputs; the test passes when both exit 0
(no fault, no signal) and print the same lines.
"""
import argparse
import glob
import os
import subprocess
import sys


def inputs(patterns):
    found = []
    for pattern in patterns:
        files = sorted(p for p in glob.glob(pattern) if os.path.isfile(p))
        print(f"{len(files):6d} inputs from {pattern}")
        found += files
    return found


def run(label, command, list_path, files):
    """The replay's result lines and whether it ran clean (exit 0: no fault, no signal)."""
    result = subprocess.run(command + [list_path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, errors="replace")
    lines = [line for line in result.stdout.splitlines() if not line.startswith("FAULT ")]
    for line in result.stdout.splitlines():
        if line.startswith("FAULT "):
            print(f"FAILED ({label}): {line}")
    if result.returncode not in (0, 1):
        done = {line.split(" room ")[0] for line in lines}
        left = [f for f in files if f not in done]
        culprit = left[0] if left else "(after the last input)"
        print(f"FAILED ({label}): ended by status {result.returncode} while replaying {culprit}")
    if result.returncode != 0 and result.stderr.strip():
        print(result.stderr.rstrip()[-3000:])
    return lines, result.returncode == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--inputs", nargs="+", required=True)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no replay command after --")
    files = inputs(args.inputs)
    os.makedirs(args.work, exist_ok=True)
    list_path = os.path.join(args.work, "inputs.list")
    with open(list_path, "w") as f:
        f.write("".join(path + "\n" for path in files))
    if not os.path.isfile(args.host):
        print(f"FAILED: no host replay program at {args.host} (the host tree is built first)")
        return 1
    arm, arm_clean = run("ARM", command, list_path, files)
    host, host_clean = run("host", [args.host], list_path, files)
    differences = [(a, h) for a, h in zip(arm, host) if a != h]
    if len(arm) != len(host):
        differences.append((f"{len(arm)} lines", f"{len(host)} lines"))
    for a, h in differences[:10]:
        print(f"FAILED: ARM  {a}\n        host {h}")
    if differences:
        print(f"{len(differences)} lines differ")
    if differences or not arm_clean or not host_clean:
        return 1
    print(f"{len(files)} inputs, {len(arm)} rooms: no fault, ARM and host agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
