#!/usr/bin/env python3
"""The manual page and the program agree on the options.

  manual_test.py PROGRAM MANUAL

The options of the usage line that `PROGRAM --help` prints are exactly those of the manual's
SYNOPSIS and those its OPTIONS section describes; the manual renders without warnings where
man(1) is installed. Exit status 0 on success.
"""

import re
import shutil
import subprocess
import sys


def section(manual, name):
    """The source lines of one .SH section."""
    match = re.search(r"^\.SH %s\n(.*?)(?=^\.SH |\Z)" % re.escape(name), manual, re.M | re.S)
    return match.group(1) if match else ""


def options(text):
    """Long options named in roff source or plain text."""
    return set(re.findall(r"--[a-z][a-z-]*", text.replace("\\-", "-")))


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    program, manual_path = argv[1], argv[2]
    usage = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=30)
    line = next((l for l in usage.stdout.splitlines() if l.startswith("Usage:")), "")
    with open(manual_path) as f:
        manual = f.read()
    # The options the OPTIONS section describes: its tagged paragraphs' tags.
    described = options("\n".join(re.findall(r"^\.TP\n(.*)$", section(manual, "OPTIONS"), re.M)))
    found = {"usage": options(line), "SYNOPSIS": options(section(manual, "SYNOPSIS")),
             "OPTIONS": described}
    failures = []
    if usage.returncode != 0 or not found["usage"]:
        failures.append("%s --help: status %d, usage line %r" % (program, usage.returncode, line))
    for name in ("SYNOPSIS", "OPTIONS"):
        if found[name] != found["usage"]:
            failures.append("%s names %s, the usage %s" % (name, sorted(found[name]),
                                                           sorted(found["usage"])))
    if shutil.which("man"):
        env = {"MANPAGER": "cat", "PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8"}
        rendered = subprocess.run(["man", "--warnings", "-l", manual_path], capture_output=True,
                                  text=True, timeout=30, env=env)
        if rendered.returncode != 0 or rendered.stderr.strip():
            failures.append("man --warnings: status %d\n%s" % (rendered.returncode,
                                                               rendered.stderr))
    for failure in failures:
        print("FAIL " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
