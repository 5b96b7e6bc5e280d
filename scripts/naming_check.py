#!/usr/bin/env python3
"""Runs clang-tidy's naming check (.clang-tidy) over every project source, two at a time.

Usage: naming_check.py BUILD_DIR [--jobs N] [--clang-tidy PROGRAM]

BUILD_DIR holds the compile database of a clang configuration (the test command configures
linux-tidy, which has every source in it: program, tests, tools, benchmarks, fuzz targets).
Each source under src, tests, tools, bench and fuzz is checked once, with the first of its
compile commands; the probes that must not compile (the lock-analysis faults,
BELVORAN_PROBE_FAULT, and the module boundary faults, BELVORAN_PROBE_INCLUDE) are left out.
Headers are checked as the sources include them, project headers only: those of src/ are found
through the build folder's per-module links (BUILD_DIR/modules/<module>/<module>).

Prints every violation once (a header seen from several sources counts once), grouped by
file, then a count per file; exits 1 when there is any violation or clang-tidy failed.
"""
import argparse
import collections
import concurrent.futures
import json
import pathlib
import re
import subprocess
import sys
import tempfile

FOLDERS = ("src", "tests", "tools", "bench", "fuzz")
DIAGNOSTIC = re.compile(
    r"^(?P<path>[^:\s][^:]*):(?P<line>\d+):(?P<col>\d+): (?P<kind>warning|error): "
    r"(?P<message>.*?) \[(?P<check>[^\]]+)\]$"
)


def project_entries(database, root):
    """One compile command per project source, in a stable order."""
    entries = {}
    for entry in database:
        path = pathlib.Path(entry["directory"], entry["file"]).resolve()
        try:
            relative = path.relative_to(root)
        except ValueError:
            continue
        if relative.parts[0] not in FOLDERS:
            continue
        command = entry.get("command") or " ".join(entry.get("arguments", []))
        if "BELVORAN_PROBE_FAULT" in command or "BELVORAN_PROBE_INCLUDE" in command:
            continue
        entries.setdefault(str(path), dict(entry, file=str(path)))
    return [entries[k] for k in sorted(entries)]


def run_one(clang_tidy, database_dir, header_filter, path):
    proc = subprocess.run(
        [clang_tidy, "-p", database_dir, "--quiet", f"--header-filter={header_filter}", path],
        capture_output=True,
        text=True,
    )
    return path, proc.returncode, proc.stdout + proc.stderr


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", type=pathlib.Path)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--clang-tidy", default="clang-tidy-19")
    args = parser.parse_args()
    root = pathlib.Path(__file__).resolve().parent.parent

    database = json.loads((args.build_dir / "compile_commands.json").read_text())
    entries = project_entries(database, root)
    if not entries:
        print(f"no project sources in {args.build_dir}/compile_commands.json", file=sys.stderr)
        return 1
    header_filter = (
        "^(" + re.escape(str(root)) + "/(" + "|".join(FOLDERS) + ")/|"
        + re.escape(str(args.build_dir.resolve() / "modules")) + "/)"
    )

    violations = set()  # (file, line, column, message)
    failures = []  # (source, output): clang-tidy could not check it
    with tempfile.TemporaryDirectory() as database_dir:
        pathlib.Path(database_dir, "compile_commands.json").write_text(json.dumps(entries))
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            runs = [
                pool.submit(run_one, args.clang_tidy, database_dir, header_filter, e["file"])
                for e in entries
            ]
            for run in concurrent.futures.as_completed(runs):
                source, returncode, output = run.result()
                found_naming = False
                other = []
                for line in output.splitlines():
                    m = DIAGNOSTIC.match(line)
                    if not m:
                        continue
                    if m["check"].split(",")[0] == "readability-identifier-naming":
                        found_naming = True
                        violations.add(
                            (m["path"], int(m["line"]), int(m["col"]), m["message"])
                        )
                    else:
                        other.append(line)
                if other or (returncode != 0 and not found_naming):
                    failures.append((source, output))

    by_file = collections.defaultdict(list)
    for path, line, col, message in sorted(violations):
        by_file[path].append((line, col, message))
    for path, items in by_file.items():
        relative = pathlib.Path(path).resolve().relative_to(root)
        print(f"--- {relative}: {len(items)}")
        for line, col, message in items:
            print(f"{relative}:{line}:{col}: {message}")
    for source, output in failures:
        print(f"--- clang-tidy failed on {pathlib.Path(source).relative_to(root)}:")
        print(output.rstrip())

    print(f"naming check: {len(entries)} sources, {len(violations)} violations in "
          f"{len(by_file)} files, {len(failures)} sources not checked")
    for path, items in sorted(by_file.items(), key=lambda kv: -len(kv[1])):
        print(f"  {len(items):4d}  {pathlib.Path(path).resolve().relative_to(root)}")
    return 1 if violations or failures else 0


if __name__ == "__main__":
    sys.exit(main())
