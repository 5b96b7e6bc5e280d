#!/usr/bin/env python3
"""Watches the page's status block in headless Chromium while an exchange comes and goes.

The service behind URL starts without settings and retries a failed dial after a few seconds.
This script holds a loopback port for a small scripted manager interface of its own, not yet
listening, then, as a user would:
  1. loads the page: the block says "Not configured yet" and no error paragraph shows; the
     headline (and the title) says "Not configured" in its colour, as it follows each state;
  2. types settings pointing at that port and submits: the answer says "Not connected", and
     why in plain words;
  3. the exchange comes: it listens and greets, and holds the login's answer until the block,
     refreshed by the page's script, says "Connecting to"; then it answers, and the block says
     "Connected to";
  4. sends one answered call's events: the block counts the events, shows the call in progress
     and then its record, in the same words as a freshly rendered page;
  5. types into the Login field without submitting; the exchange goes (session closed, nothing
     listening): the block says "Not connected: ... Next attempt at", the "Error:" paragraph
     shows the dial error again, and the typed text is still there;
  6. the page's Today part, refreshed by its own script, shows the call in the chart (a bar
     of the last 24 hours and the table behind it), in the latest calls, and the activity lines
     of the connection, the record and the disconnect; the strip shows the connected stretch;
     /calls.csv holds the record and /status.json the day's count;
  7. with scripts disabled, the page loaded again shows all of that too, and a submit of its
     form still saves and answers.
The password never shows in the page's markup, in /status.json or in /calls.csv.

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
# The headline's words, its colour's class, the page's title and whether the link to the
# settings is hidden.
HEADLINE = """(() => {
  const word = document.getElementById('state-word');
  const state = document.getElementById('state');
  const link = state ? state.querySelector('.to-settings') : null;
  return word && state && link ?
      [word.textContent, state.className, document.title, link.hidden] : null;
})()"""
# The text of the "Error:" paragraph when one shows, else null.
ERROR_PARAGRAPH = """(() => {
  const p = [...document.querySelectorAll('p')].find(p => p.querySelector('b') && !p.hidden);
  return p ? p.textContent : null;
})()"""


# What the Today part shows, read from the page.
TODAY = """(() => {
  const section = document.getElementById('today');
  if (!section) return null;
  const bars = [...section.querySelectorAll('#calls-chart rect.bar')];
  const rows = [...section.querySelectorAll('#calls-per-hour tr')].slice(1);
  return {
    bars: bars.length,
    barSum: bars.reduce((n, b) => n + Number(b.getAttribute('data-calls')), 0),
    tallest: bars.reduce((h, b) => Math.max(h, Number(b.getAttribute('height'))), 0),
    tableRows: rows.length,
    tableSum: rows.reduce((n, r) => n + Number(r.querySelector('td').textContent), 0),
    calls: [...section.querySelectorAll('#latest-calls tr')].map(r => r.textContent),
    lines: [...section.querySelectorAll('#activity li')].map(li => li.textContent),
    strip: [...section.querySelectorAll('#connection-strip rect.period')].map(
        r => r.getAttribute('data-state')),
    periods: [...section.querySelectorAll('#connection-periods li')].map(li => li.textContent),
  };
})()"""


# The activity line of an exchange that closed the connection, in plain words.
LOST_IN_WORDS = " Lost Connection: The exchange closed the connection."

def save_full_page(browser, path):
    """The whole page, not only the window's part of it, as PNG."""
    size = browser.call("Page.getLayoutMetrics")["cssContentSize"]
    shot = browser.call("Page.captureScreenshot", {
        "format": "png", "captureBeyondViewport": True,
        "clip": {"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1}})
    with open(path, "wb") as f:
        f.write(base64.b64decode(shot["data"]))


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

    def wait_headline(words):
        """The headline says `words`, in its colour, and so does the title."""
        name = words.lower().replace(" ", "-")
        # The link to the settings shows while something is to be done.
        want = [words, "state state-" + name, words + " \u00b7 Belvoran", words == "Recording"]
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            if browser.evaluate(HEADLINE) == want:
                return
            time.sleep(0.1)
        failures.append(f"the headline never said {want!r}: {browser.evaluate(HEADLINE)!r}")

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

    def today():
        return browser.evaluate(TODAY)

    def wait_today(what, predicate):
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            t = today()
            if t and predicate(t):
                return t
            time.sleep(0.1)
        failures.append(f"the Today part never showed {what}; it holds {today()!r}")
        return today()

    def check_today(when, t):
        """After the call and the disconnect: what the Today part must show."""
        if not t:
            failures.append(f"{when}: no Today part")
            return
        if (t["bars"] != 24 or t["barSum"] != 1 or t["tallest"] <= 0 or t["tableRows"] != 24
                or t["tableSum"] != 1):
            failures.append(f"{when}: chart of {t['bars']} bars counting {t['barSum']} "
                            f"(tallest {t['tallest']} px), table of {t['tableRows']} rows "
                            f"counting {t['tableSum']}")
        if not any("100 \u2192 200" in row for row in t["calls"]):
            failures.append(f"{when}: latest calls {t['calls']!r}")
        if not any(line.endswith(" Successfully connected") for line in t["lines"]):
            failures.append(f"{when}: no line ending ' Successfully connected' in {t['lines']!r}")
        if not any(LOST_IN_WORDS in line for line in t["lines"]):
            failures.append(f"{when}: no {LOST_IN_WORDS!r} in {t['lines']!r}")
        # The failed dial in plain words, and no empty error after a success.
        if not any(" Not connected: Nothing answers at 127.0.0.1:" in line
                   and "Check the port in the settings" in line for line in t["lines"]):
            failures.append(f"{when}: no failed dial in plain words in {t['lines']!r}")
        if any("<nil>" in line or "dial tcp" in line.split("(")[0] for line in t["lines"]):
            failures.append(f"{when}: a system text in the activity lines {t['lines']!r}")
        if not any(" Call recorded: " in line and "100 \u2192 200" in line for line in t["lines"]):
            failures.append(f"{when}: no record in the activity lines {t['lines']!r}")
        if "Connected" not in t["strip"] or not any("Not connected" in p for p in t["periods"]):
            failures.append(f"{when}: strip {t['strip']!r}, periods {t['periods']!r}")

    try:
        browser.navigate(args.url)
        first = block()
        if not first.startswith("Not configured yet:"):
            failures.append(f"first page's block: {first!r}")
        if browser.evaluate(ERROR_PARAGRAPH) is not None:
            failures.append("first page shows an error paragraph before anything was configured")
        wait_headline("Not configured")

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
        dial_words = f"Error: Nothing answers at 127.0.0.1:{exchange.port}: the connection was refused."
        if not (browser.evaluate(ERROR_PARAGRAPH) or "").startswith(dial_words):
            failures.append(f"error paragraph after the submit: "
                            f"{browser.evaluate(ERROR_PARAGRAPH)!r}")
        wait_headline("Not connected")

        exchange.come()
        wait_block("the attempt", lambda t: t.startswith(
            f"Connecting to 127.0.0.1:{exchange.port} as {LOGIN} since "))
        wait_headline("Connecting")
        exchange.answer_login.set()
        exchange.logged_in.wait(WAIT_SECONDS)
        if exchange.failure:
            raise exchange.failure
        wait_block("the connection", lambda t: t.startswith(
            f"Connected to 127.0.0.1:{exchange.port} as {LOGIN} since "))
        wait_headline("Recording")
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
        # The Today part follows by its own script: the call in the chart and the latest calls.
        wait_today("the call in the latest calls",
                   lambda t: any("100 \u2192 200" in row for row in t["calls"])
                   and t["barSum"] == 1)
        if args.screenshot:
            save_full_page(browser, args.screenshot)

        # Typing that is not submitted survives the refreshes that follow.
        browser.type_into("login", "half-typed")
        exchange.go()
        wait_block("the lost exchange", lambda t: t.startswith("Not connected: ")
                   and "Next attempt at " in t)
        shown = browser.evaluate(ERROR_PARAGRAPH) or ""
        if not shown.startswith(dial_words):
            failures.append(f"error paragraph after the exchange went: {shown!r}")
        wait_headline("Not connected")
        typed = browser.evaluate("document.getElementById('login').value")
        if typed != "half-typed":
            failures.append(f"the Login field lost its input: {typed!r}")

        # The disconnect reaches the Today part's activity lines, again by its script.
        after = wait_today("the disconnect in the activity lines",
                           lambda t: any(LOST_IN_WORDS in line for line in t["lines"]))
        check_today("refreshed", after)
        typed = browser.evaluate("document.getElementById('login').value")
        if typed != "half-typed":
            failures.append(f"the Today part's refresh touched the form: {typed!r}")
        csv = fetch_text("/calls.csv")
        csv_lines = csv.splitlines()
        if (len(csv_lines) != 2 or csv_lines[0] != "Date,Time,Caller,Other Party,Duration"
                or ",100,200,00:00:0" not in csv_lines[1]):
            failures.append(f"/calls.csv: {csv!r}")
        status = json.loads(fetch_text("/status.json"))
        if status.get("callsToday") != 1 or not status.get("secondsConnectedToday", -1) >= 0:
            failures.append(f"the day's figures in /status.json: {status!r}")

        for where, text in (("page", browser.evaluate("document.documentElement.outerHTML")),
                            ("/status.json", fetch_text("/status.json")), ("/calls.csv", csv)):
            if args.password in text:
                failures.append(f"the password shows in the {where}")

        # Without scripts the page says the same, rendered by the service, and its form works.
        browser.call("Emulation.setScriptExecutionDisabled", {"value": True})
        browser.navigate(args.url)
        check_today("without scripts", today())
        if not block().startswith("Not connected: "):
            failures.append(f"block without scripts: {block()!r}")
        browser.type_into("login", LOGIN)
        browser.type_into("password", "")
        browser.events = [e for e in browser.events if e["method"] != "Page.loadEventFired"]
        browser.click("input[name=submit]")
        browser.wait_event("Page.loadEventFired")
        if not block().startswith("Not connected: "):
            failures.append(f"page after a submit without scripts: {block()!r}")
        check_today("after a submit without scripts", today())
    finally:
        browser.close()

    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
