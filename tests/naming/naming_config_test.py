#!/usr/bin/env python3
"""Checks the naming check's settings (.clang-tidy) on two small sources: every name in
house_names.cpp follows the convention or is one a library chooses, so none may be reported;
every name marked "flagged: NAME" in other_names.cpp must be reported, and nothing else.

Usage: naming_config_test.py CLANG_TIDY PROJECT_ROOT
"""
import pathlib
import re
import subprocess
import sys

REPORTED = re.compile(r": (?:warning|error): invalid case style for [a-z ]+ '([^']+)'")


def reported_names(clang_tidy, root, source):
    proc = subprocess.run(
        [clang_tidy, "--quiet", f"--config-file={root / '.clang-tidy'}", str(source), "--",
         "-std=c++23"],
        capture_output=True, text=True)
    names = REPORTED.findall(proc.stdout + proc.stderr)
    compile_errors = [l for l in (proc.stdout + proc.stderr).splitlines()
                      if ": error:" in l and "readability-identifier-naming" not in l]
    return names, compile_errors


def main():
    clang_tidy, root = sys.argv[1], pathlib.Path(sys.argv[2])
    here = pathlib.Path(__file__).resolve().parent
    ok = True

    names, errors = reported_names(clang_tidy, root, here / "house_names.cpp")
    for line in errors:
        print(f"house_names.cpp does not compile: {line}")
        ok = False
    for name in names:
        print(f"false positive: '{name}' in house_names.cpp follows the convention")
        ok = False

    source = here / "other_names.cpp"
    expected = set()
    for line in source.read_text().splitlines():
        if m := re.search(r"// flagged: (.*)$", line):
            expected.update(n.strip() for n in m[1].split(","))
    names, errors = reported_names(clang_tidy, root, source)
    for line in errors:
        print(f"other_names.cpp does not compile: {line}")
        ok = False
    for name in sorted(expected - set(names)):
        print(f"missed: '{name}' in other_names.cpp breaks the convention")
        ok = False
    for name in sorted(set(names) - expected):
        print(f"unexpected report: '{name}' in other_names.cpp")
        ok = False

    print("naming settings: " + ("as intended" if ok else "WRONG"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
