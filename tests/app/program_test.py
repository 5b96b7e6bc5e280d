#!/usr/bin/env python3
"""Runs the real program and checks what a user sees.

  program_test.py window   PROGRAM [SCREENSHOT]  Linux window under a private Xvfb
  program_test.py headless PROGRAM               Linux without a display
  program_test.py instance PROGRAM               Linux: one program per settings file
  program_test.py wine     PROGRAM.exe           Windows program under wine and a private Xvfb
  program_test.py records  PROGRAM               Linux, headless: no call lost to SIGTERM or kill -9,
                                                 none written twice after a power cut
  program_test.py stop     PROGRAM               Linux, headless: without a journal, a stop writes
                                                 the calls first, and says what it could not
  program_test.py replay   PROGRAM               Linux, headless: recorded calls at their real pace

Every run gets a temporary HOME with its own XDG folders (so its own settings file and calls
folder), in which the default handler for http URLs is a script that records the URLs it is
given. Waits are for conditions with a deadline, never fixed sleeps. Exit status 0 on success.
"""

import csv
import ctypes
import hashlib
import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

DEADLINE = 30.0  # seconds for any single condition
# Wine starts its own desktop services with the first window of a prefix; on a loaded machine
# that alone can take most of the usual deadline.
WINE_WINDOW_DEADLINE = 120.0
TITLE = "Belvoran 3.2"
URL_RE = re.compile(r"^http://127\.0\.0\.1:(\d+)$")


class Failure(Exception):
    pass


def wait_for(what, condition, timeout=DEADLINE):
    """Polls condition() until it gives a true value, which is returned; fails at the deadline."""
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure("timed out waiting for " + what)
        time.sleep(0.05)


class Home:
    """A temporary HOME with XDG folders and a recording http handler."""

    def __init__(self, root):
        self.root = root
        self.config = os.path.join(root, "config")
        self.data = os.path.join(root, "data")
        self.urls = os.path.join(root, "urls.txt")
        self.config_file = os.path.join(self.config, "belvoran.json")  # where Linux keeps it
        apps = os.path.join(self.data, "applications")
        for d in (self.config, apps, os.path.join(root, "cache"), os.path.join(root, "runtime")):
            os.makedirs(d, mode=0o700, exist_ok=True)
        recorder = os.path.join(root, "record-url")
        with open(recorder, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % self.urls)
        os.chmod(recorder, 0o755)
        with open(os.path.join(apps, "record-url.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Record URL\n"
                    "Exec=%s %%u\nMimeType=x-scheme-handler/http;\nNoDisplay=true\n" % recorder)
        with open(os.path.join(self.config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=record-url.desktop\n")

    def env(self, display):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND", "XAUTHORITY",
                            "DBUS_SESSION_BUS_ADDRESS")
               and not k.startswith("XDG_")}
        env.update(HOME=self.root, XDG_CONFIG_HOME=self.config, XDG_DATA_HOME=self.data,
                   XDG_CACHE_HOME=os.path.join(self.root, "cache"),
                   XDG_RUNTIME_DIR=os.path.join(self.root, "runtime"),
                   XDG_DATA_DIRS="/usr/share", GIO_USE_VFS="local", NO_AT_BRIDGE="1")
        if display:
            env["DISPLAY"] = display
        # A ThreadSanitizer build checks the program's code but not the GTK stack's threads.
        env["TSAN_OPTIONS"] = (os.environ.get("TSAN_OPTIONS", "") + " suppressions=" +
                               os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                            "toolkit.tsan.supp")).strip()
        return env

    def recorded_urls(self):
        try:
            with open(self.urls) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []


class Xvfb:
    """A private X server; the display number is the one it reports itself.

    The program decides once, at its start, whether it has a display; a display it cannot
    open then makes it run headless, and the window never comes. By default an X server
    resets itself whenever its last client leaves, and the readiness check below is such a
    client: under load the program's start could meet that reset. So the server never
    resets (-noreset), and the test holds a connection of its own until the server stops."""

    def __init__(self):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "800x600x24", "-nolisten", "tcp",
             "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as f:
            while not number.endswith(b"\n"):
                chunk = f.read(1)
                if not chunk:
                    raise Failure("Xvfb did not start")
                number += chunk
        self.display = ":" + number.decode().strip()
        # The program decides once, at start, whether it has a display: make sure it does.
        try:
            wait_for("the X server " + self.display, lambda: subprocess.run(
                ["xdotool", "getdisplaygeometry"], env={**os.environ, "DISPLAY": self.display},
                capture_output=True, timeout=DEADLINE).returncode == 0)
            self._x11 = ctypes.CDLL("libX11.so.6")
            self._x11.XOpenDisplay.restype = ctypes.c_void_p
            self._x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
            self._x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
            self._held = self._x11.XOpenDisplay(self.display.encode())
            if not self._held:
                raise Failure("cannot open display " + self.display)
        except Failure:
            self.stop()
            raise

    def stop(self):
        if getattr(self, "_held", None):
            self._x11.XCloseDisplay(self._held)
            self._held = None
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Program:
    """The program under test, with its standard output read line by line on a thread."""

    def __init__(self, argv, env):
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []
        self._queue = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._err = []
        self._err_reader = threading.Thread(target=self._read_err, daemon=True)
        self._err_reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            self._queue.put(raw.decode("utf-8", "replace").rstrip("\r\n"))
        self._queue.put(None)

    def _read_err(self):
        for raw in self.proc.stderr:
            self._err.append(raw.decode("utf-8", "replace").rstrip("\r\n"))

    def _drain(self):
        while True:
            try:
                line = self._queue.get_nowait()
            except queue.Empty:
                return
            if line is not None:
                self.lines.append(line)

    def wait_line(self, what, match):
        """Waits for a standard-output line for which match(line) is true and returns it."""
        def found():
            self._drain()
            return next((line for line in self.lines if match(line)), None)
        return wait_for(what, found)

    def wait_exit(self, timeout=DEADLINE):
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end")
        self._reader.join(5)
        self._drain()
        return rc

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def report(self):
        self._drain()
        return "stdout:\n  " + "\n  ".join(self.lines) + "\nstderr:\n  " + "\n  ".join(self._err)


def xdotool(display, *args):
    out = subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": display},
                         capture_output=True, text=True, timeout=DEADLINE)
    return out.stdout.split()


def find_window(display, timeout=DEADLINE, program=None):
    """The X window titled exactly TITLE. With the program given, fails at once when it has
    decided to run without a display (its headless address line)."""
    def found():
        if program is not None:
            program._drain()
            if any(line.startswith("Web Interface: ") for line in program.lines):
                raise Failure("the program found no display at %s and runs headless" % display)
        return xdotool(display, "search", "--onlyvisible", "--name", "^" + re.escape(TITLE) + "$")
    return wait_for("a window titled " + TITLE, found, timeout)[0]


def geometry(display, window):
    values = dict(item.split("=", 1) for item in xdotool(display, "getwindowgeometry", "--shell", window))
    return int(values["WIDTH"]), int(values["HEIGHT"])


def close_window(display, window):
    """Asks the window to close, as a window manager does when the user closes it."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise Failure("cannot open display " + display)
    try:
        event = Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = int(window)
        event.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        if not x11.XSendEvent(dpy, int(window), 0, 0, ctypes.byref(event)):
            raise Failure("cannot send WM_DELETE_WINDOW")
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


def expect_start_lines(program, home):
    if home.config_file:
        program.wait_line("the settings path line", lambda l: l == "Config File: " + home.config_file)
    else:
        program.wait_line("the settings path line", lambda l: l.startswith("Config File: "))
    # Nothing configured yet: nothing to dial, so no attempt and no error line follow.


def expect_no_attempt_unconfigured(program):
    """No attempt and no error before the first submitted settings (the home has none)."""
    first = next((i for i, l in enumerate(program.lines) if l == "Attempting Connection"),
                 len(program.lines))
    early = [l for l in program.lines[:first] if l.startswith("Error: ")]
    if early:
        raise Failure("an error before anything was configured: %r" % early[0])


def exercise_window(display, program, home, screenshot=None, url_re=URL_RE,
                    window_deadline=DEADLINE):
    """What a user does: looks at the window, clicks the button twice, closes the window."""
    window = find_window(display, window_deadline, program)
    width, height = geometry(display, window)
    if width < 200 or height < 80:
        raise Failure("window is %dx%d, smaller than 200x80" % (width, height))
    expect_start_lines(program, home)
    if screenshot:
        subprocess.run(["import", "-window", window, screenshot], check=True, timeout=DEADLINE,
                       env={**os.environ, "DISPLAY": display})
    # Each click opens the page anew. The second waits for the first to be recorded, so they
    # are two clicks rather than one double click.
    for n in (1, 2):
        xdotool(display, "mousemove", "--window", window, str(width // 2), str(height // 2),
                "click", "1")
        wait_for("%d recorded URL(s)" % n, lambda: len(home.recorded_urls()) >= n)
    urls = home.recorded_urls()
    if len(urls) != 2 or not all(url_re.match(u) for u in urls) or urls[0] != urls[1]:
        raise Failure("recorded URLs: %r" % urls)
    # The recorded URL is the page the program serves.
    with urllib.request.urlopen(urls[0], timeout=DEADLINE) as response:
        if response.status != 200:
            raise Failure("page status %d" % response.status)
    close_window(display, window)
    rc = program.wait_exit(timeout=2 * DEADLINE)
    if rc != 0:
        raise Failure("exit status %d after closing the window" % rc)
    expect_no_attempt_unconfigured(program)
    if "Attempting Connection" in program.lines:
        raise Failure("an attempt without settings")


def check_window(program_path, home, screenshot):
    xvfb = Xvfb()
    try:
        program = Program([program_path], home.env(xvfb.display))
        try:
            exercise_window(xvfb.display, program, home, screenshot)
            if program.lines[0] != "Config File: " + home.config_file:
                raise Failure("the first line is not the settings path")
        except Failure as e:
            raise Failure("%s\n%s" % (e, program.report()))
        finally:
            program.kill()
        # With a window shown, a stop signal ends the program as closing the window does.
        for signo in (signal.SIGTERM, signal.SIGINT):
            program = Program([program_path], home.env(xvfb.display))
            try:
                find_window(xvfb.display, program=program)
                program.proc.send_signal(signo)
                rc = program.wait_exit()
                if rc != 0:
                    raise Failure("exit status %d after %s with a window" % (rc, signo.name))
            except Failure as e:
                raise Failure("%s\n%s" % (e, program.report()))
            finally:
                program.kill()
            wait_for("the window to go", lambda: not xdotool(
                xvfb.display, "search", "--onlyvisible", "--name", "^" + re.escape(TITLE) + "$"))
    finally:
        xvfb.stop()


class SilentExchange:
    """A manager interface that accepts connections and never says a word, so a connection
    attempt to it stays in its login wait."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.accepted = threading.Event()
        self._held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        try:
            while True:
                conn, _ = self.sock.accept()
                self._held.append(conn)
                self.accepted.set()
                threading.Thread(target=self._serve, args=(conn,), daemon=True).start()
        except OSError:
            pass

    def _serve(self, conn):
        """What the exchange says on a connection: nothing."""

    def close(self):
        self.sock.close()
        for conn in self._held:
            conn.close()


def check_options(program_path, home):
    """--help and --version answer and end: no service, no settings file, no page."""
    for option, expect in (("--version", re.compile(r"Belvoran \d+\.\d+(\.\d+)?")),
                           ("--help", re.compile(r"Usage: belvoran \[--help\] \[--version\]"))):
        run = subprocess.run([program_path, option], env=home.env(None), capture_output=True,
                             text=True, timeout=DEADLINE)
        lines = run.stdout.splitlines()
        if run.returncode != 0 or not lines or not expect.fullmatch(lines[0]):
            raise Failure("%s: status %d, said %r" % (option, run.returncode, run.stdout))
        if "Config File:" in run.stdout or os.path.exists(home.config_file):
            raise Failure("%s started the program" % option)
    # An option it does not know: the usage on standard error, status 2, nothing started.
    run = subprocess.run([program_path, "--bogus"], env=home.env(None), capture_output=True,
                         text=True, timeout=DEADLINE)
    if (run.returncode != 2 or run.stdout
            or not run.stderr.startswith("Usage: belvoran [--help] [--version]\n")):
        raise Failure("--bogus: status %d, said %r on standard output and %r on standard error"
                      % (run.returncode, run.stdout, run.stderr))
    if os.path.exists(home.config_file):
        raise Failure("--bogus started the program")


def check_headless(program_path, home):
    check_options(program_path, home)
    program = Program([program_path], home.env(None))
    exchange = SilentExchange()
    try:
        line = program.wait_line("the address line", lambda l: l.startswith("Web Interface: "))
        match = re.fullmatch(r"Web Interface: (http://127\.0\.0\.1:\d+)", line)
        if not match:
            raise Failure("address line %r" % line)
        url = match.group(1)
        expect_start_lines(program, home)
        # Without a display the window toolkit is never loaded: its libraries alone would be
        # most of the program's resident memory.
        with open("/proc/%d/maps" % program.proc.pid) as f:
            toolkit = [l for l in f if "libgtk-3" in l or "libbelvoran-gtk" in l]
        if toolkit:
            raise Failure("headless run mapped the window toolkit: %s" % toolkit[0].strip())
        with urllib.request.urlopen(url, timeout=DEADLINE) as response:
            if response.status != 200:
                raise Failure("page status %d" % response.status)
            page = response.read().decode("utf-8", "replace")
        # The form's token, which a submit carries as a browser's would.
        token = re.search(r'name="token" value="([0-9a-f]+)"', page)
        if not token:
            raise Failure("no form token in the page")

        # A submit waits for its connection attempt, which waits for the silent exchange in
        # its login wait. A stop signal meanwhile still ends the process with status 0: the
        # exit action does not wait for the attempt. (Its Exit closes the connection, which
        # ends the attempt, so the page's answer may or may not slip out before the process
        # ends; either is fine.)
        form = urllib.parse.urlencode({
            "login": "admin", "password": "secret", "ip": "127.0.0.1", "port": str(exchange.port),
            "callsFolder": os.path.join(home.root, "Calls"), "submit": "Submit",
            "token": token.group(1)}).encode()

        def submit():
            try:
                with urllib.request.urlopen(url, data=form, timeout=DEADLINE) as response:
                    response.read()
            except Exception:  # the process ended before it answered
                pass
        submitter = threading.Thread(target=submit, daemon=True)
        submitter.start()
        wait_for("the attempt to reach the exchange", exchange.accepted.is_set)

        program.proc.send_signal(signal.SIGTERM)
        rc = program.wait_exit()
        if rc != 0:
            raise Failure("exit status %d after SIGTERM" % rc)
        submitter.join(DEADLINE)
        expect_no_attempt_unconfigured(program)
        if home.recorded_urls():
            raise Failure("headless run opened a browser")
    except Failure as e:
        raise Failure("%s\n%s" % (e, program.report()))
    finally:
        program.kill()
        exchange.close()


def check_damaged_settings(program_path, home):
    """A settings file cut short is no first start: the program says so, dials nothing, and the
    first submit from the page keeps the file aside before it replaces it."""
    exchange = SilentExchange()
    damaged = '{"Login":"admin","Password":"secret","Address":"127.0.0.1:%d"' % exchange.port
    with open(home.config_file, "w") as f:
        f.write(damaged)
    program = Program([program_path], home.env(None))
    try:
        url = headless_url(program)
        said = program.wait_line("the settings fault",
                                 lambda l: l.startswith("Error Reading Settings: "))
        if home.config_file not in said or "not well-formed JSON" not in said:
            raise Failure("said %r" % said)
        status = wait_for("the status to say why nothing is dialled",
                          lambda: (lambda s: s if s["state"] == "disconnected" else None)(
                              status_of(url)))
        if not status["settingsDamage"] or "Settings file not read" not in status["statusText"]:
            raise Failure("status %r" % status)
        if exchange.accepted.is_set() or "Attempting Connection" in program.lines:
            raise Failure("it dialled the exchange the damaged file names")
        with urllib.request.urlopen(url, timeout=DEADLINE) as response:
            token = re.search(r'name="token" value="([0-9a-f]+)"', response.read().decode())
        form = urllib.parse.urlencode({
            "login": "admin", "password": "secret", "ip": "127.0.0.1", "port": "9",
            "callsFolder": os.path.join(home.root, "Calls"), "submit": "Submit",
            "token": token.group(1)}).encode()
        with urllib.request.urlopen(url, data=form, timeout=DEADLINE) as response:
            response.read()
        with open(home.config_file + ".damaged") as f:
            if f.read() != damaged:
                raise Failure("the kept copy is not the damaged file")
        program.wait_line("where it was kept", lambda l: l == "Settings file kept as " +
                          home.config_file + ".damaged")
        program.proc.send_signal(signal.SIGTERM)
        if program.wait_exit() != 0:
            raise Failure("exit status after SIGTERM")
    except Failure as e:
        raise Failure("damaged settings: %s\n%s" % (e, program.report()))
    finally:
        program.kill()
        exchange.close()


class CallingExchange(SilentExchange):
    """A manager interface that accepts every login and, on the first logged-in connection
    only, reports a burst of answered calls that all end at once (Newchannel, an answering
    Newstate and Unlink each, the other party "2NN" for call NN)."""

    def __init__(self, calls):
        self.calls = calls
        self.logins = 0
        self._lock = threading.Lock()
        super().__init__()

    def _serve(self, conn):
        try:
            conn.sendall(b"Asterisk Call Manager/11.0.0\r\n")
            # An exchange without challenge support: the program then logs in with the secret.
            data = b""
            while True:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    data += chunk
                action, data = data.split(b"\r\n\r\n", 1)
                action_id = re.search(rb"ActionID: *([^\r]*)", action, re.I).group(1)
                if re.search(rb"^Action: *login", action, re.I | re.M):
                    conn.sendall(b"Response: Success\r\nActionID: " + action_id +
                                 b"\r\nMessage: Authentication accepted\r\n\r\n")
                    break
                conn.sendall(b"Response: Error\r\nActionID: " + action_id +
                             b"\r\nMessage: Invalid/unknown command\r\n\r\n")
            with self._lock:
                self.logins += 1
                first = self.logins == 1
            if first:
                events = []
                for i in range(self.calls):
                    # A number of its own: a number's next channel would end its call.
                    events.append("Event: Newchannel\r\nCallerIDNum: %d\r\nUniqueid: c%d\r\n\r\n"
                                  % (100 + i, i))
                    events.append("Event: Newstate\r\nChannelState: 6\r\nUniqueid: c%d\r\n\r\n" % i)
                for i in range(self.calls):
                    events.append("Event: Unlink\r\nUniqueid1: c%d\r\nCallerID2: %d\r\n\r\n"
                                  % (i, 200 + i))
                conn.sendall("".join(events).encode())
            while conn.recv(4096):  # pings are not answered: the test is over long before
                pass
        except OSError:
            pass


def record_fields(folder):
    """The fields of every record file in the folder (date, time, caller, other party,
    duration), one list per file."""
    records = []
    try:
        names = os.listdir(folder)
    except FileNotFoundError:
        return records
    for name in names:
        if re.fullmatch(r"\d{14}\.txt", name):
            with open(os.path.join(folder, name), newline="") as f:
                records.append(next(csv.reader(f)))
    return records


def record_dests(folder):
    """The other party of every record file in the folder, one entry per file."""
    return [fields[3] for fields in record_fields(folder)]


def journal_pending(home):
    """Completed calls the program's journal holds without a record file yet."""
    try:
        with open(os.path.join(home.config, "belvoran-calls.journal")) as f:
            entries = f.read().splitlines()
    except FileNotFoundError:
        entries = []
    return (sum(1 for e in entries if e.startswith("C ")) -
            sum(1 for e in entries if e.startswith("D ")))


def check_records(program_path, home):
    """A burst of calls, then the program is stopped (SIGTERM, then kill -9 on a second run)
    while most of their records still wait, and started again: every call has exactly one
    record file in the end."""
    calls = 6
    for stop in (signal.SIGTERM, signal.SIGKILL):
        folder = os.path.join(home.root, "Calls-%d" % stop, "office")  # missing: created
        exchange = CallingExchange(calls)
        with open(home.config_file, "w") as f:
            f.write('{"Login":"admin","Password":"secret","Address":"127.0.0.1:%d",'
                    '"CallsFolder":"%s","LogMessages":false}\n' % (exchange.port, folder))
        program = Program([program_path], home.env(None))
        try:
            # One file a second: once the first is there, the rest wait. Every call must have
            # been taken from the connection first (a call still unread in the socket when the
            # process ends was never the program's), so wait until the journal holds the rest.
            def handed_over():
                written = len(record_dests(folder))
                return written >= 1 and written + journal_pending(home) >= calls
            wait_for("the first record and the rest journaled", handed_over)
            program.proc.send_signal(stop)
            rc = program.wait_exit()
            if stop == signal.SIGTERM and rc != 0:
                raise Failure("exit status %d after SIGTERM" % rc)
            before = len(record_dests(folder))
            if before >= calls:
                raise Failure("no backlog left to test (%d records)" % before)
            program = Program([program_path], home.env(None))
            expected = sorted(str(200 + i) for i in range(calls))
            wait_for("every record after the restart (%d before it)" % before,
                     lambda: sorted(record_dests(folder)) == expected)
            program.proc.send_signal(signal.SIGTERM)
            if program.wait_exit() != 0:
                raise Failure("exit status after the restart")
            if sorted(record_dests(folder)) != expected:
                raise Failure("records after the end: %s" % sorted(record_dests(folder)))
        except Failure as e:
            raise Failure("%s: %s\n%s" % (signal.Signals(stop).name, e, program.report()))
        finally:
            program.kill()
            exchange.close()


def status_of(url):
    with urllib.request.urlopen(url + "/status.json", timeout=DEADLINE) as r:
        return json.loads(r.read().decode())


def stop_without_journal(program_path, home, block_journal, calls_folder):
    """Starts the program on an exchange that ends a burst of calls at once, with the journal
    made unusable by block_journal(), waits until every call is handed over to the record
    writer, stops it with SIGTERM and returns it (ended) with the record fields found."""
    calls = 6
    exchange = CallingExchange(calls)
    with open(home.config_file, "w") as f:
        f.write('{"Login":"admin","Password":"secret","Address":"127.0.0.1:%d",'
                '"CallsFolder":"%s","LogMessages":false}\n' % (exchange.port, calls_folder))
    block_journal()
    program = Program([program_path], home.env(None))
    try:
        url = headless_url(program)

        def handed_over():
            s = status_of(url)
            return s["callsWaiting"] + s["callsRecorded"] >= calls
        wait_for("every call handed over", handed_over)
        waiting = status_of(url)["callsWaiting"]
        if waiting == 0:
            raise Failure("no backlog left to test")
        program.proc.send_signal(signal.SIGTERM)
        # The stop's own bound (30 s) comes first.
        rc = program.wait_exit(timeout=60)
        if rc != 0:
            raise Failure("exit status %d after SIGTERM" % rc)
        return program, waiting
    except Failure as e:
        raise Failure("%s\n%s" % (e, program.report()))
    finally:
        program.kill()
        exchange.close()


def check_stop(program_path, home):
    """No journal can hold the calls (a folder in its place; and, where permissions bind, a
    read-only settings folder): a burst ends and SIGTERM comes at once. The stop writes every
    call before the program ends; with a calls folder that cannot be written, it says on
    standard output and in the activity log how many calls were lost."""
    journal = os.path.join(home.config, "belvoran-calls.journal")
    expected = sorted(str(200 + i) for i in range(6))
    folder = os.path.join(home.root, "Calls")

    variants = [("a folder in the journal's place", lambda: os.mkdir(journal))]
    if os.geteuid() != 0:
        variants.append(("a read-only settings folder",
                         lambda: os.chmod(home.config, 0o555)))
    for name, block in variants:
        shutil.rmtree(folder, ignore_errors=True)
        try:
            program, waiting = stop_without_journal(program_path, home, block, folder)
        finally:
            os.chmod(home.config, 0o700)
            shutil.rmtree(journal, ignore_errors=True)
        said = "Stopping: writing %d calls that no journal holds" % waiting
        if sorted(record_dests(folder)) != expected or said not in program.lines:
            raise Failure("%s: records %s after the stop, %r said\n%s" % (
                name, sorted(record_dests(folder)), said, program.report()))
        if any(l.startswith("Calls lost at the stop") for l in program.lines):
            raise Failure("%s: calls lost\n%s" % (name, program.report()))

    # The calls folder cannot be written either: nothing can keep the calls, and that is said.
    in_the_way = os.path.join(home.root, "Calls-blocked")
    with open(in_the_way, "w") as f:
        f.write("a file where the calls folder should be")
    program, waiting = stop_without_journal(program_path, home, lambda: os.mkdir(journal),
                                            in_the_way)
    lost = "Calls lost at the stop: 6 (no record file, and no journal holds them)"
    if lost not in program.lines:
        raise Failure("not said: %r\n%s" % (lost, program.report()))
    with open(os.path.join(home.config, "belvoran-activity.log"), encoding="utf-8") as f:
        entries = f.read().splitlines()
    said = [i for i, e in enumerate(entries) if e.endswith(" " + lost)]
    stopped = [i for i, e in enumerate(entries) if e.endswith(" Stopped")]
    if not said or not stopped or said[-1] > stopped[-1]:
        raise Failure("the activity log lacks the loss before its stop: %r" % entries[-5:])


def check_endless_activity_log(program_path, home):
    """A device or a FIFO in the place of the activity log's previous file (/dev/zero has no
    end; a FIFO holds an open until someone writes): the start-up refuses it, says so, serves
    the page with what the log's own file holds, and SIGTERM ends the program."""
    log = os.path.join(home.config, "belvoran-activity.log")
    previous = log + ".1"
    for name, place in (("/dev/zero", lambda: os.symlink("/dev/zero", previous)),
                        ("a FIFO", lambda: os.mkfifo(previous, 0o600))):
        with open(log, "w") as f:
            f.write("2026-12-17T08:00:00+01:00 Config File: x\n")
        place()
        program = Program([program_path], home.env(None))
        try:
            line = program.wait_line("the address line",
                                     lambda l: l.startswith("Web Interface: "))
            said = "Error Reading Activity Log: open %s: not a regular file" % previous
            program.wait_line(repr(said), lambda l: l == said)
            url = line[len("Web Interface: "):]
            try:
                urllib.request.urlopen(url + "/calls.csv", timeout=DEADLINE)
                raise Failure("%s: /calls.csv answered as if the log could be read" % name)
            except urllib.error.HTTPError as e:
                if e.code != 500:
                    raise Failure("%s: /calls.csv answered %d" % (name, e.code))
            program.proc.send_signal(signal.SIGTERM)
            if program.wait_exit() != 0:
                raise Failure("%s: the stop ended with another status\n%s"
                              % (name, program.report()))
        except Failure as e:
            raise Failure("%s\n%s" % (e, program.report()))
        finally:
            program.kill()
            os.remove(previous)


def check_records_after_power_cut(program_path, home):
    """A power cut ended the journal inside its last "moved" entry, while the record file it
    was about stands in the calls folder: the next start finds it there and writes no second
    record; the call the journal still held without a move is written."""
    folder = os.path.join(home.root, "Calls-cut")
    os.makedirs(folder)
    start = 1457168400  # answered then (seconds), each call 5 s long
    lines = [time.strftime("%d/%m/%Y,%H:%M:%S", time.localtime(start)) + ",100,%d,00:00:05\n" % d
             for d in (250, 251)]
    moved = os.path.join(folder, time.strftime("%Y%m%d%H%M%S.txt", time.localtime(start + 10)))
    with open(moved, "w", newline="") as f:
        f.write(lines[0])
    with open(os.path.join(home.config, "belvoran-calls.journal"), "w") as f:
        f.write("C 1 %d 5000000000 100 250\nC 2 %d 5000000000 100 251\nM 1 %s" % (
            start * 10**9, start * 10**9, moved[:-8]))
    exchange = CallingExchange(0)
    with open(home.config_file, "w") as f:
        f.write('{"Login":"admin","Password":"secret","Address":"127.0.0.1:%d",'
                '"CallsFolder":"%s","LogMessages":false}\n' % (exchange.port, folder))
    program = Program([program_path], home.env(None))
    try:
        wait_for("the journal's calls dealt with", lambda: journal_pending(home) == 0 and
                 len(record_dests(folder)) >= 2)
        program.proc.send_signal(signal.SIGTERM)
        if program.wait_exit() != 0:
            raise Failure("exit status after SIGTERM")
        if sorted(record_dests(folder)) != ["250", "251"]:
            raise Failure("records %s" % sorted(record_dests(folder)))
    except Failure as e:
        raise Failure("after a power cut: %s\n%s" % (e, program.report()))
    finally:
        program.kill()
        exchange.close()


FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "fixtures")
# Recordings of real exchanges played to the real program at their recorded pace: the call
# shapes that need the most of the tracker (a ring group whose members are Local channels that
# dial again, a SIP caller reaching a phone through a Local channel, an attended transfer made
# by the phone), each with an event span of at most 13 s.
PACED_RECORDINGS = ("asterisk-22-office/s04a_ring_group.raw", "asterisk-1.4/local-sip-caller.raw",
                    "asterisk-20-sip/09-attended-transfer-200-to-201.raw")


def expected_records(recording):
    """The records a recording must give, from records.tsv: (caller, other party, talk in
    seconds or None where it is not checked)."""
    records = []
    with open(os.path.join(FIXTURES, "records.tsv")) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if fields[0] != recording or len(fields) < 4:
                continue
            records.append((fields[1], fields[2], None if fields[3] == "?" else float(fields[3])))
    return records


def paced_events(recording):
    """The recording's events as it received them: (seconds after the chunk that brought the
    first event, bytes) for every received chunk from the first event to the end of the last.
    The login answer before them and the logoff answer after them are left out: the exchange
    here answers the program's own actions."""
    path = os.path.join(FIXTURES, recording)
    with open(path, "rb") as f:
        raw = f.read()
    begin = end = None  # where the first event starts and the last one ends
    at = 0
    while (stop := raw.find(b"\r\n\r\n", at)) >= 0:
        # The first message starts with the greeting line.
        event = re.search(rb"(?:^|\r\n)(Event:)", raw[at:stop + 4])
        if event:
            begin = at + event.start(1) if begin is None else begin
            end = stop + 4
        at = stop + 4
    if begin is None:
        raise Failure("no event in " + recording)
    with open(path[:-len(".raw")] + ".times") as f:
        chunks = [(float(t), int(o), int(n)) for t, o, n in (line.split() for line in f)]
    start = next(t for t, o, n in chunks if o <= begin < o + n)
    return [(t - start, raw[max(o, begin):min(o + n, end)])
            for t, o, n in chunks if o + n > begin and o < end]


class ReplayingExchange(SilentExchange):
    """A manager interface that logs the program in as Asterisk does with a challenge (the
    login's Key must be the MD5 of the challenge and the secret), answers pings, refuses any
    other action as unknown, and plays a recording's events to the first logged-in connection
    at their recorded pace."""

    CHALLENGE = b"971996630"

    def __init__(self, recording, secret):
        self.events = paced_events(recording)
        self.secret = secret.encode()
        self.received = b""  # every byte the program sent, on every connection
        self.played = threading.Event()  # the last event was sent
        self.failed_logins = 0
        self._stop = threading.Event()
        self._lock = threading.Lock()  # guards received, failed_logins and whether it played
        self._playing = False
        super().__init__()

    def _serve(self, conn):
        send_lock = threading.Lock()  # one writer at a time: the reader's answers or the player

        def send(data):
            with send_lock:
                conn.sendall(data)
        try:
            send(b"Asterisk Call Manager/11.0.0\r\n")
            data = b""
            while True:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    with self._lock:
                        self.received += chunk
                    data += chunk
                text, data = data.split(b"\r\n\r\n", 1)
                action = {}
                for line in text.split(b"\r\n"):
                    key, _, value = line.partition(b":")
                    action[key.strip().lower()] = value.strip()
                name = action.get(b"action", b"").lower()
                answer = b"Response: Success\r\nActionID: " + action.get(b"actionid", b"") + b"\r\n"
                if name == b"challenge":
                    send(answer + b"Challenge: " + self.CHALLENGE + b"\r\n\r\n")
                elif name == b"login":
                    key = hashlib.md5(self.CHALLENGE + self.secret).hexdigest().encode()
                    if action.get(b"authtype", b"").lower() != b"md5" or action.get(b"key") != key:
                        with self._lock:
                            self.failed_logins += 1
                        send(answer.replace(b"Success", b"Error", 1) +
                             b"Message: Authentication failed\r\n\r\n")
                        return
                    send(answer + b"Message: Authentication accepted\r\n\r\n")
                    with self._lock:  # a reconnected program gets no second replay
                        play, self._playing = not self._playing, True
                    if play:
                        threading.Thread(target=self._play, args=(send,), daemon=True).start()
                elif name == b"ping":
                    send(answer + b"Ping: Pong\r\n\r\n")
                else:
                    send(answer.replace(b"Success", b"Error", 1) +
                         b"Message: Invalid/unknown command\r\n\r\n")
        except OSError:
            pass

    def _play(self, send):
        """Sends each chunk at its recorded distance from the first one (a pace, not a wait
        for anything: the program is not asked to keep up)."""
        start = time.monotonic()
        try:
            for offset, chunk in self.events:
                if self._stop.wait(max(0.0, start + offset - time.monotonic())):
                    return
                send(chunk)
            self.played.set()
        except OSError:
            pass

    def sent_by_program(self):
        with self._lock:
            return self.received

    def close(self):
        self._stop.set()
        super().close()


def replay_recording(program_path, home, recording):
    """Plays one recording to the real program at its recorded pace and checks its record
    files: exactly the records records.tsv lists, and no call left in progress."""
    secret = "s3cret-" + os.path.basename(home.root)
    folder = os.path.join(home.root, "Calls")
    os.mkdir(folder)
    exchange = ReplayingExchange(recording, secret)
    with open(home.config_file, "w") as f:
        json.dump({"Login": "tester", "Password": secret,
                   "Address": "127.0.0.1:%d" % exchange.port, "CallsFolder": folder,
                   "LogMessages": False}, f)
    expected = expected_records(recording)
    program = Program([program_path], home.env(None))
    try:
        url = headless_url(program)
        try:
            wait_for("the last event to be played", exchange.played.is_set,
                     DEADLINE + exchange.events[-1][0])
        except Failure as e:
            raise Failure("%s (%d logins refused)" % (e, exchange.failed_logins))

        def status():
            with urllib.request.urlopen(url + "/status.json", timeout=DEADLINE) as r:
                return json.loads(r.read().decode())

        # Done: every event handled (no call in progress), every completed call in its file
        # (nothing pending in the journal) and at least as many files as expected, so a record
        # too many shows below rather than arriving after the check.
        def done():
            return (status().get("callsInProgress") == 0 and journal_pending(home) == 0 and
                    len(record_fields(folder)) >= len(expected))
        try:
            wait_for("the records", done)
        except Failure as e:
            raise Failure("%s: %s, status %s" % (e, record_fields(folder), status()))
        got = sorted(record_fields(folder), key=lambda r: (r[2], r[3], r[4]))
        unmatched = list(got)
        for caller, other, seconds in expected:
            def matches(r):
                h, m, s = (int(x) for x in r[4].split(":"))
                talk = 3600 * h + 60 * m + s
                return (r[2], r[3]) == (caller, other) and (
                    seconds is None or abs(talk - seconds) <= 1)
            found = next((r for r in unmatched if matches(r)), None)
            if found is None:
                raise Failure("no record %s -> %s (%s s) among %s" % (caller, other, seconds, got))
            unmatched.remove(found)
        if unmatched:
            raise Failure("records beyond those expected: %s (all: %s)" % (unmatched, got))
        if exchange.failed_logins or secret.encode() in exchange.sent_by_program():
            raise Failure("the login: %d refused, secret sent: %s" % (
                exchange.failed_logins, secret.encode() in exchange.sent_by_program()))
        program.proc.send_signal(signal.SIGTERM)
        if program.wait_exit() != 0:
            raise Failure("exit status after SIGTERM")
    except Failure as e:
        raise Failure("%s: %s\n%s" % (recording, e, program.report()))
    finally:
        program.kill()
        exchange.close()


def check_replay(program_path, home):
    """The recordings of PACED_RECORDINGS played side by side, one program each (each has its
    own settings file, so they run at once)."""
    failures = []

    def run(n, recording):
        try:
            replay_recording(program_path, Home(os.path.join(home.root, "r%d" % n)), recording)
        except Failure as e:
            failures.append(str(e))
        except Exception as e:  # a fault of the test itself still names its recording
            failures.append("%s: %r" % (recording, e))
    runners = [threading.Thread(target=run, args=(n, r)) for n, r in enumerate(PACED_RECORDINGS)]
    for runner in runners:
        runner.start()
    for runner in runners:
        runner.join()
    if failures:
        raise Failure("\n".join(failures))


def expect_already_running(argv, env, url, home=None, url_re=None):
    """A second start with the running program's settings file: it says where the running one
    is and ends with status 0 without starting a service. With `home` given (a display), it
    opens that page: `url_re` matches the URL the browser is given."""
    second = Program(argv, env)
    try:
        rc = second.wait_exit()
        if rc != 0:
            raise Failure("second start: exit status %d" % rc)
        if "Already running: " + url not in second.lines:
            raise Failure("second start said %r, not the running page %s" % (second.lines, url))
        if any(l.startswith("Config File: ") for l in second.lines):
            raise Failure("second start started a service")
        if home is not None:
            urls = wait_for("the running page to open", home.recorded_urls)
            if len(urls) != 1 or not (url_re or URL_RE).match(urls[0]) or url not in urls[0]:
                raise Failure("second start opened %r" % urls)
    except Failure as e:
        raise Failure("%s\n%s" % (e, second.report()))
    finally:
        second.kill()


def headless_url(program):
    line = program.wait_line("the address line", lambda l: l.startswith("Web Interface: "))
    return line[len("Web Interface: "):]


def check_instance(program_path, home):
    """One program per settings file: a second start points at the first, a killed first
    leaves the settings file free, and other settings files run side by side."""
    first = Program([program_path], home.env(None))
    other_home = Home(os.path.join(home.root, "other"))
    other = None
    try:
        url = headless_url(first)
        expect_already_running([program_path], home.env(None), url)
        # With a display the second start also opens the running program's page.
        xvfb = Xvfb()
        try:
            expect_already_running([program_path], home.env(xvfb.display), url, home)
        finally:
            xvfb.stop()
        # Another settings file (another XDG_CONFIG_HOME) is another program's.
        other = Program([program_path], other_home.env(None))
        other_url = headless_url(other)
        if other_url == url:
            raise Failure("two programs on one page address")
        # Killed, the first leaves nothing behind that blocks the next start.
        first.proc.kill()
        first.wait_exit()
        first = Program([program_path], home.env(None))
        url = headless_url(first)
        expect_already_running([program_path], home.env(None), url)
        for program in (first, other):
            program.proc.send_signal(signal.SIGTERM)
            if program.wait_exit() != 0:
                raise Failure("exit status after SIGTERM")
    except Failure as e:
        raise Failure("%s\nfirst: %s" % (e, first.report()))
    finally:
        first.kill()
        if other:
            other.kill()
    check_instance_without_files(program_path, Home(os.path.join(home.root, "nofiles")))
    if os.geteuid() == 0:
        check_instance_held_back(program_path, Home(os.path.join(home.root, "squatted")))


def check_instance_without_files(program_path, home):
    """The rule holds whatever the file system allows: a settings folder nothing can be written
    in, with a directory where an older version kept its lock file (what a run as root left),
    and the path spelt differently by the second start."""
    os.mkdir(home.config_file + ".lock")
    os.chmod(home.config, 0o555)
    first = Program([program_path], home.env(None))
    try:
        url = headless_url(first)
        env = home.env(None)
        env["XDG_CONFIG_HOME"] = home.config + "//"
        expect_already_running([program_path], env, url)
        first.proc.send_signal(signal.SIGTERM)
        if first.wait_exit() != 0:
            raise Failure("exit status after SIGTERM")
    except Failure as e:
        raise Failure("%s\nfirst: %s" % (e, first.report()))
    finally:
        first.kill()
        os.chmod(home.config, 0o700)


def lock_name(settings_path, uid):
    """The abstract socket name of the instance lock: the user id and the FNV-1a of the
    settings file's path, its folder resolved."""
    folder, name = os.path.split(settings_path)
    path = os.path.join(os.path.realpath(folder), name).encode()
    h = 0xcbf29ce484222325
    for byte in path:
        h = ((h ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return b"\0belvoran-%d-%016x" % (uid, h)


def check_instance_held_back(program_path, home):
    """With the lock's name taken by another user's process, no lock can be had: the program
    serves its page but never logs in, and says why on standard output and in its status."""
    with open(home.config_file, "w") as f:
        f.write('{"Login":"admin","Password":"secret","Address":"127.0.0.1:9"}')
    ready_r, ready_w = os.pipe()
    stop_r, stop_w = os.pipe()
    squatter = os.fork()
    if squatter == 0:  # another user's process holding the name
        try:
            os.setgid(65534)
            os.setuid(65534)
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.bind(lock_name(home.config_file, 0))
            sock.listen(4)
            os.write(ready_w, b"x")
            os.read(stop_r, 1)
        finally:
            os._exit(0)
    program = None
    try:
        if os.read(ready_r, 1) != b"x":
            raise Failure("the squatter did not start")
        program = Program([program_path], home.env(None))
        url = headless_url(program)
        line = program.wait_line("the reason", lambda l: l.startswith("Error: "))
        if not line.startswith("Error: Not logging in: ") or "held by user id 65534" not in line:
            raise Failure("said %r" % line)
        if "Attempting Connection" in program.lines:
            raise Failure("it tried to log in")
        with urllib.request.urlopen(url + "/status.json", timeout=DEADLINE) as r:
            status = r.read().decode()
        if '"state":"disconnected"' not in status or "Not logging in" not in status:
            raise Failure("status %s" % status)
        program.proc.send_signal(signal.SIGTERM)
        if program.wait_exit() != 0:
            raise Failure("exit status after SIGTERM")
        if "Attempting Connection" in program.lines:
            raise Failure("it tried to log in")
    except Failure as e:
        raise Failure("%s\n%s" % (e, program.report() if program else ""))
    finally:
        if program:
            program.kill()
        os.write(stop_w, b"x")
        os.waitpid(squatter, 0)


def check_wine(exe_path, home):
    if shutil.which("wine") is None:
        raise Failure("wine is not installed")
    xvfb = Xvfb()
    env = home.env(xvfb.display)
    env["WINEDEBUG"] = "-all"
    # A prefix set up by the caller (the test runner makes one) is reused; otherwise a fresh one.
    env["WINEPREFIX"] = os.environ.get("WINEPREFIX") or os.path.join(home.root, "wine")
    program = Program(["wine", exe_path], env)
    # Under wine the settings live in the prefix's application-data folder.
    home.config_file = None
    wine_url_re = re.compile(r"^http://127\.0\.0\.1:(\d+)/?$")
    try:
        # The named mutex: a second start finds the first and opens its page (always, on
        # Windows), then the user goes on with the first one's window.
        find_window(xvfb.display, WINE_WINDOW_DEADLINE)
        line = program.wait_line("the page's port", lambda l: l.startswith("Config File: "))
        url = wait_for("the page address", lambda: published_url(line[len("Config File: "):], env))
        expect_already_running(["wine", exe_path], env, url, home, wine_url_re)
        os.remove(home.urls)
        activity_log = check_wine_today(url, line[len("Config File: "):], env)
        # Wine's shell canonicalises the URL on its way to the Linux browser and adds the
        # empty path's "/"; the program hands over "http://127.0.0.1:PORT" (entry_test).
        exercise_window(xvfb.display, program, home, url_re=wine_url_re,
                        window_deadline=WINE_WINDOW_DEADLINE)
        # Closing the window ended the run: its end is in the log, after its start.
        with open(activity_log, encoding="utf-8") as f:
            entries = f.read().splitlines()
        starts = [i for i, e in enumerate(entries) if " Config File: " in e]
        if not starts or not any(e.endswith(" Stopped") for e in entries[starts[-1]:]):
            raise Failure("the activity log lacks the run's stop: %r" % entries[-5:])
    except Failure as e:
        raise Failure("%s\n%s" % (e, program.report()))
    finally:
        program.kill()
        xvfb.stop()


def check_wine_today(url, settings_path, env):
    """The Windows program keeps its activity log beside its settings file, and its page shows
    the day from it: the Today part (chart, strip, lists) and /calls.csv. Returns the log's
    path on this machine."""
    folder = settings_path[:settings_path.rfind("\\") + 1]
    out = subprocess.run(["wine", "winepath", "-u", folder + "belvoran-activity.log"], env=env,
                         capture_output=True, text=True, timeout=DEADLINE)
    log = out.stdout.strip()

    def started():
        try:
            with open(log, encoding="utf-8") as f:
                return any(re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d "
                                    r"Config File: ", entry) for entry in f)
        except OSError:
            return False
    wait_for("the start in the activity log " + log, started)
    with urllib.request.urlopen(url + "/", timeout=DEADLINE) as response:
        page = response.read().decode("utf-8")
    for part in ('<section id="today"', 'id="calls-chart"', 'id="calls-per-hour"',
                 'id="connection-strip"', 'id="latest-calls"', 'id="activity"',
                 "Config File&#58; "):
        if part not in page:
            raise Failure("the page under wine lacks %r" % part)
    with urllib.request.urlopen(url + "/calls.csv", timeout=DEADLINE) as response:
        csv_text = response.read().decode("utf-8")
    if csv_text != "Date,Time,Caller,Other Party,Duration\n":
        raise Failure("/calls.csv under wine: %r" % csv_text)
    return log


def published_url(settings_path, env):
    """The page URL that a program under wine published beside its settings file, or None."""
    out = subprocess.run(["wine", "winepath", "-u", settings_path + ".page"], env=env,
                         capture_output=True, text=True, timeout=DEADLINE)
    try:
        with open(out.stdout.strip()) as f:
            text = f.read()
    except OSError:
        return None
    return "http://" + text[:-1] if text.endswith("\n") else None


def main(argv):
    if len(argv) < 3 or argv[1] not in ("window", "headless", "instance", "wine", "records",
                                        "stop", "replay"):
        print(__doc__, file=sys.stderr)
        return 2
    mode, program_path = argv[1], os.path.abspath(argv[2])
    root = tempfile.mkdtemp(prefix="belvoran-" + mode + "-")
    try:
        home = Home(root)
        if mode == "window":
            check_window(program_path, home, os.path.abspath(argv[3]) if len(argv) > 3 else None)
        elif mode == "headless":
            check_headless(program_path, home)
            check_damaged_settings(program_path, Home(os.path.join(root, "damaged")))
        elif mode == "records":
            check_records(program_path, home)
            check_records_after_power_cut(program_path, Home(os.path.join(root, "cut")))
        elif mode == "stop":
            check_stop(program_path, home)
            check_endless_activity_log(program_path, Home(os.path.join(root, "endless")))
        elif mode == "replay":
            check_replay(program_path, home)
        elif mode == "instance":
            check_instance(program_path, home)
        else:
            check_wine(program_path, home)
    except Failure as e:
        print("FAIL (%s): %s" % (mode, e), file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("PASS (%s)" % mode)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
