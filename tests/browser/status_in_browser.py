#!/usr/bin/env python3
"""Watches the page's status block in headless Chromium while an exchange comes and goes.

The service behind URL starts without settings and retries a failed dial after a few seconds.
This script holds a loopback port for a small scripted manager interface of its own, not yet
listening, then, as a user would:
  1. loads the page: the block says "Not configured yet" and no error paragraph shows;
  2. types settings pointing at that port and submits: the answer says "Not connected";
  3. the exchange comes: it listens and greets, and holds the login's answer until the block,
     refreshed by the page's script, says "Connecting to"; then it answers, and the block says
     "Connected to";
  4. sends one answered call's events: the block counts the events, shows the call in progress
     and then its record, in the same words as a freshly rendered page;
  5. types into the Login field without submitting; the exchange goes (session closed, nothing
     listening): the block says "Not connected: ... Next attempt at", the "Error:" paragraph
     shows the dial error again, and the typed text is still there.
The password never shows in the page's markup or in /status.json.

Exit status 0 when every check passed; the failures are printed otherwise.

Usage: status_in_browser.py URL --password PASSWORD --calls-folder FOLDER [--screenshot FILE.png]
"""

import argparse
import base64
import json
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_in_browser import Browser  # noqa: E402

WAIT_SECONDS = 30
LOGIN = "belvoran"


class Exchange:
    """A port, then one listener and one session: greeting at once, the login's answer on
    demand. Until it comes, the port is bound but refuses connections."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.session = None
        self.buffer = b""
        self.answer_login = threading.Event()
        self.logged_in = threading.Event()
        self.failure = None
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def come(self):
        self.listener.listen(1)
        self.thread.start()

    def _serve(self):
        try:
            self.session, _ = self.listener.accept()
            self.session.sendall(b"Asterisk Call Manager/1.1\r\n")
            fields = self._receive_action()
            if fields.get("Action", "").lower() == "challenge":
                self.session.sendall(("Response: Success\r\nActionID: %s\r\n"
                                      "Challenge: 1804289383\r\n\r\n"
                                      % fields.get("ActionID", "")).encode())
                fields = self._receive_action()
            if fields.get("Action", "").lower() != "login":
                raise RuntimeError(f"expected a login, got {fields!r}")
            self.answer_login.wait(WAIT_SECONDS)
            self.session.sendall(("Response: Success\r\nActionID: %s\r\n"
                                  "Message: Authentication accepted\r\n\r\n"
                                  % fields.get("ActionID", "")).encode())
            self.logged_in.set()
        except Exception as e:  # reported by the main thread
            self.failure = e
            self.logged_in.set()

    def _receive_action(self):
        """The next action the client sends, as its fields."""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.session.recv(4096)
            if not chunk:
                raise RuntimeError("the client closed before logging in")
            self.buffer += chunk
        action, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = action.decode("latin-1").split("\r\n")
        return dict(line.split(": ", 1) for line in lines if ": " in line)

    def send_event(self, name, **params):
        lines = ["Event: " + name] + [f"{k}: {v}" for k, v in params.items()]
        self.session.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())

    def go(self):
        """The exchange goes away: the session ends and nothing listens on the port."""
        self.listener.close()
        self.session.shutdown(socket.SHUT_RDWR)
        self.session.close()


BLOCK = "document.getElementById('status') ? document.getElementById('status').textContent : null"
# The text of the "Error:" paragraph when one shows, else null.
ERROR_PARAGRAPH = """(() => {
  const p = [...document.querySelectorAll('p')].find(p => p.querySelector('b') && !p.hidden);
  return p ? p.textContent : null;
})()"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("--password", required=True)
    parser.add_argument("--calls-folder", required=True)
    parser.add_argument("--screenshot", help="save the page with a recorded call as PNG here")
    args = parser.parse_args()

    failures = []
    exchange = Exchange()
    browser = Browser()

    def block():
        return browser.evaluate(BLOCK) or ""

    def wait_block(what, predicate):
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            text = block()
            if predicate(text):
                return text
            time.sleep(0.1)
        failures.append(f"the block never showed {what}; it says {block()!r}")
        return None

    def evaluate_promise(expression):
        result = browser.call("Runtime.evaluate", {"expression": expression,
                                                   "returnByValue": True, "awaitPromise": True})
        if "exceptionDetails" in result:
            raise RuntimeError(f"script failed: {result['exceptionDetails']}")
        return result["result"].get("value")

    def fetch_text(path):
        return evaluate_promise(f"fetch({json.dumps(path)}).then(r => r.text())")

    try:
        browser.navigate(args.url)
        first = block()
        if not first.startswith("Not configured yet:"):
            failures.append(f"first page's block: {first!r}")
        if browser.evaluate(ERROR_PARAGRAPH) is not None:
            failures.append("first page shows an error paragraph before anything was configured")

        browser.type_into("ip", "127.0.0.1")
        browser.type_into("port", str(exchange.port))
        browser.type_into("login", LOGIN)
        browser.type_into("password", args.password)
        browser.type_into("callsFolder", args.calls_folder)
        browser.events = [e for e in browser.events if e["method"] != "Page.loadEventFired"]
        browser.click("input[name=submit]")
        browser.wait_event("Page.loadEventFired")
        refused = block()
        if not refused.startswith("Not connected: ") or "Next attempt at " not in refused:
            failures.append(f"page after the submit: {refused!r}")
        if not (browser.evaluate(ERROR_PARAGRAPH) or "").startswith("Error: dial tcp"):
            failures.append(f"error paragraph after the submit: "
                            f"{browser.evaluate(ERROR_PARAGRAPH)!r}")

        exchange.come()
        wait_block("the attempt", lambda t: t.startswith(
            f"Connecting to 127.0.0.1:{exchange.port} as {LOGIN} since "))
        exchange.answer_login.set()
        exchange.logged_in.wait(WAIT_SECONDS)
        if exchange.failure:
            raise exchange.failure
        wait_block("the connection", lambda t: t.startswith(
            f"Connected to 127.0.0.1:{exchange.port} as {LOGIN} since "))
        # The dial error of the page's load is no longer the recorded error.
        if browser.evaluate(ERROR_PARAGRAPH) is not None:
            failures.append(f"stale error paragraph: {browser.evaluate(ERROR_PARAGRAPH)!r}")

        exchange.send_event("Newchannel", CallerIDNum="100", Uniqueid="u1")
        exchange.send_event("Newstate", ChannelState="6", Uniqueid="u1")
        wait_block("the call in progress", lambda t: "\u00b7 1 call in progress" in t)
        exchange.send_event("Unlink", Uniqueid1="u1", CallerID2="200")
        recorded = wait_block("the recorded call", lambda t: "\u00b7 3 events \u00b7 1 call "
                              "recorded, last " in t and "100 \u2192 200 (00:00:0" in t)
        if recorded and "in progress" in recorded:
            failures.append(f"the ended call is still in progress: {recorded!r}")
        # The script's words are the service's: a freshly rendered page says the same.
        fresh = evaluate_promise(
            "fetch('/').then(r => r.text()).then(t => new DOMParser()"
            ".parseFromString(t, 'text/html').getElementById('status').textContent)")
        if recorded and fresh != recorded:
            failures.append(f"script says {recorded!r}, the service renders {fresh!r}")
        status = json.loads(fetch_text("/status.json"))
        if status["lastCall"] is None or not status["lastCall"]["file"].startswith(
                args.calls_folder):
            failures.append(f"lastCall: {status['lastCall']!r}")
        if args.screenshot:
            shot = browser.call("Page.captureScreenshot", {"format": "png"})
            with open(args.screenshot, "wb") as f:
                f.write(base64.b64decode(shot["data"]))

        # Typing that is not submitted survives the refreshes that follow.
        browser.type_into("login", "half-typed")
        exchange.go()
        wait_block("the lost exchange", lambda t: t.startswith("Not connected: ")
                   and "Next attempt at " in t)
        shown = browser.evaluate(ERROR_PARAGRAPH) or ""
        if not shown.startswith("Error: dial tcp"):
            failures.append(f"error paragraph after the exchange went: {shown!r}")
        typed = browser.evaluate("document.getElementById('login').value")
        if typed != "half-typed":
            failures.append(f"the Login field lost its input: {typed!r}")

        for where, text in (("page", browser.evaluate("document.documentElement.outerHTML")),
                            ("/status.json", fetch_text("/status.json"))):
            if args.password in text:
                failures.append(f"the password shows in the {where}")
    finally:
        browser.close()

    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
