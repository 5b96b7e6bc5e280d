#!/usr/bin/env python3
"""Checks the packages that scripts/package.sh writes, as an office's IT would meet them.

  package_test.py [--junit FILE] deb dist/belvoran_VERSION_amd64.deb
  package_test.py [--junit FILE] msi dist/belvoran-VERSION-x64.msi

deb: lintian finds no errors; the headless program depends on no GTK (the window module only
recommends it); extracted with `dpkg -x` into a temporary root, the program starts from there
through /usr/bin/belvoran: headless, and with a window under a private Xvfb (its window module
found beside it in /usr/lib/belvoran).

msi: in a fresh wine prefix, `msiexec /i ... /qn` installs belvoran.exe into Program Files,
the Start-menu shortcut and the Run entry that starts it at sign-in; the installed program
shows its window under a private Xvfb; an older version installed first is upgraded in place;
`msiexec /x ... /qn` removes the program and leaves the user's settings file. An upgrade while
the program runs: wine's installer, which has no Restart Manager, leaves it running and
replaces its executable at the next start of Windows (msiexec says a restart is needed); the
close Windows' Restart Manager asks for (played by close_app.exe, built here with the mingw
compiler) ends the program cleanly.

Each check is one case of the JUnit file (for the test run's count). Exit status 0 on success.
"""

import glob
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app"))
import program_test as pt  # noqa: E402  (Xvfb, the program's output, windows, waits)

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
INSTALL_DEADLINE = 300.0
Failure = pt.Failure


def run(argv, env=None, timeout=INSTALL_DEADLINE, cwd=None):
    """Runs a command to its end; its output, or a Failure naming its status and output."""
    out = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=timeout, cwd=cwd)
    if out.returncode != 0:
        raise Failure("%s: status %d\n%s%s" % (" ".join(argv), out.returncode, out.stdout,
                                              out.stderr))
    return out.stdout


# --- Debian package -------------------------------------------------------------------------

def deb_lintian(deb, _):
    out = subprocess.run(["lintian", "--fail-on", "error", "--tag-display-limit", "0", deb],
                         capture_output=True, text=True, timeout=INSTALL_DEADLINE)
    print(out.stdout, end="")
    errors = [l for l in out.stdout.splitlines() if l.startswith("E:")]
    if out.returncode != 0 or errors:
        raise Failure("lintian: status %d\n%s%s" % (out.returncode, out.stdout, out.stderr))


def deb_dependencies(deb, _):
    depends = run(["dpkg-deb", "-f", deb, "Depends"])
    recommends = run(["dpkg-deb", "-f", deb, "Recommends"])
    if "gtk" in depends or "libc6" not in depends:
        raise Failure("Depends: %s" % depends)
    if "libgtk-3-0" not in recommends:
        raise Failure("Recommends: %s" % recommends)


def deb_layout(deb, root):
    for path in ("usr/lib/belvoran/belvoran", "usr/lib/belvoran/libbelvoran-gtk.so",
                 "usr/share/applications/belvoran.desktop",
                 "usr/share/icons/hicolor/48x48/apps/belvoran.png",
                 "usr/share/icons/hicolor/256x256/apps/belvoran.png",
                 "usr/lib/systemd/user/belvoran.service",
                 "usr/share/doc/belvoran/copyright", "usr/share/doc/belvoran/changelog.gz"):
        if not os.path.isfile(os.path.join(root, path)):
            raise Failure("missing /" + path)
    link = os.path.join(root, "usr/bin/belvoran")
    if os.readlink(link) != "../lib/belvoran/belvoran":
        raise Failure("/usr/bin/belvoran -> %s" % os.readlink(link))
    with open(os.path.join(root, "usr/lib/systemd/user/belvoran.service")) as f:
        unit = f.read()
    if "ExecStart=/usr/bin/belvoran\n" not in unit:
        raise Failure("unit does not start /usr/bin/belvoran:\n" + unit)


def deb_headless(deb, root):
    home = pt.Home(tempfile.mkdtemp(prefix="belvoran-deb-"))
    program = pt.Program([os.path.join(root, "usr/bin/belvoran")], home.env(None))
    try:
        url = pt.headless_url(program)
        pt.expect_start_lines(program, home)
        with pt.urllib.request.urlopen(url, timeout=pt.DEADLINE) as response:
            if response.status != 200:
                raise Failure("page status %d" % response.status)
        program.proc.send_signal(signal.SIGTERM)  # what `systemctl --user stop` sends
        if program.wait_exit() != 0:
            raise Failure("exit status after SIGTERM")
    except Failure as e:
        raise Failure("%s\n%s" % (e, program.report()))
    finally:
        program.kill()
        shutil.rmtree(home.root, ignore_errors=True)


def deb_window(deb, root):
    home = pt.Home(tempfile.mkdtemp(prefix="belvoran-deb-"))
    xvfb = pt.Xvfb()
    program = pt.Program([os.path.join(root, "usr/bin/belvoran")], home.env(xvfb.display))
    try:
        window = pt.find_window(xvfb.display)
        pt.close_window(xvfb.display, window)
        if program.wait_exit() != 0:
            raise Failure("exit status after closing the window")
    except Failure as e:
        raise Failure("%s\n%s" % (e, program.report()))
    finally:
        program.kill()
        xvfb.stop()
        shutil.rmtree(home.root, ignore_errors=True)


def check_deb(deb, case):
    root = tempfile.mkdtemp(prefix="belvoran-deb-root-")
    try:
        run(["dpkg", "-x", deb, root])
        for check in (deb_lintian, deb_dependencies, deb_layout, deb_headless, deb_window):
            case(check.__name__, check, deb, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)


# --- Windows installer ----------------------------------------------------------------------

class Wine:
    """A fresh wine prefix under a temporary HOME, with a private Xvfb."""

    def __init__(self):
        self.home = pt.Home(tempfile.mkdtemp(prefix="belvoran-msi-"))
        self.xvfb = pt.Xvfb()
        self.env = self.home.env(self.xvfb.display)
        self.env["WINEDEBUG"] = "-all"
        self.env["WINEPREFIX"] = os.path.join(self.home.root, "wine")
        run(["wineboot", "-i"], self.env)

    def drive_c(self, *parts):
        return os.path.join(self.env["WINEPREFIX"], "drive_c", *parts)

    def run(self, *argv):
        return run(["wine", *argv], self.env)

    def run_value(self):
        """The Run entry's value, or None."""
        out = subprocess.run(["wine", "reg", "query",
                              r"HKLM\Software\Microsoft\Windows\CurrentVersion\Run", "/v",
                              "Belvoran"], env=self.env, capture_output=True, text=True,
                             timeout=pt.DEADLINE)
        match = re.search(r"Belvoran\s+REG_SZ\s+(.*\S)", out.stdout)
        return match.group(1) if match else None

    def installed_entries(self):
        """Versions of the installed programs named Belvoran, from the Uninstall entries."""
        out = subprocess.run(["wine", "reg", "query",
                              r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall", "/s"],
                             env=self.env, capture_output=True, text=True, timeout=pt.DEADLINE)
        if out.returncode != 0:
            raise Failure("reg query: status %d\n%s%s" % (out.returncode, out.stdout, out.stderr))
        versions = []
        for block in out.stdout.split("\n\n"):
            if re.search(r"DisplayName\s+REG_SZ\s+Belvoran\s*$", block, re.M):
                match = re.search(r"DisplayVersion\s+REG_SZ\s+(\S+)", block)
                versions.append(match.group(1) if match else "?")
        return versions

    def await_entries(self, what, settled):
        """Waits until settled(installed_entries()) holds; a Failure naming `what` and the last
        entries seen when it does not within the deadline."""
        seen = []

        def holds():
            seen[:] = self.installed_entries()
            return settled(seen)
        try:
            pt.wait_for(what, holds)
        except Failure:
            raise Failure("%s: installed %r" % (what, seen)) from None

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True)
        self.xvfb.stop()
        shutil.rmtree(self.home.root, ignore_errors=True)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def older_msi(msi, folder):
    """The same program packaged as an older version (0.0.1), from the wxs of this tree and the
    executable taken out of `msi`, with bytes appended (a PE file runs with data after its
    image) so the two executables differ. Returns the package and the digests of the older
    and of `msi`'s executable."""
    run(["msiextract", "-C", folder, msi])
    exe = glob.glob(os.path.join(folder, "**", "belvoran.exe"), recursive=True)[0]
    build = os.path.join(folder, "older")
    os.makedirs(build)
    with open(exe, "rb") as f, open(os.path.join(build, "belvoran.exe"), "wb") as older:
        older.write(f.read() + b"\0older version\0")
    shutil.copy(os.path.join(ROOT, "packaging", "belvoran.wxs"), build)
    run([sys.executable, os.path.join(ROOT, "packaging", "make_icon.py"), build])
    run(["wixl", "-a", "x64", "-D", "Version=0.0.1", "-o", "older.msi", "belvoran.wxs"],
        cwd=build)
    return (os.path.join(build, "older.msi"), digest(os.path.join(build, "belvoran.exe")),
            digest(exe))


def check_msi(msi, case):
    wine = Wine()
    work = tempfile.mkdtemp(prefix="belvoran-msi-work-")
    exe = wine.drive_c("Program Files", "Belvoran", "belvoran.exe")
    state = {}
    try:
        older, older_digest, newer_digest = older_msi(msi, work)
        close_app = os.path.join(work, "close_app.exe")
        run(["x86_64-w64-mingw32-gcc-posix", "-O2", "-static", "-o", close_app,
             os.path.join(ROOT, "tests", "packaging", "close_app.c")])

        def upgrade_in_place(msi, _):
            wine.run("msiexec", "/i", older, "/qn")
            wine.await_entries("the older version", lambda e: e == ["0.0.1"])
            wine.run("msiexec", "/i", msi, "/qn")
            # Once, on a loaded machine, no entry at all stood right after msiexec returned, and
            # the new one a moment later: the settled state is what an administrator sees.
            wine.await_entries("one newer version after the upgrade",
                               lambda e: len(e) == 1 and e[0] != "0.0.1")

        def installed(msi, _):
            if not os.path.isfile(exe):
                raise Failure("no Program Files\\Belvoran\\belvoran.exe")
            value = wine.run_value()
            if value is None or not value.lower().endswith("\\belvoran\\belvoran.exe\""):
                raise Failure("Run entry: %r" % value)
            # Searched without following links: the prefix's user folders link back to HOME.
            if not any(os.path.basename(folder) == "Programs" and "Belvoran.lnk" in files
                       for folder, _, files in os.walk(wine.drive_c())):
                raise Failure("no Start-menu shortcut")

        def window_and_second_start(msi, _):
            program = pt.Program(["wine", "C:\\Program Files\\Belvoran\\belvoran.exe"], wine.env)
            try:
                window = pt.find_window(wine.xvfb.display, pt.WINE_WINDOW_DEADLINE)
                line = program.wait_line("the settings path", lambda l: l.startswith("Config File: "))
                state["settings"] = line[len("Config File: "):]
                url = pt.wait_for("the page address",
                                  lambda: pt.published_url(state["settings"], wine.env))
                pt.expect_already_running(["wine", exe], wine.env, url, wine.home,
                                          re.compile(r"^http://127\.0\.0\.1:(\d+)/?$"))
                pt.close_window(wine.xvfb.display, window)
                if program.wait_exit(2 * pt.DEADLINE) != 0:
                    raise Failure("exit status after closing the window")
            except Failure as e:
                raise Failure("%s\n%s" % (e, program.report()))
            finally:
                program.kill()

        def removed_keeping_settings(msi, _):
            settings = run(["wine", "winepath", "-u", state["settings"]], wine.env).strip()
            content = '{"Login":"kept","CallsFolder":"C:\\\\Calls"}\n'
            with open(settings, "w") as f:
                f.write(content)
            wine.run("msiexec", "/x", msi, "/qn")
            wine.await_entries("no entry after the removal", lambda e: not e)
            if os.path.exists(exe) or wine.run_value() is not None:
                raise Failure("not removed: exe %s, Run %r" % (os.path.exists(exe),
                                                               wine.run_value()))
            with open(settings) as f:
                if f.read() != content:
                    raise Failure("the settings file changed")

        def upgrade_while_running(msi, _):
            wine.run("msiexec", "/i", older, "/qn")
            wine.await_entries("the older version", lambda e: e == ["0.0.1"])
            program = pt.Program(["wine", "C:\\Program Files\\Belvoran\\belvoran.exe"], wine.env)
            try:
                pt.find_window(wine.xvfb.display, pt.WINE_WINDOW_DEADLINE)
                line = program.wait_line("the settings path",
                                         lambda l: l.startswith("Config File: "))
                settings = line[len("Config File: "):]
                url = pt.wait_for("the page address", lambda: pt.published_url(settings, wine.env))
                upgrade = subprocess.run(["wine", "msiexec", "/i", msi, "/qn"], env=wine.env,
                                         capture_output=True, text=True, timeout=INSTALL_DEADLINE)
                # 3010, "a restart is needed", as wine passes it on: its low byte.
                if upgrade.returncode != 3010 & 0xFF:
                    raise Failure("msiexec: status %d, not 3010 (a restart is needed)\n%s%s" %
                                  (upgrade.returncode, upgrade.stdout, upgrade.stderr))
                wine.await_entries("one newer version after the upgrade",
                                   lambda e: len(e) == 1 and e[0] != "0.0.1")
                # The running program was left alone: it still serves, from the old file.
                with pt.urllib.request.urlopen(url, timeout=pt.DEADLINE) as response:
                    if response.status != 200 or program.proc.poll() is not None:
                        raise Failure("the program stopped serving during the upgrade")
                if digest(exe) != older_digest:
                    raise Failure("the running program's executable was replaced")
                # What the Restart Manager asks of it on Windows: it agrees and ends cleanly.
                closed = run(["wine", close_app], wine.env)
                if closed.strip() != "agreed":
                    raise Failure("close_app.exe: %r" % closed)
                if program.wait_exit(2 * pt.DEADLINE) != 0:
                    raise Failure("exit status after the installer's close")
                log = os.path.join(os.path.dirname(run(["wine", "winepath", "-u", settings],
                                                       wine.env).strip()),
                                   "belvoran-activity.log")
                with open(log, encoding="utf-8") as f:
                    last = f.read().splitlines()[-1]
                if not last.endswith(" Stopped"):
                    raise Failure("the activity log ends with %r, not a stop" % last)
                run(["wineboot", "-r"], wine.env)  # the restart puts the new file in place
                if digest(exe) != newer_digest:
                    raise Failure("the new executable is not in place after the restart")
            except Failure as e:
                raise Failure("%s\n%s" % (e, program.report()))
            finally:
                program.kill()

        for check in (upgrade_in_place, installed, window_and_second_start,
                      removed_keeping_settings, upgrade_while_running):
            case(check.__name__, check, msi, None)
    finally:
        wine.stop()
        shutil.rmtree(work, ignore_errors=True)


def main(argv):
    junit = None
    if len(argv) > 2 and argv[1] == "--junit":
        junit = argv[2]
        argv = argv[:1] + argv[3:]
    if len(argv) != 3 or argv[1] not in ("deb", "msi"):
        print(__doc__, file=sys.stderr)
        return 2
    mode, package = argv[1], os.path.abspath(argv[2])
    suite = ET.Element("testsuite", name="packages_" + mode)
    failed = []

    def case(name, check, *args):
        element = ET.SubElement(suite, "testcase", name="%s_%s" % (mode, name), status="run")
        try:
            check(*args)
            print("PASS %s" % name)
        except (Failure, OSError, subprocess.SubprocessError) as e:
            print("FAIL %s: %s" % (name, e), file=sys.stderr)
            ET.SubElement(element, "failure", message=str(e)[:2000])
            failed.append(name)

    try:
        (check_deb if mode == "deb" else check_msi)(package, case)
    except (Failure, OSError, subprocess.SubprocessError) as e:  # the setup itself failed
        print("FAIL %s setup: %s" % (mode, e), file=sys.stderr)
        ET.SubElement(ET.SubElement(suite, "testcase", name=mode + "_setup", status="run"),
                      "failure", message=str(e)[:2000])
        failed.append("setup")
    if junit:
        ET.ElementTree(suite).write(junit, encoding="utf-8", xml_declaration=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
