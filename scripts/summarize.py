#!/usr/bin/env python3
"""Counts the test cases of one test run and prints the closing line "N passed, M failed".

Usage: summarize.py RESULTS_DIR [FAILED_STAGE ...]

RESULTS_DIR holds, per build, the JUnit file that ctest wrote (PRESET.junit.xml) and a folder
PRESET/ with one GoogleTest XML per test program, plus fuzz/summary. A test program with a
GoogleTest XML counts its test cases; a failed program whose cases all passed (a crash after
the last case) counts as one more failure; a program without XML counts as one test.
"""
import pathlib
import sys
import xml.etree.ElementTree as ET


def gtest_counts(path):
    root = ET.parse(path).getroot()
    total = int(root.get("tests", 0)) - int(root.get("disabled", 0))
    failed = int(root.get("failures", 0)) + int(root.get("errors", 0))
    skipped = sum(1 for c in root.iter("testcase") if c.find("skipped") is not None)
    return total - failed - skipped, failed


def main():
    results = pathlib.Path(sys.argv[1])
    failed_stages = sys.argv[2:]
    passed = failed = 0
    for junit in sorted(results.glob("*.junit.xml")):
        preset = junit.name[: -len(".junit.xml")]
        p = f = 0
        for case in ET.parse(junit).getroot().iter("testcase"):
            name = case.get("name")
            ok = case.get("status") == "run" and case.find("failure") is None
            xml = results / preset / f"{name}.xml"
            if not xml.exists():
                xml = results / preset / f"{name}.exe.xml"
            if xml.exists():
                cp, cf = gtest_counts(xml)
                if not ok and cf == 0:
                    cf = 1
                p, f = p + cp, f + cf
            else:
                p, f = p + ok, f + (not ok)
        print(f"{preset}: {p} passed, {f} failed")
        passed, failed = passed + p, failed + f
    summary = results / "fuzz" / "summary"
    if summary.exists():
        lines = summary.read_text().split()
        fp, ff = lines[0::2].count("pass"), lines[0::2].count("fail")
        print(f"fuzz: {fp} passed, {ff} failed")
        passed, failed = passed + fp, failed + ff
    for stage in failed_stages:
        print(f"stage failed: {stage}")
    failed += len(failed_stages) if failed == 0 and failed_stages else 0
    print(f"{passed} passed, {failed} failed")
    sys.exit(1 if failed or failed_stages else 0)


if __name__ == "__main__":
    main()
