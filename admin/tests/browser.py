#!/usr/bin/python3
"""Drives a headless Chromium through the DevTools protocol for the admin server's tests.

    browser.py CHROMIUM BASE_URL USER PASSWORD STEP...

Steps, run in order (every navigation waits for the page's load, bounded):
    goto PATH               load BASE_URL + PATH
    click SELECTOR          click an element and wait for the next page
    fill SELECTOR VALUE     set an input's or text area's value
    check SELECTOR          tick a check box
    dom FILE                write the current document's HTML to FILE
    shot FILE               save a PNG screenshot of the page to FILE
    jpeg FILE               save a JPEG screenshot to FILE
The credentials go with every request as a Basic Authorization header. Exit status 0 when
every step worked; a failed step prints its reason and exits 1. The whole run is bounded.
"""
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

import websocket

RUN_LIMIT = 90      # seconds for the whole run
STEP_LIMIT = 20     # seconds for one page load


class Failed(Exception):
    pass


class Page:
    def __init__(self, ws_url):
        self.ws = websocket.create_connection(ws_url, timeout=STEP_LIMIT)
        self.next_id = 0
        self.events = []

    def call(self, method, **params):
        self.next_id += 1
        my_id = self.next_id
        self.ws.send(json.dumps({"id": my_id, "method": method, "params": params}))
        deadline = time.time() + STEP_LIMIT
        while time.time() < deadline:
            msg = json.loads(self.ws.recv())
            if msg.get("id") == my_id:
                if "error" in msg:
                    raise Failed("%s: %s" % (method, msg["error"]))
                return msg.get("result", {})
            if "method" in msg:
                self.events.append(msg)
        raise Failed("no answer to " + method)

    def wait_event(self, name):
        deadline = time.time() + STEP_LIMIT
        while time.time() < deadline:
            for i, e in enumerate(self.events):
                if e["method"] == name:
                    del self.events[: i + 1]
                    return e
            self.events.append(json.loads(self.ws.recv()))
        raise Failed("no " + name)

    def evaluate(self, expression):
        r = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in r:
            raise Failed("script failed: %s" % r["exceptionDetails"].get("text"))
        return r.get("result", {}).get("value")


def start_chromium(chromium, profile):
    args = [chromium, "--headless", "--no-sandbox", "--disable-gpu",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--no-first-run", "--user-data-dir=" + profile, "--remote-debugging-port=0",
            "--window-size=1024,900", "about:blank"]
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    port_file = os.path.join(profile, "DevToolsActivePort")
    deadline = time.time() + STEP_LIMIT
    while time.time() < deadline:
        if os.path.exists(port_file):
            with open(port_file) as f:
                lines = f.read().split("\n")
            if lines and lines[0].strip():
                return proc, int(lines[0])
        if proc.poll() is not None:
            raise Failed("chromium ended at start")
        time.sleep(0.1)
    raise Failed("chromium did not open its debugging port")


def page_target(port):
    deadline = time.time() + STEP_LIMIT
    while time.time() < deadline:
        with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=5) as r:
            for t in json.load(r):
                if t.get("type") == "page":
                    return t["webSocketDebuggerUrl"]
        time.sleep(0.1)
    raise Failed("no page target")


def run(argv):
    chromium, base, user, password = argv[:4]
    steps = argv[4:]
    profile = tempfile.mkdtemp(prefix="vexa-admin-chromium-")
    proc = None
    try:
        proc, port = start_chromium(chromium, profile)
        page = Page(page_target(port))
        page.call("Page.enable")
        page.call("Network.enable")
        token = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
        page.call("Network.setExtraHTTPHeaders", headers={"Authorization": "Basic " + token})
        i = 0
        while i < len(steps):
            step = steps[i]
            if step == "goto":
                page.events.clear()
                page.call("Page.navigate", url=base + steps[i + 1])
                page.wait_event("Page.loadEventFired")
                i += 2
            elif step == "click":
                sel = json.dumps(steps[i + 1])
                page.events.clear()
                found = page.evaluate(
                    "(function(){var e=document.querySelector(%s); if(!e) return false;"
                    " e.click(); return true;})()" % sel)
                if not found:
                    raise Failed("nothing matches " + steps[i + 1])
                page.wait_event("Page.loadEventFired")
                i += 2
            elif step == "fill":
                sel, value = json.dumps(steps[i + 1]), json.dumps(steps[i + 2])
                found = page.evaluate(
                    "(function(){var e=document.querySelector(%s); if(!e) return false;"
                    " e.value=%s; return true;})()" % (sel, value))
                if not found:
                    raise Failed("nothing matches " + steps[i + 1])
                i += 3
            elif step == "check":
                sel = json.dumps(steps[i + 1])
                if not page.evaluate("(function(){var e=document.querySelector(%s); if(!e) return false;"
                                     " e.checked=true; return true;})()" % sel):
                    raise Failed("nothing matches " + steps[i + 1])
                i += 2
            elif step == "dom":
                html = page.evaluate("document.documentElement.outerHTML")
                with open(steps[i + 1], "w") as f:
                    f.write(html or "")
                i += 2
            elif step in ("shot", "jpeg"):
                fmt = "png" if step == "shot" else "jpeg"
                r = page.call("Page.captureScreenshot", format=fmt)
                with open(steps[i + 1], "wb") as f:
                    f.write(base64.b64decode(r["data"]))
                i += 2
            else:
                raise Failed("unknown step " + step)
        return 0
    except (Failed, OSError, websocket.WebSocketException) as e:
        print("browser: %s" % e, file=sys.stderr)
        return 1
    finally:
        if proc is not None:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except OSError:
                pass
            proc.wait()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    signal.alarm(RUN_LIMIT)
    sys.exit(run(sys.argv[1:]))
