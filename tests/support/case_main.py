"""The command line that every case-by-case system test shares.

`SCRIPT --list` prints the case names (CMake makes one ctest test of each); `SCRIPT CASE
OPTIONS...` runs one case and exits with its status: 0 passed, 1 failed, SKIPPED when there was
nothing to run it on.
"""
import argparse
import sys

SKIPPED = 77


def case_main(description, cases, options, run):
    """Parses the command line and runs the named case; `options` is a list of (flag, help)
    pairs, `run(case, args)` returns the exit status. Never returns."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("case", nargs="?")
    parser.add_argument("--list", action="store_true", help="print the case names")
    for flag, text in options:
        parser.add_argument(flag, help=text)
    args = parser.parse_args()
    if args.list:
        print("\n".join(cases))
        sys.exit(0)
    case = cases.get(args.case)
    if case is None:
        parser.error(f"unknown case {args.case!r}; see --list")
    sys.exit(run(case, args))
