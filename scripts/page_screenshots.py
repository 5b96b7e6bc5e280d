#!/usr/bin/env python3
"""Screenshots of the page in each state a user meets, for docs/.

Runs the real program (headless: no display, a settings folder of its own) and ami-sim on
loopback, drives headless Chromium through the page as a user would, and saves one PNG per
state in OUT as PREFIX-STATE.png:
  not-configured   the first start
  refused          settings that point at a port where nothing listens
  bad-port         "abc" typed as the port
  recording        connected to ami-sim, a call recorded
  login-refused    a wrong password
  needs-attention  connected, but the calls folder cannot be written
  dropping         an exchange that drops every connection a second after the login
  phone            the recording page at a phone's width

Usage: page_screenshots.py --belvoran BIN --ami-sim BIN --out DIR --prefix NAME
"""

import argparse
import base64
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "browser"))
from page_in_browser import Browser  # noqa: E402

SECRET = "demo-secret"
WAIT_SECONDS = 60


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def shoot(browser, path, width):
    browser.call("Emulation.setDeviceMetricsOverride",
                 {"width": width, "height": 800, "deviceScaleFactor": 1,
                  "mobile": width < 600})
    size = browser.call("Page.getLayoutMetrics")["cssContentSize"]
    shot = browser.call("Page.captureScreenshot", {
        "format": "png", "captureBeyondViewport": True,
        "clip": {"x": 0, "y": 0, "width": max(size["width"], width),
                 "height": size["height"], "scale": 1}})
    with open(path, "wb") as f:
        f.write(base64.b64decode(shot["data"]))
    print("wrote", path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--belvoran", required=True)
    parser.add_argument("--ami-sim", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--prefix", required=True)
    args = parser.parse_args()

    home = tempfile.mkdtemp(prefix="belvoran-shots-")
    calls = os.path.join(home, "Calls")
    os.makedirs(calls)
    not_a_folder = os.path.join(home, "not-a-folder")
    with open(not_a_folder, "w") as f:
        f.write("a file where the calls folder should be\n")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    program = subprocess.Popen([args.belvoran], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
    sims = []
    browser = None
    try:
        url = None
        deadline = time.monotonic() + WAIT_SECONDS
        while url is None and time.monotonic() < deadline:
            line = program.stdout.readline()
            if line.startswith("Web Interface: "):
                url = line.split(": ", 1)[1].strip().rstrip("/") + "/"
        if url is None:
            raise RuntimeError("the program printed no page address")

        def status():
            request = urllib.request.Request(url + "status.json",
                                             headers={"Host": url.split("/")[2]})
            with urllib.request.urlopen(request) as answer:
                return json.load(answer)

        def wait_status(predicate):
            deadline = time.monotonic() + WAIT_SECONDS
            while time.monotonic() < deadline:
                if predicate(status()):
                    return
                time.sleep(0.2)
            raise RuntimeError(f"the status never came: {status()!r}")

        def sim(*extra):
            port = free_port()
            sims.append(subprocess.Popen(
                [args.ami_sim, "--port", str(port), "--secret", SECRET, "--interval", "2",
                 "--talk", "1", *extra], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            time.sleep(0.5)  # ami-sim prints nothing to wait for; a refused dial is retried
            return port

        browser = Browser()

        def submit(ip, port, password, folder):
            browser.navigate(url)
            browser.type_into("ip", ip)
            browser.type_into("port", str(port))
            browser.type_into("login", "belvoran")
            browser.type_into("password", password)
            browser.type_into("callsFolder", folder)
            browser.events = [e for e in browser.events if e["method"] != "Page.loadEventFired"]
            browser.click("input[name=submit]")
            browser.wait_event("Page.loadEventFired")

        def save(state, width=1024):
            shoot(browser, os.path.join(args.out, f"{args.prefix}-{state}.png"), width)

        browser.navigate(url)
        save("not-configured")
        submit("127.0.0.1", free_port(), SECRET, calls)
        save("refused")
        submit("127.0.0.1", "abc", SECRET, calls)
        save("bad-port")

        good = sim()
        submit("127.0.0.1", good, SECRET, calls)
        wait_status(lambda s: s["callsRecorded"] >= 2)
        browser.navigate(url)
        save("recording")
        save("phone", width=390)

        submit("127.0.0.1", good, "wrong", calls)
        save("login-refused")

        submit("127.0.0.1", good, SECRET, not_a_folder)
        wait_status(lambda s: s["callsWaiting"] >= 1 and s["state"] == "connected")
        browser.navigate(url)
        save("needs-attention")

        dropping = sim("--drop-after", "1")
        submit("127.0.0.1", dropping, SECRET, calls)
        time.sleep(12)  # a few drops and retries
        browser.navigate(url)
        save("dropping")
    finally:
        if browser:
            browser.close()
        program.terminate()
        program.wait(timeout=30)
        for s in sims:
            s.terminate()
            s.wait(timeout=10)
    return 0


if __name__ == "__main__":
    sys.exit(main())
