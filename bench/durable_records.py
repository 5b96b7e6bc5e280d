#!/usr/bin/env python3
"""Measures, as a black box, what the real program does with its record files under ordinary
faults: a missing or unwritable calls folder, a stop or a kill while records wait, many calls
ending in the same second, an exchange that restarts or drops every connection.

  durable_records.py PROGRAM [ROW ...]

Runs the Linux program headless (its own temporary HOME) against a small exchange in this
script, at the program's real pace (one file a second), and prints one line per row: how many
records were expected, how many arrived, and what else the row measures. Takes a few minutes.
Rows: missing, unwritable, full (needs root: a 64 KiB tmpfs), sigterm, kill9, burst,
login_close, drop.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time


def wait_for(condition, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    return condition()


class Exchange:
    """Greets, accepts every login (or closes instead, `close_on_login`), optionally drops each
    connection right after its login, and lets the script send events to the latest one."""

    def __init__(self, close_on_login=False, drop_after_login=False):
        self.close_on_login = close_on_login
        self.drop_after_login = drop_after_login
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.connections = []  # monotonic time of each accepted connection
        self.current = None
        self.logged_in = threading.Event()
        self._lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        try:
            while True:
                conn, _ = self.sock.accept()
                with self._lock:
                    self.connections.append(time.monotonic())
                threading.Thread(target=self._serve, args=(conn,), daemon=True).start()
        except OSError:
            pass

    def _serve(self, conn):
        try:
            conn.sendall(b"Asterisk Call Manager/11.0.0\r\n")
            # No challenge support: a program that asks for one then logs in with the secret.
            data = b""
            while True:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    data += chunk
                if self.close_on_login:
                    conn.close()
                    return
                action, data = data.split(b"\r\n\r\n", 1)
                action_id = re.search(rb"ActionID: *([^\r]*)", action, re.I).group(1)
                if re.search(rb"^Action: *login", action, re.I | re.M):
                    break
                conn.sendall(b"Response: Error\r\nActionID: " + action_id +
                             b"\r\nMessage: Invalid/unknown command\r\n\r\n")
            conn.sendall(b"Response: Success\r\nActionID: " + action_id + b"\r\n\r\n")
            if self.drop_after_login:
                conn.close()
                return
            with self._lock:
                self.current = conn
            self.logged_in.set()
            while True:
                data = conn.recv(4096)
                if not data:
                    return
                for aid in re.findall(rb"ActionID: *([^\r]*)", data, re.I):
                    conn.sendall(b"Response: Success\r\nActionID: " + aid + b"\r\nPing: Pong\r\n\r\n")
        except OSError:
            pass

    def send(self, text):
        with self._lock:
            self.current.sendall(text.encode())

    def answer(self, ids):
        # Each call from a number of its own: a number's next channel ends its previous call.
        self.send("".join("Event: Newchannel\r\nCallerIDNum: 1%s\r\nUniqueid: %s\r\n\r\n"
                          "Event: Newstate\r\nChannelState: 6\r\nUniqueid: %s\r\n\r\n"
                          % (i, i, i) for i in ids))

    def hang_up(self, ids):
        self.send("".join("Event: Unlink\r\nUniqueid1: %s\r\nCallerID2: %s\r\n\r\n" % (i, i)
                          for i in ids))

    def close(self):
        self.sock.close()


class Run:
    def __init__(self, program, root, exchange, folder):
        self.program, self.root, self.folder = program, root, folder
        self.config = os.path.join(root, "config")
        os.makedirs(self.config, exist_ok=True)
        with open(os.path.join(self.config, "belvoran.json"), "w") as f:
            f.write('{"Login":"admin","Password":"secret","Address":"127.0.0.1:%d",'
                    '"CallsFolder":"%s","LogMessages":true}\n' % (exchange.port, folder))
        self.start()

    def start(self):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND") and not k.startswith("XDG_")}
        env.update(HOME=self.root, XDG_CONFIG_HOME=self.config)
        self.out = open(os.path.join(self.root, "stdout-%d.txt" % time.monotonic_ns()), "w+")
        self.proc = subprocess.Popen([self.program], env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=subprocess.DEVNULL)

    def stdout(self):
        self.out.flush()
        with open(self.out.name) as f:
            return f.read()

    def records(self):
        out = {}
        try:
            for name in os.listdir(self.folder):
                if re.fullmatch(r"\d{14}\.txt", name):
                    with open(os.path.join(self.folder, name)) as f:
                        out[name] = f.read()
        except OSError:
            pass
        return out

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


def unique_parties(records):
    return {line.split(",")[3] for line in records.values()}


def row_missing(program, root):
    ex = Exchange()
    run = Run(program, root, ex, os.path.join(root, "share", "calls"))
    ex.logged_in.wait(10)
    ids = ["m%d" % i for i in range(3)]
    ex.answer(ids)
    ex.hang_up(ids)
    wait_for(lambda: len(run.records()) == 3, 10)
    got = len(run.records())
    log = os.path.exists(os.path.join(run.folder, "messages.txt"))
    run.stop()
    ex.close()
    return "3 calls, %d records, message log %s" % (got, "written" if log else "absent")


def row_unwritable(program, root):
    ex = Exchange()
    folder = os.path.join(root, "calls")
    with open(folder, "w") as f:
        f.write("in the way")  # root ignores permissions: a file in the folder's place
    run = Run(program, root, ex, folder)
    ex.logged_in.wait(10)
    ids = ["u%d" % i for i in range(3)]
    ex.answer(ids)
    ex.hang_up(ids)
    time.sleep(3)
    os.remove(folder)
    os.mkdir(folder)
    wait_for(lambda: len(run.records()) == 3, 70)
    got = len(run.records())
    out = run.stdout()
    run.stop()
    ex.close()
    return "3 calls, %d records; stdout: %d 'Error Writing Call', %d 'Calls written again'" % (
        got, out.count("Error Writing Call:"), out.count("Calls written again"))


def row_full(program, root):
    """A calls folder on a 64 KiB tmpfs (needs root), full while 10 calls end, then freed."""
    folder = os.path.join(root, "calls")
    os.makedirs(folder)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", folder],
                      capture_output=True).returncode != 0:
        return "skipped (cannot mount a tmpfs)"
    try:
        ex = Exchange()
        run = Run(program, root, ex, folder)
        ex.logged_in.wait(10)
        filler = os.path.join(folder, "filler")
        with open(filler, "wb", buffering=0) as f:
            for size in (4096, 512, 1):  # to the last byte
                try:
                    while True:
                        f.write(b"x" * size)
                except OSError:
                    pass
        ids = ["f%d" % i for i in range(10)]
        ex.answer(ids)
        ex.hang_up(ids)
        time.sleep(5)
        os.remove(filler)
        wait_for(lambda: len(run.records()) == 10, 70)
        got = len(run.records())
        out = run.stdout()
        run.stop()
        ex.close()
        return "10 calls while full, %d records once freed; stdout: %d 'Error Writing Call'" % (
            got, out.count("Error Writing Call:"))
    finally:
        subprocess.run(["umount", "-l", folder], capture_output=True)


def row_stop(program, root, sig):
    ex = Exchange()
    run = Run(program, root, ex, os.path.join(root, "calls"))
    os.makedirs(run.folder, exist_ok=True)
    ex.logged_in.wait(10)
    ids = ["s%d" % i for i in range(20)]
    ex.answer(ids)
    ex.hang_up(ids)
    wait_for(lambda: len(run.records()) >= 2, 10)
    time.sleep(0.2)
    rc = run.stop(sig)
    at_stop = len(run.records())
    run.start()  # the restart: what it writes was not lost
    wait_for(lambda: len(run.records()) == 20, 40)
    after = run.records()
    parties = unique_parties(after)
    run.stop()
    ex.close()
    return "20 calls, %d records at the stop (exit %s), %d after a restart (%d distinct)" % (
        at_stop, rc, len(after), len(parties))


def row_burst(program, root):
    ex = Exchange()
    run = Run(program, root, ex, os.path.join(root, "calls"))
    os.makedirs(run.folder, exist_ok=True)
    ex.logged_in.wait(10)
    ids = ["b%d" % i for i in range(30)]
    ex.answer(ids + ["long"])
    time.sleep(5.5)  # half a second from the edges: a duration is floored to whole seconds
    ex.hang_up(ids)  # 30 calls of 5.5 s end in the same second
    time.sleep(3)
    ex.hang_up(["long"])  # a call of 8.5 s ending meanwhile
    wait_for(lambda: len(run.records()) == 31, 60)
    recs = run.records()
    run.stop()
    ex.close()
    durations = [line.strip().split(",")[4] for line in recs.values()]
    right = sum(1 for line in recs.values()
                if line.split(",")[3] != "long" and line.strip().endswith(",00:00:05"))
    long = [line.strip() for line in recs.values() if line.split(",")[3] == "long"]
    return "31 calls, %d records; %d of 30 with 5 s; the 8.5 s call: %s; longest %s" % (
        len(recs), right, long[0].split(",")[4] if long else "missing", max(durations or ["-"]))


def row_login_close(program, root):
    ex = Exchange(close_on_login=True)
    run = Run(program, root, ex, os.path.join(root, "calls"))
    wait_for(lambda: len(ex.connections) >= 2, 40)
    c = ex.connections
    run.stop()
    ex.close()
    if len(c) < 2:
        return "no second attempt within 40 s"
    return "second attempt %.1f s after the first" % (c[1] - c[0])


def row_drop(program, root):
    ex = Exchange(drop_after_login=True)
    run = Run(program, root, ex, os.path.join(root, "calls"))
    time.sleep(10)
    n = len(ex.connections)
    run.stop()
    ex.close()
    return "%d connections in 10 s" % n


ROWS = {
    "missing": row_missing,
    "unwritable": row_unwritable,
    "full": row_full,
    "sigterm": lambda p, r: row_stop(p, r, signal.SIGTERM),
    "kill9": lambda p, r: row_stop(p, r, signal.SIGKILL),
    "burst": row_burst,
    "login_close": row_login_close,
    "drop": row_drop,
}


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    program = os.path.abspath(argv[1])
    for name in argv[2:] or list(ROWS):
        root = tempfile.mkdtemp(prefix="belvoran-durable-")
        try:
            print("%-12s %s" % (name, ROWS[name](program, root)), flush=True)
        finally:
            shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
