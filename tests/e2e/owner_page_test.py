#!/usr/bin/python3
"""owner_page_test.py SOURCE_DIR BUILD_DIR: the node's owner's page in a real browser.

Headless Chromium, driven through chromedriver by Selenium, opens the page
of a real talvoro-node (--status-listen on loopback) that serves a real hub
(talvoro-devhub, the API server's stand-in) with the scripted chat backend,
its grid jobs run by the fake docker, and checks what an owner would see:

  - connected to the hub, the node's name and id, and never its key;
  - a job running (its id, a hostile one, shown as the characters it is),
    then completed, and the totals moving;
  - a chat relayed, with its tokens in the totals;
  - the browser's dark mode followed, and a phone's width fitted;
  - Pause pressed: the node leaves the hub, the page says paused by the owner;
  - Resume pressed: connected again;
  - the same page reached by another host name (as a rebinding site would
    reach it): the page, the node's state and history and Pause are all
    refused (403), and the node goes on.

Screenshots go to test-output/owner-page-screenshots (under
TALVORO_TEST_OUTPUT_DIR); the one named "owner-page" is the README's
docs/owner-page.png. Exits 77 (skipped) where the browser packages are not
installed.
"""

import json
import os
import re
import sys
import threading
import time
import urllib.request

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_test as common  # noqa: E402  the browser tests' shared helpers

SKIP = 77
MODEL = "owner-page-model"
EMAIL = "owner-page-test@talvoro.invalid"
PASSWORD = "pw-owner-Hd5mR2xQ-s3cret"  # the suite's owner password (tests/support/secrets.h)
REPLY = "Seven words go by on the page."
HOSTILE_ID = "<img src=x onerror=window.__pwned=1>"
WAIT = 30

SOURCE, BUILD = (os.path.abspath(a) for a in sys.argv[1:3])
HUB_BIN = os.path.join(BUILD, "cmd/talvoro-devhub/talvoro-devhub")
NODE_BIN = os.path.join(BUILD, "cmd/talvoro-node/talvoro-node")
FAKE_DOCKER_DIR = os.path.join(BUILD, "tests/fake-docker")
RECORD_DIR = os.environ.get("TALVORO_TEST_OUTPUT_DIR", "")
SHOTS = os.path.join(RECORD_DIR or os.path.join(BUILD, "test-output"), "owner-page-screenshots")

until = common.until


def post_in_background(url, body):
    """POSTs body as JSON; the hub's answer follows the work to its end, so
    it is read on a thread of its own and left to it."""
    def run():
        req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=120) as r:
                r.read()
        except Exception:
            pass
    threading.Thread(target=run, daemon=True).start()


def get_json(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return json.loads(r.read())


class OwnerPageTest(common.BrowserTest):
    def __init__(self, tmp):
        super().__init__(tmp, SHOTS)
        self.env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        # The node's docker is the fake one, and only that.
        self.env["PATH"] = FAKE_DOCKER_DIR + ":/usr/bin:/bin"
        self.env["FAKE_DOCKER_LOG"] = os.path.join(tmp, "docker.log")
        self.env["FAKE_DOCKER_STATE"] = os.path.join(tmp, "engine")

    def text(self, css):
        return self.driver.execute_script(
            "const e = document.querySelector(arguments[0]); return e ? e.textContent : '';", css)

    def total(self, row_label, column):
        """The figure of the totals' row row_label: column 1 today, 2 seven days, 3 since the start."""
        return self.driver.execute_script(
            "for (const tr of document.querySelectorAll('#totals tbody tr')) {"
            "  if (tr.cells[0].textContent === arguments[0]) return tr.cells[arguments[1]].textContent;"
            "} return null;", row_label, column)

    def run(self):
        with open(os.path.join(self.tmp, "password"), "w") as f:
            f.write(PASSWORD + "\n")
        common.record_secret("owner password", PASSWORD)

        backend = self.start("backend", [HUB_BIN, "chat-backend", "--listen", "127.0.0.1:0",
                                         "--model", MODEL, "--reply", REPLY,
                                         "--token-delay-ms", "50"])
        backend_url = backend.first_line()
        hub = self.start("hub", [HUB_BIN, "serve", "--listen", "127.0.0.1:0", "--email", EMAIL,
                                 "--password-file", os.path.join(self.tmp, "password"),
                                 "--state", os.path.join(self.tmp, "hub-state.json")])
        hub_url = hub.first_line()

        config, node_id, key = common.register_node(self, EMAIL, "owner-node", hub_url, backend_url)

        node = self.start("node", [NODE_BIN, "start", "--config", config,
                                   "--status-listen", "127.0.0.1:0"])
        status_url = until("the status endpoint's address", lambda: (
            re.search(r"status endpoint: (http://127\.0\.0\.1:\d+) ", node.err()) or [None, None])[1])
        port = int(status_url.rsplit(":", 1)[1])

        # Another name for loopback, as a site that rebinds its name to
        # 127.0.0.1 would have it.
        self.driver = common.start_browser(
            self.tmp, "1000,1500", ["--host-resolver-rules=MAP owner-page.test 127.0.0.1"])

        # 1. Connected, with the node's name and id; never its key.
        self.driver.get(status_url + "/")
        until("the page says connected", lambda: self.text("#state").startswith("Connected to"),
              timeout=60)
        assert hub_url in self.text("#state") or "127.0.0.1" in self.text("#state"), self.text("#state")
        assert "owner-node" in self.text("#node") and node_id in self.text("#node"), self.text("#node")
        assert key not in self.driver.page_source
        assert self.total("Jobs completed", 1) == "0"

        # 2. A job with a hostile id runs: shown as those characters, and
        # nothing of it is markup.
        started = os.path.join(self.tmp, "started")
        go = os.path.join(self.tmp, "go")
        post_in_background(hub_url + "/admin/nodes/%s/jobs" % node_id,
                           {"id": HOSTILE_ID, "type": "echo.v1",
                            "inputJson": {"startedTo": started, "waitFor": go}})
        until("the job shown running", lambda: self.text("#jobs-now tbody td") == HOSTILE_ID)
        assert self.text("#jobs-now tbody td:nth-child(2)") == "echo.v1"
        assert re.fullmatch(r"\d+ s", self.text("#jobs-now tbody td:nth-child(3)"))
        assert self.driver.execute_script("return document.querySelectorAll('img').length") == 0
        assert self.driver.execute_script("return window.__pwned === undefined")
        self.screenshot("job-running")

        # 3. It completes: the totals move, the event is listed.
        open(go, "w").close()
        until("the job completed in the totals", lambda: self.total("Jobs completed", 1) == "1",
              timeout=WAIT)
        until("the job's event", lambda: "job completed" in self.text("#events tbody tr"))
        assert self.text("#events tbody tr td:nth-child(3)") == HOSTILE_ID
        until("no job running", lambda: self.text("#no-jobs") and
              self.driver.execute_script("return !document.getElementById('no-jobs').hidden"))
        assert self.driver.execute_script("return window.__pwned === undefined")

        # 4. A chat relayed: answered, and its tokens counted.
        tokens_before = int(self.total("Tokens relayed", 1).replace(",", "") or 0)
        post_in_background(hub_url + "/admin/nodes/%s/chats" % node_id,
                           {"model": MODEL, "messages": [{"role": "user", "content": "hi"}]})
        until("the chat answered in the totals",
              lambda: self.total("Chat requests answered", 1) == "1", timeout=WAIT)
        tokens = int(self.total("Tokens relayed", 1).replace(",", ""))
        assert tokens > tokens_before, (tokens_before, tokens)
        assert self.total("Chat requests answered", 3) == "1"
        until("the chat's event", lambda: "chat answered" in self.text("#events tbody tr"))
        assert MODEL in self.text("#events tbody tr")
        self.screenshot("owner-page")  # the README's docs/owner-page.png

        # The browser's dark mode: the page follows it.
        background = "return getComputedStyle(document.body).backgroundColor"
        light = self.driver.execute_script(background)
        self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
            "features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        dark = self.driver.execute_script(background)
        assert dark != light and dark == "rgb(18, 21, 27)", (light, dark)
        self.screenshot("dark")
        self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
        # A phone's width: nothing wider than the screen but the tables,
        # which scroll in their own boxes.
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 390, "height": 844, "deviceScaleFactor": 2, "mobile": True})
        until("the page laid out for the phone", lambda: self.driver.execute_script(
            "return window.innerWidth") == 390)
        assert self.driver.execute_script(
            "return document.documentElement.scrollWidth <= window.innerWidth"), \
            self.driver.execute_script("return document.documentElement.scrollWidth")
        self.screenshot("phone")
        self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

        # 5. Pause: the node leaves the hub, and the page says why.
        self.driver.find_element("css selector", "#pause").click()
        until("the page says paused by the owner",
              lambda: "paused by the owner" in self.text("#state"), timeout=WAIT)
        until("the node gone from the hub", lambda: get_json(hub_url + "/admin/nodes")["nodes"] == [],
              timeout=WAIT)
        assert self.text("#action-result") == "" or \
            self.driver.execute_script("return document.getElementById('action-result').hidden")
        until("the pause in the events", lambda: re.fullmatch(
            r".*paused.*paused by the owner", self.text("#events tbody tr")))
        self.screenshot("paused")

        # 6. Resume: connected again.
        self.driver.find_element("css selector", "#resume").click()
        until("the page says connected again", lambda: self.text("#state").startswith("Connected to"),
              timeout=WAIT)
        until("the node back at the hub", lambda: len(get_json(hub_url + "/admin/nodes")["nodes"]) == 1,
              timeout=WAIT)
        until("the resume in the events", lambda: "resumed" in self.text("#events tbody tr"))
        self.screenshot("resumed")

        # 7. The page under another name (one rebound to 127.0.0.1): the
        # node shows it nothing, takes no action from that origin, and goes
        # on.
        self.driver.get("http://owner-page.test:%d/" % port)
        until("the page refused under the other name", lambda: "forbidden: the Host header"
              in self.driver.find_element("css selector", "body").text)
        refused = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "Promise.all(['/status.json', '/usage.json'].map(p => fetch(p).then(r => r.status)))"
            ".then(reads => fetch('/pause', {method: 'POST', headers: {'X-Talvoro-Action': '1'}})"
            ".then(r => done(reads.concat([r.status]))))"
            ".catch(e => done(String(e)));")
        assert refused == [403, 403, 403], refused
        time.sleep(2.5)
        self.driver.get(status_url + "/")
        until("the page still says connected", lambda: self.text("#state").startswith("Connected to"))
        self.screenshot("refused")

        # The page's script raised nothing; the refused requests under the
        # other name are the only failed loads.
        errors = [e["message"] for e in self.driver.get_log("browser")
                  if e["level"] == "SEVERE" and "Failed to load resource" not in e["message"]]
        assert not errors, errors

    def close(self):
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:
                pass
        for p in reversed(self.programs):
            p.stop()
        common.record_programs(self.programs)


def main():
    common.require_browser()
    common.run_test(OwnerPageTest, "owner-page-test.", SHOTS)

if __name__ == "__main__":
    main()
