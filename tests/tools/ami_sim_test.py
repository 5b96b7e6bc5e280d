#!/usr/bin/env python3
"""Checks ami-sim, the exchange simulator of the README's demo, as a client meets it.

  ami_sim_test.py status  AMI_SIM            its answer to "Action: Status", and calls that go
                                             on across a dropped connection
  ami_sim_test.py program AMI_SIM PROGRAM    the README's demo with --drop-after: the real
                                             program (headless) records the calls that went on
                                             across each reconnect, and counts none in progress
                                             that has ended

Waits are for conditions with a deadline, never fixed sleeps. Exit status 0 on success.
"""

import json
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
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app"))
import program_test as pt  # noqa: E402  (the program's output, temporary homes, waits)

DEADLINE = pt.DEADLINE
Failure = pt.Failure
SECRET = "demo"


class Simulator:
    """ami-sim on a free port of 127.0.0.1, its output read on a thread."""

    def __init__(self, path, *options):
        self.proc = subprocess.Popen([path, "--port", "0", "--secret", SECRET, *options],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        line = pt.wait_for("ami-sim to listen",
                           lambda: next((l for l in list(self.lines) if "listening on" in l), None))
        self.port = int(re.search(r"listening on 127\.0\.0\.1:(\d+)", line).group(1))

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def said(self, pattern):
        return [l for l in list(self.lines) if re.search(pattern, l)]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(DEADLINE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(5)

    def report(self):
        return "ami-sim:\n  " + "\n  ".join(self.lines)


class Client:
    """A manager-interface client: messages as dicts, the kind line under "Event"/"Response"."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        self.buffer = b""
        self.closed = False
        self.greeting = self._line()
        self.received = []  # every message, in order

    def _fill(self, deadline):
        self.sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return
        if not data:
            self.closed = True
        self.buffer += data

    def _line(self):
        deadline = time.monotonic() + DEADLINE
        while b"\r\n" not in self.buffer:
            if self.closed or time.monotonic() > deadline:
                raise Failure("no greeting")
            self._fill(deadline)
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode()

    def next(self, deadline):
        """The next message, or None when the connection closed or the deadline passed."""
        while b"\r\n\r\n" not in self.buffer:
            if self.closed or time.monotonic() > deadline:
                return None
            self._fill(deadline)
        block, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        message = {}
        for line in block.decode().split("\r\n"):
            key, _, value = line.partition(": ")
            message[key] = value
        self.received.append(message)
        return message

    def until(self, what, match):
        """Reads messages until one for which match(message) holds and returns it."""
        deadline = time.monotonic() + DEADLINE
        while True:
            message = self.next(deadline)
            if message is None:
                raise Failure("%s: %s" % (what, "closed" if self.closed else "timed out"))
            if match(message):
                return message

    def send(self, **params):
        text = "".join("%s: %s\r\n" % (k, v) for k, v in params.items()) + "\r\n"
        self.sock.sendall(text.encode())

    def login(self):
        self.send(Action="Login", Username="belvoran", Secret=SECRET, ActionID="login")
        answer = self.until("the login's answer", lambda m: m.get("ActionID") == "login")
        if answer.get("Response") != "Success":
            raise Failure("login refused: %r" % answer)

    def status(self, action_id, **params):
        """Sends "Action: Status"; its response, the Status events and the StatusComplete."""
        self.send(Action="Status", ActionID=action_id, **params)
        response = self.until("the Status response", lambda m: "Response" in m
                              and m.get("ActionID") == action_id)
        if response["Response"] != "Success":
            return response, [], None
        items = []
        while True:
            m = self.until("the listing", lambda m: m.get("ActionID") == action_id)
            if m.get("Event") == "StatusComplete":
                return response, items, m
            if m.get("Event") != "Status":
                raise Failure("in the listing: %r" % m)
            items.append(m)

    def close(self):
        self.sock.close()


def channels_of(messages):
    """Uniqueid -> Newchannel event, of the channels made in `messages`."""
    return {m["Uniqueid"]: m for m in messages if m.get("Event") == "Newchannel"}


def hung_up(messages):
    return {m["Uniqueid"] for m in messages if m.get("Event") == "Hangup"}


def expect_listing(response, items, complete, action_id):
    """The frame of a listing as Asterisk 11 sends it."""
    if (response.get("Response"), response.get("Message")) != (
            "Success", "Channel status will follow"):
        raise Failure("response %r" % response)
    if complete is None or complete.get("Items") != str(len(items)):
        raise Failure("StatusComplete %r after %d items" % (complete, len(items)))
    for item in items:
        if item.get("Privilege") != "Call" or item.get("ActionID") != action_id:
            raise Failure("item %r" % item)


def expect_call_items(items, caller, dest):
    """The two channels of an answered call: the caller's long form with its Seconds, the
    dialled channel's short form, each bridged to the other."""
    by_uid = {i["Uniqueid"]: i for i in items}
    a, b = by_uid.get(caller["Uniqueid"]), by_uid.get(dest["Uniqueid"])
    if a is None or b is None:
        raise Failure("call %s -> %s not listed in %r" % (caller["Uniqueid"], dest["Uniqueid"],
                                                          items))
    for item, channel, other in ((a, caller, dest), (b, dest, caller)):
        if (item["Channel"], item["CallerIDNum"]) != (channel["Channel"], channel["CallerIDNum"]):
            raise Failure("item %r for channel %r" % (item, channel))
        if (item.get("BridgedChannel"), item.get("BridgedUniqueid")) != (other["Channel"],
                                                                         other["Uniqueid"]):
            raise Failure("item %r not bridged to %r" % (item, other["Channel"]))
    if (a.get("ChannelState"), a.get("ChannelStateDesc")) != ("6", "Up") or \
            not a.get("Seconds", "").isdigit():
        raise Failure("caller's item %r" % a)
    if b.get("State") != "Up" or "Seconds" in b or "ChannelState" in b:
        raise Failure("dialled channel's item %r" % b)
    return int(a["Seconds"])


def pair_of(messages, uid):
    """The caller's and dialled channel's Newchannel events of the call linked with `uid`."""
    made = channels_of(messages)
    for m in messages:
        if m.get("Event") == "Link" and uid in (m["Uniqueid1"], m["Uniqueid2"]):
            return made[m["Uniqueid1"]], made[m["Uniqueid2"]]
    raise Failure("no Link for %s" % uid)


def check_status(sim_path):
    # Two calls that last long, both answered before the listing is asked for.
    sim = Simulator(sim_path, "--no-challenge", "--interval", "0.2", "--talk", "60", "--calls",
                    "2")
    client = None
    try:
        client = Client(sim.port)
        client.send(Action="Status", ActionID="early")
        refused = client.until("the answer before the login",
                               lambda m: m.get("ActionID") == "early")
        if (refused.get("Response"), refused.get("Message")) != ("Error", "Permission denied"):
            raise Failure("Status before the login: %r" % refused)
        client.login()
        links = []
        client.until("two answered calls", lambda m: m.get("Event") == "Link" and
                     (links.append(m) or len(links) == 2))
        response, items, complete = client.status("all")
        expect_listing(response, items, complete, "all")
        if len(items) != 4:
            raise Failure("%d items for two calls: %r" % (len(items), items))
        for link in links:
            expect_call_items(items, *pair_of(client.received, link["Uniqueid1"]))
        # One channel by name; a name that is none.
        dialled = pair_of(client.received, links[0]["Uniqueid1"])[1]
        response, items, complete = client.status("one", Channel=dialled["Channel"])
        expect_listing(response, items, complete, "one")
        if [i["Uniqueid"] for i in items] != [dialled["Uniqueid"]]:
            raise Failure("listing of %s: %r" % (dialled["Channel"], items))
        response, items, _ = client.status("none", Channel="SIP/999-1")
        if (response.get("Response"), response.get("Message")) != ("Error", "No such channel"):
            raise Failure("unknown channel: %r" % response)
    except Failure as e:
        raise Failure("%s\n%s" % (e, sim.report()))
    finally:
        if client:
            client.close()
        sim.stop()

    # A call answered on the first connection is going on when that connection is dropped:
    # the next connection's listing names both its channels (its Seconds counted from the
    # call's start), and its end comes on the next connection. Call at 0.2 s, answered at
    # 1.2 s, ended at 5.2 s; the first connection dropped at 3 s, the second at 3 s after
    # its login (no sooner than 6 s).
    sim = Simulator(sim_path, "--no-challenge", "--interval", "0.2", "--talk", "4", "--calls",
                    "1", "--drop-after", "3")
    first = second = None
    try:
        first = Client(sim.port)
        first.login()
        link = first.until("the answer of the first call", lambda m: m.get("Event") == "Link")
        caller, dest = pair_of(first.received, link["Uniqueid1"])
        while first.next(time.monotonic() + DEADLINE) is not None:
            pass
        if not first.closed:
            raise Failure("the first connection was not dropped")
        if hung_up(first.received) & {caller["Uniqueid"], dest["Uniqueid"]}:
            raise Failure("the call ended before the drop: %r" % first.received)

        second = Client(sim.port)
        second.login()
        response, items, complete = second.status("after")
        expect_listing(response, items, complete, "after")
        seconds = expect_call_items(items, caller, dest)
        if seconds < 2:
            raise Failure("Seconds %d: not counted from the call's start" % seconds)
        mine = channels_of(second.received)
        if any(i["Uniqueid"] not in (caller["Uniqueid"], dest["Uniqueid"]) and
               i["Uniqueid"] not in mine for i in items):
            raise Failure("listed a channel never made: %r" % items)
        ended = set()
        second.until("the carried call's end", lambda m: m.get("Event") == "Hangup" and
                     (ended.add(m["Uniqueid"]) or ended >= {caller["Uniqueid"],
                                                           dest["Uniqueid"]}))
        if not any(m.get("Event") == "Unlink" and m["Uniqueid1"] == caller["Uniqueid"]
                   for m in second.received):
            raise Failure("no Unlink of the carried call: %r" % second.received)
        if not sim.said(r"connection 2 follows 1 call"):
            raise Failure("the second connection did not follow the first one's call")
    except Failure as e:
        raise Failure("%s\n%s" % (e, sim.report()))
    finally:
        for client in (first, second):
            if client:
                client.close()
        sim.stop()


def check_program(sim_path, program_path):
    """The README's demo with drops: one call per connection, each still going on when its
    connection is dropped. Call at 1.5 s, answered at 2.5 s, ended at 7.5 s; connections
    dropped 6 s after their login (long enough to be retried at once), so the next
    connection's own call is answered only after the carried one ended."""
    home = pt.Home(tempfile.mkdtemp(prefix="belvoran-sim-"))
    sim = Simulator(sim_path, "--interval", "1.5", "--talk", "5", "--calls", "1", "--drop-after",
                    "6")
    calls = os.path.join(home.root, "Calls")
    with open(home.config_file, "w") as f:
        json.dump({"Login": "belvoran", "Password": SECRET, "Address": "127.0.0.1:%d" % sim.port,
                   "CallsFolder": calls, "LogMessages": False}, f)
    program = pt.Program([program_path], home.env(None))
    try:
        url = pt.headless_url(program)
        most = [0]

        def status():
            with urllib.request.urlopen(url + "/status.json", timeout=DEADLINE) as response:
                s = json.load(response)
            most[0] = max(most[0], s["callsInProgress"])
            return s
        # Two calls carried across a reconnect each: the first connection's ends on the
        # second, the second's on the third.
        pt.wait_for("two recorded calls", lambda: status()["callsRecorded"] >= 2, 3 * DEADLINE)
        s = status()
        if s["callsLost"] != 0 or most[0] > 1:
            raise Failure("lost %d, at most %d calls in progress" % (s["callsLost"], most[0]))
        if len(sim.said(r"connection \d+ follows 1 call")) < 2:
            raise Failure("no call carried across a reconnect")
        pt.wait_for("two record files", lambda: len(os.listdir(calls)) >= 2)
        for name in sorted(os.listdir(calls))[:2]:
            with open(os.path.join(calls, name)) as f:
                record = f.read().strip().split(",")
            # Timed by the events' arrival: the 5 s between Link and Unlink, give or take one.
            if len(record) != 5 or record[4] not in ("00:00:04", "00:00:05", "00:00:06"):
                raise Failure("record %s: %r" % (name, record))
        program.proc.send_signal(signal.SIGTERM)
        if program.wait_exit() != 0:
            raise Failure("exit status after SIGTERM")
    except Failure as e:
        raise Failure("%s\n%s\n%s" % (e, program.report(), sim.report()))
    finally:
        program.kill()
        sim.stop()
        shutil.rmtree(home.root, ignore_errors=True)


def main(argv):
    if len(argv) == 3 and argv[1] == "status":
        check = lambda: check_status(argv[2])  # noqa: E731
    elif len(argv) == 4 and argv[1] == "program":
        check = lambda: check_program(argv[2], argv[3])  # noqa: E731
    else:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        check()
    except Failure as e:
        print("FAIL %s: %s" % (argv[1], e), file=sys.stderr)
        return 1
    print("PASS %s" % argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
