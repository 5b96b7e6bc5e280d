#!/usr/bin/env python3
"""Drives headless Chromium through the configuration page, as a user would.

Loads the page and checks it (its title, its own stylesheet, nothing from elsewhere), submits
a port and a calls folder that cannot work and checks that each is refused, then types the
given settings into the fields (the port with the address, in the IP field), ticks "Log
Messages" with a mouse click, clicks "Submit", and checks the page the service answers with
(saved, recording, readable at a phone's width). Chromium is driven over the DevTools
protocol on a pipe (--remote-debugging-pipe: commands on fd 3, answers on fd 4, each message
ended by a NUL byte), so only the standard library is needed.

Exit status 0 when every check passed; the failures are printed otherwise.

Usage: page_in_browser.py URL --ip IP --port PORT --login LOGIN --password PASSWORD
           --calls-folder FOLDER [--first-start] [--screenshot FILE.png]
"""

import argparse
import base64
import fcntl
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

CHROMIUM = os.environ.get("BELVORAN_CHROMIUM", "/usr/bin/chromium")
WAIT_SECONDS = 60


class Browser:
    """One headless Chromium process and one page in it."""

    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix="belvoran-chromium-")
        cmd_r, cmd_w = os.pipe()
        res_r, res_w = os.pipe()
        # The child's ends are moved clear of 3 and 4 before being put there.
        cmd_r_high = fcntl.fcntl(cmd_r, fcntl.F_DUPFD, 10)
        res_w_high = fcntl.fcntl(res_w, fcntl.F_DUPFD, 10)

        def child_fds():
            os.dup2(cmd_r_high, 3)
            os.dup2(res_w_high, 4)

        flags = [
            "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + self.profile, "--remote-debugging-pipe",
            "--window-size=640,420", "--hide-scrollbars", "about:blank",
        ]
        self.process = subprocess.Popen(
            [CHROMIUM] + flags, preexec_fn=child_fds, close_fds=False,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for fd in {cmd_r, res_w, cmd_r_high, res_w_high}:
            os.close(fd)
        self.out = cmd_w
        self.inp = res_r
        self.buffer = b""
        self.next_id = 0
        self.events = []
        self.session = None

        target = self.call("Target.createTarget", {"url": "about:blank"}, session=False)
        attached = self.call("Target.attachToTarget",
                             {"targetId": target["targetId"], "flatten": True}, session=False)
        self.session = attached["sessionId"]
        self.call("Page.enable")
        self.call("Runtime.enable")

    def close(self):
        try:
            self.call("Browser.close", session=False)
        except Exception:  # the browser may already be gone
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.out)
        os.close(self.inp)
        shutil.rmtree(self.profile, ignore_errors=True)

    def _read_message(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer from chromium")
            ready, _, _ = select.select([self.inp], [], [], left)
            if ready:
                chunk = os.read(self.inp, 65536)
                if not chunk:
                    raise RuntimeError("chromium closed its pipe")
                self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=True):
        self.next_id += 1
        request = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            request["sessionId"] = self.session
        os.write(self.out, json.dumps(request).encode() + b"\0")
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            message = self._read_message(deadline)
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message.get("result", {})
            if "method" in message:
                self.events.append(message)

    def wait_event(self, method):
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            for i, event in enumerate(self.events):
                if event["method"] == method:
                    del self.events[i]
                    return event
            self.events.append(self._read_message(deadline))

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate",
                           {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise RuntimeError(f"script failed: {result['exceptionDetails']}")
        return result["result"].get("value")

    def navigate(self, url):
        self.events = [e for e in self.events if e["method"] != "Page.loadEventFired"]
        self.call("Page.navigate", {"url": url})
        self.wait_event("Page.loadEventFired")

    def click(self, selector):
        """A real mouse click (press and release) at the middle of the element, scrolled into
        the window first as a user would."""
        box = self.evaluate(
            f"(() => {{ const e = document.querySelector({json.dumps(selector)});"
            " e.scrollIntoView({block: 'center'}); const r = e.getBoundingClientRect();"
            " return [r.x + r.width / 2, r.y + r.height / 2]; })()")
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", {"type": kind, "x": box[0], "y": box[1],
                                                   "button": "left", "clickCount": 1})

    def type_into(self, element_id, text):
        """Clears the field and types the text into it."""
        self.click("#" + element_id)
        self.evaluate(f"document.getElementById({json.dumps(element_id)}).select()")
        self.call("Input.insertText", {"text": text})


PAGE_STATE = """(() => {
  const value = id => document.getElementById(id).value;
  const error = [...document.querySelectorAll('p')].find(p => p.querySelector('b'));
  return {
    caption: document.querySelector('form table caption').textContent,
    formMethod: document.querySelector('form').getAttribute('method'),
    ip: value('ip'), port: value('port'), login: value('login'),
    password: value('password'), callsFolder: value('callsFolder'),
    logMessages: document.getElementById('logMessages').checked,
    error: error ? error.textContent : null,
    title: document.title,
    font: getComputedStyle(document.body).fontFamily,
    foreign: performance.getEntriesByType('resource').map(r => r.name)
        .filter(n => !n.startsWith(location.origin)),
    status: document.getElementById('status') ? document.getElementById('status').textContent
                                               : null,
    headline: document.getElementById('state-word') ?
        document.getElementById('state-word').textContent : null,
    headlineClass: document.getElementById('state') ?
        document.getElementById('state').className : null,
    saved: document.getElementById('saved') ? document.getElementById('saved').textContent
                                             : null,
    refused: document.getElementById('refused') ?
        [...document.querySelectorAll('#refused li')].map(li => li.textContent) : null,
    invalid: [...document.querySelectorAll('input[aria-invalid=true]')].map(i => i.id),
    links: [...document.querySelectorAll('nav a')].map(a => a.getAttribute('href')),
    // Nothing wider than the window: on a phone the page reads without sideways scrolling.
    overflow: document.documentElement.scrollWidth > window.innerWidth,
  };
})()"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("--ip", required=True)
    parser.add_argument("--port", required=True)
    parser.add_argument("--login", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--calls-folder", required=True)
    parser.add_argument("--first-start", action="store_true",
                        help="the service has no settings yet: the first page says so, and "
                             "shows no error paragraph")
    parser.add_argument("--screenshot", help="save the re-rendered page as PNG here")
    args = parser.parse_args()

    failures = []

    def check(what, got, want):
        if got != want:
            failures.append(f"{what}: got {got!r}, want {want!r}")

    browser = Browser()
    try:
        browser.navigate(args.url)
        first = browser.evaluate(PAGE_STATE)
        check("caption", first["caption"], "Asterisk Config")
        check("form method", first["formMethod"], "post")
        check("title", first["title"], "Not configured \u00b7 Belvoran")
        if "system-ui" not in first["font"]:
            failures.append(f"the page's own stylesheet is not applied: font {first['font']!r}")
        check("resources from elsewhere", first["foreign"], [])
        check("links", first["links"], ["#settings", "#today", "/calls.csv", "/status.json"])
        check("first page's password field", first["password"], "")
        check("first page's log box", first["logMessages"], False)
        if args.first_start:
            check("first page's error paragraph", first["error"], None)
            check("first page's headline", first["headline"], "Not configured")
            check("first page's colour", first["headlineClass"], "state state-not-configured")
            if not (first["status"] or "").startswith("Not configured yet:"):
                failures.append(f"first page's status block: {first['status']!r}")

        # What cannot work is refused, field by field, and nothing is saved.
        browser.type_into("ip", args.ip)
        browser.type_into("port", "abc")
        browser.type_into("callsFolder", "Calls")
        browser.events = [e for e in browser.events if e["method"] != "Page.loadEventFired"]
        browser.click("input[name=submit]")
        browser.wait_event("Page.loadEventFired")
        refused = browser.evaluate(PAGE_STATE)
        check("fields said refused", [r.split(" ")[0] for r in refused["refused"] or []],
              ["Port", "Calls"])
        check("fields marked", refused["invalid"], ["port", "callsFolder"])
        check("typed port shown again", refused["port"], "abc")
        check("no saved notice after a refusal", refused["saved"], None)
        if args.first_start:
            check("headline after a refusal", refused["headline"], "Not configured")

        # An address with its port, typed into the IP field, is taken apart; the Port field is
        # left empty.
        browser.type_into("ip", args.ip + ":" + args.port)
        browser.type_into("port", "")
        browser.type_into("login", args.login)
        browser.type_into("password", args.password)
        browser.type_into("callsFolder", args.calls_folder)
        browser.click("#logMessages")
        check("box ticked by the click", browser.evaluate(
            "document.getElementById('logMessages').checked"), True)

        browser.events = [e for e in browser.events if e["method"] != "Page.loadEventFired"]
        browser.click("input[name=submit]")
        browser.wait_event("Page.loadEventFired")

        after = browser.evaluate(PAGE_STATE)
        check("caption after submit", after["caption"], "Asterisk Config")
        check("ip shown", after["ip"], args.ip)
        check("port shown", after["port"], args.port)
        check("login shown", after["login"], args.login)
        check("password not shown", after["password"], "")
        check("calls folder shown", after["callsFolder"], args.calls_folder)
        check("log box shown ticked", after["logMessages"], True)
        check("error paragraph after a successful attempt", after["error"], None)
        check("headline after a successful attempt", after["headline"], "Recording")
        check("title after a successful attempt", after["title"], "Recording \u00b7 Belvoran")
        if not (after["saved"] or "").startswith("Saved."):
            failures.append(f"no confirmation after the save: {after['saved']!r}")
        check("fields marked after the save", after["invalid"], [])

        # On a phone's width the page reads without sideways scrolling.
        browser.call("Emulation.setDeviceMetricsOverride",
                     {"width": 390, "height": 800, "deviceScaleFactor": 1, "mobile": True})
        check("wider than a phone", browser.evaluate(PAGE_STATE)["overflow"], False)
        browser.call("Emulation.clearDeviceMetricsOverride")
        if not (after["status"] or "").startswith("Connected to " + args.ip + ":" + args.port):
            failures.append(f"status block after the submit: {after['status']!r}")

        if args.screenshot:
            shot = browser.call("Page.captureScreenshot", {"format": "png"})
            with open(args.screenshot, "wb") as f:
                f.write(base64.b64decode(shot["data"]))
    finally:
        browser.close()

    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
