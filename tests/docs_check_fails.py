#!/usr/bin/python3
"""Runs docs_check.py on a fixture whose links are broken on purpose and
passes only when the check fails (exit 1) with exactly the fault lines listed
in the fixture's expected_faults.txt, one a line, in any order.

Usage: docs_check_fails.py FIXTURE_DIR
"""
import os
import subprocess
import sys


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    fixture = sys.argv[1]
    check = os.path.join(os.path.dirname(os.path.abspath(__file__)), "docs_check.py")
    with open(os.path.join(fixture, "expected_faults.txt"), encoding="utf-8") as f:
        expected = [line for line in f.read().split("\n") if line]
    run = subprocess.run([sys.executable, check, fixture], capture_output=True, text=True)
    got = [line for line in run.stdout.split("\n") if line]
    ok = True
    if run.returncode != 1:
        print(f"docs_check.py exited {run.returncode}, not 1")
        ok = False
    for line in sorted(set(expected) - set(got)):
        print(f"not reported: {line}")
        ok = False
    for line in sorted(set(got) - set(expected)):
        print(f"reported, not expected: {line}")
        ok = False
    if ok:
        print(f"docs_check.py found the {len(expected)} broken links of {fixture}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
