#!/usr/bin/python3
"""console_test.py SOURCE_DIR BUILD_DIR: the hub's console in a real browser.

Headless Chromium, driven through chromedriver by Selenium (Debian's
chromium, chromium-driver and python3-selenium: scripts/install-deps.sh
--browser), opens the console of a real hub with a real node (grid jobs
through Podman) and the scripted chat backend, all on loopback, and checks
what a person would see:

  - the node appears, with its heartbeat as a live "n s ago";
  - invalid JSON in the job form is refused on the page, and nothing is sent;
  - an echo job pushed from the form completes, its output pretty-printed;
  - a chat's answer grows token by token, in order, to the whole answer;
  - the heartbeat's age counts on between heartbeats;
  - the page says so when the hub goes away, and reconnects when it is back;
  - a node that stops is shown as gone.

A screenshot of each state goes to test-output/console-screenshots (under
TALVORO_TEST_OUTPUT_DIR). Exits 77 (skipped) where the browser packages are
not installed or Podman cannot start at all.
"""

import importlib.util
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

SKIP = 77
MODEL = "talvoro-demo"
EMAIL = "console-test@talvoro.invalid"
PASSWORD = "pw-owner-Hd5mR2xQ-s3cret"  # the suite's owner password (tests/support/secrets.h)
REPLY = "Tokens reach the console one word at a time, in order, from first to last."
TOKEN_DELAY_MS = 120
WAIT = 30  # seconds for anything that should happen soon

SOURCE, BUILD = (os.path.abspath(a) for a in sys.argv[1:3])
HUB_BIN = os.path.join(BUILD, "cmd/talvoro-devhub/talvoro-devhub")
NODE_BIN = os.path.join(BUILD, "cmd/talvoro-node/talvoro-node")
PODMAN_DIR = os.path.join(SOURCE, "scripts/podman")
RECORD_DIR = os.environ.get("TALVORO_TEST_OUTPUT_DIR", "")
SHOTS = os.path.join(RECORD_DIR or os.path.join(BUILD, "test-output"), "console-screenshots")


# --- The suite's output record (tests/support/secrets.h, record.sh).

def record_path(suffix):
    return os.path.join(RECORD_DIR, "console_test.%d%s" % (os.getpid(), suffix))


def record_secret(what, value):
    if RECORD_DIR and len(value) >= 8:
        os.makedirs(RECORD_DIR, exist_ok=True)
        with open(record_path(".secrets"), "a") as f:
            f.write("%s\t%s\n" % (what, value.encode().hex()))


def record_output(origin, text):
    if RECORD_DIR and text:
        os.makedirs(RECORD_DIR, exist_ok=True)
        with open(record_path(".out"), "a") as f:
            f.write("=== console_test: %s\n%s\n" % (origin, text))


# --- Programs.

class Program:
    """A program started in the test's directory, its output in files."""

    def __init__(self, name, args, cwd, env=None):
        self.name = name
        self.out_path = os.path.join(cwd, name + ".out")
        self.err_path = os.path.join(cwd, name + ".err")
        with open(self.out_path, "wb") as out, open(self.err_path, "ab") as err:
            self.proc = subprocess.Popen(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err)

    def first_line(self, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with open(self.out_path) as f:
                line = f.readline()
            if line.endswith("\n"):
                return line.strip()
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError("%s printed no address; its log:\n%s" % (self.name, self.err()))

    def err(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def until(what, check, timeout=WAIT, interval=0.05):
    """Returns check()'s first true value; fails saying what did not happen."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("within %g s: %s" % (timeout, what))
        time.sleep(interval)


def skip(reason):
    print("skipped: " + reason)
    sys.exit(SKIP)


# --- Shared by the browser tests (owner_page_test.py imports this file).

def require_browser():
    """Skips the test where Chromium, chromedriver or Selenium is missing."""
    for path in ("/usr/bin/chromium", "/usr/bin/chromedriver"):
        if not os.access(path, os.X_OK):
            skip(path + " is missing: scripts/install-deps.sh --browser installs it")
    if importlib.util.find_spec("selenium") is None:
        skip("python3-selenium is missing: scripts/install-deps.sh --browser installs it")


def start_browser(tmp, window_size, extra_flags=()):
    """Headless Chromium with a profile in tmp, its console log kept."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    # Without a network, Chromium's own background services would wait on
    # refused connections; none of them is needed here.
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--window-size=" + window_size,
                 *extra_flags,
                 "--user-data-dir=" + os.path.join(tmp, "chromium-profile")):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(executable_path="/usr/bin/chromedriver",
                      log_path=os.path.join(tmp, "chromedriver.log"))
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(WAIT)
    return driver


class BrowserTest:
    """A browser test's programs, all started in its directory tmp, and its
    browser (self.driver, set by the test), whose screenshots go to shots,
    numbered in order."""

    def __init__(self, tmp, shots):
        self.tmp = tmp
        self.shots = shots
        self.programs = []
        self.driver = None
        self.shot = 0
        self.env = dict(os.environ)

    def start(self, name, args, env=None):
        p = Program(name, args, self.tmp, env or self.env)
        self.programs.append(p)
        return p

    def screenshot(self, name):
        self.shot += 1
        os.makedirs(self.shots, exist_ok=True)
        path = os.path.join(self.shots, "%d-%s.png" % (self.shot, name))
        self.driver.save_screenshot(path)
        print("screenshot: " + path)


def register_node(test, email, name, hub_url, backend_url):
    """`talvoro-node register` as the hub's owner email (the suite's
    password), its chats to the backend: the configuration file, the node's
    id and its key (recorded as a secret)."""
    config = os.path.join(test.tmp, "talvoro-node.yaml")
    env = dict(test.env, NODE_EMAIL=email, NODE_PASSWORD=PASSWORD)
    reg = test.start("register", [NODE_BIN, "register", "--api", hub_url, "--name",
                                  name, "--config", config, "--realtime",
                                  "--realtime-provider", "openai_compatible",
                                  "--realtime-base-url", backend_url + "/v1"], env)
    assert reg.proc.wait(60) == 0, "register failed: " + reg.err()
    with open(reg.out_path) as f:
        m = re.search(r"^registered node (\S+) ", f.read(), re.M)
    assert m, "register printed no node id"
    with open(config) as f:
        key = re.search(r"nodeKey:\s*\"?([^\"\s]+)", f.read())
    assert key, "no nodeKey in the configuration file"
    record_secret("node key", key.group(1))
    return config, m.group(1), key.group(1)


def record_programs(programs):
    """Both streams of every program into the suite's output record."""
    for p in programs:
        with open(p.out_path, errors="replace") as f:
            record_output(p.name + " stdout", f.read())
        record_output(p.name + " stderr", p.err())


def run_test(make_test, prefix, shots):
    """Runs make_test(tmp).run() in a fresh directory, with screenshots to
    shots; on failure a last screenshot and each program's log's end. Exits
    with the test's status."""
    if os.path.exists(shots):
        shutil.rmtree(shots)
    tmp = tempfile.mkdtemp(prefix=prefix)
    test = make_test(tmp)
    status = 0
    try:
        test.run()
        print("PASS")
    except Exception:
        status = 1
        traceback.print_exc()
        if test.driver is not None:
            try:
                test.screenshot("failure")
            except Exception:
                pass
        for p in test.programs:
            print("--- %s stderr:\n%s" % (p.name, p.err()[-4000:]), file=sys.stderr)
    finally:
        test.close()
        shutil.rmtree(tmp, ignore_errors=True)
    sys.exit(status)


# --- The test.

class ConsoleTest(BrowserTest):
    def __init__(self, tmp):
        super().__init__(tmp, SHOTS)
        self.hub = None
        self.node = None
        # The node finds `docker` (the shim, so Podman) first on its PATH.
        self.env["PATH"] = os.path.join(PODMAN_DIR, "bin") + ":" + self.env.get("PATH", "/usr/bin:/bin")
        self.env["CONTAINERS_CONF"] = os.path.join(PODMAN_DIR, "containers.conf")

    def start_hub(self, port=0):
        self.hub = self.start("hub", [HUB_BIN, "serve", "--listen", "127.0.0.1:%d" % port,
                                      "--email", EMAIL, "--password-file",
                                      os.path.join(self.tmp, "password"),
                                      "--state", os.path.join(self.tmp, "hub-state.json")])
        return self.hub.first_line()

    def find(self, css):
        return self.driver.find_element("css selector", css)

    def text(self, css):
        # In one step: the page redraws the nodes' rows on every event, so an
        # element found first and read after may be gone by then.
        return self.driver.execute_script(
            "const e = document.querySelector(arguments[0]); return e ? e.innerText : '';", css)

    def node_cell(self, node_id, cls):
        return self.text('tr[data-node-id="%s"] td.%s' % (node_id, cls))

    def run(self):
        with open(os.path.join(self.tmp, "password"), "w") as f:
            f.write(PASSWORD + "\n")
        record_secret("owner password", PASSWORD)

        backend = self.start("backend", [HUB_BIN, "chat-backend", "--listen", "127.0.0.1:0",
                                         "--model", MODEL, "--reply", REPLY,
                                         "--token-delay-ms", str(TOKEN_DELAY_MS)])
        backend_url = backend.first_line()
        hub_url = self.start_hub()
        hub_port = int(hub_url.rsplit(":", 1)[1])

        config, node_id, _ = register_node(self, EMAIL, "console-node", hub_url, backend_url)
        self.node = self.start("node", [NODE_BIN, "start", "--config", config])

        self.driver = start_browser(self.tmp, "1400,1000")

        # 1. The node appears, with what it told about itself.
        self.driver.get(hub_url + "/")
        until("the console follows the hub", lambda: self.text("#hub-status") == "live")
        until("the node appears online",
              lambda: self.node_cell(node_id, "state") == "online", timeout=60)
        row = self.text('tr[data-node-id="%s"]' % node_id)
        assert "console-node" in row and MODEL in row, row
        assert re.fullmatch(r"\d+ s ago|none yet", self.node_cell(node_id, "beat")), row
        assert "console-node" in self.text("#selected-node")
        assert "console-node (%s) is connected" % node_id in self.text("#timeline")
        self.screenshot("node-online")

        # 2. Invalid JSON is refused on the page, and nothing reaches the hub.
        sent_before = self.hub.err().count("admin: sent job.assign")
        textarea = self.find("#job-input")
        textarea.clear()
        textarea.send_keys('{"text": "no closing brace"')
        self.find("#job-send").click()
        message = until("a message about the invalid JSON", lambda: self.text("#job-error"))
        assert "not valid JSON" in message and "Not sent" in message, message
        time.sleep(1)
        assert self.driver.find_elements("css selector", "#jobs .job") == [], "a job was shown"
        assert self.hub.err().count("admin: sent job.assign") == sent_before, self.hub.err()
        assert "job.assign" not in self.text("#timeline")
        self.screenshot("invalid-json-refused")

        # 3. A job pushed from the form completes, its output pretty-printed.
        job_input = {"text": "hello from the browser", "list": [1, 2]}
        textarea.clear()
        textarea.send_keys(json.dumps(job_input))
        self.find("#job-send").click()
        assert self.text("#job-error") == ""
        state = until("the job ends", lambda: self.find("#jobs .job").get_attribute("data-state")
                      not in (None, "running") and self.find("#jobs .job").get_attribute("data-state"),
                      timeout=120)
        job = self.text("#jobs .job")
        assert state == "completed", job
        output = self.text("#jobs .job pre.output")
        assert json.loads(output) == {"echo": job_input}, output
        assert "\n  " in output, "output not pretty-printed: " + output
        assert re.search(r"accepted \(.*\)\n.*started", job), job
        assert re.search(r"completed after \d+\.\d+ s", job), job
        until("the job in the timeline", lambda: "job.completed" in self.text("#timeline"))
        self.screenshot("job-completed")

        # 4. A chat's answer grows token by token, in order.
        until("the node's model offered", lambda: self.find("#chat-model").get_attribute("value") == MODEL)
        self.find("#chat-send").click()
        seen = []
        deadline = time.monotonic() + WAIT
        mid_stream_shot = False
        while time.monotonic() < deadline:
            # Text and state read together: a token and the end can come
            # between two separate reads.
            text, state = self.driver.execute_script(
                "const a = document.getElementById('chat-answer');"
                "return [a.textContent, a.dataset.state || ''];")
            if not seen or text != seen[-1]:
                seen.append(text)
            if not mid_stream_shot and state == "streaming" and len(text) > len(REPLY) // 3:
                self.screenshot("chat-streaming")
                mid_stream_shot = True
            if state != "streaming":
                break
            time.sleep(0.02)
        assert state == "done", "chat ended as %s: %s" % (state, self.text("#chat-status"))
        assert seen[-1] == REPLY, seen[-1]
        for earlier, later in zip(seen, seen[1:]):
            assert later.startswith(earlier), "the answer changed instead of growing: %r -> %r" % (earlier, later)
        growth = [t for t in seen if t]
        # A dozen words 120 ms apart: most of them must have shown one by one.
        assert len(growth) >= len(REPLY.split()) // 2, "the answer did not grow token by token: %r" % seen
        assert mid_stream_shot
        assert re.search(r"done after \d+\.\d+ s, \d+ tokens", self.text("#chat-status"))
        self.screenshot("chat-done")

        # The heartbeat's age is live: it changes while the page stands still.
        first = until("a heartbeat", lambda: re.fullmatch(r"\d+ s ago", self.node_cell(node_id, "beat"))
                      and self.node_cell(node_id, "beat"), timeout=15)
        until("the heartbeat's age moves on", lambda: self.node_cell(node_id, "beat") != first, timeout=5)
        self.screenshot("heartbeat-live")  # the README's docs/console.png

        # 5. The hub goes away: the page says so, and reconnects when it is back.
        self.hub.stop()
        until("the page notices the hub is gone", lambda: "reconnecting" in self.text("#hub-status"))
        until("the node shown as gone with the hub", lambda: self.node_cell(node_id, "state") == "gone")
        self.screenshot("hub-unreachable")
        self.start_hub(hub_port)
        until("the page reconnects", lambda: "reconnected" in self.text("#hub-status"))
        # The node comes back on its own, 5 s after losing the hub.
        until("the node back online", lambda: self.node_cell(node_id, "state") == "online", timeout=40)
        assert "lost the connection to the hub" in self.text("#timeline")
        self.screenshot("hub-reconnected")

        # 6. A node that stops is shown as gone.
        self.node.stop()
        until("the stopped node shown as gone", lambda: self.node_cell(node_id, "state") == "gone")
        assert "gone" in self.text("#selected-node")
        assert not self.find("#job-send").is_enabled()
        assert "disconnected" in self.text("#timeline")
        self.screenshot("node-gone")

        # The page's script raised nothing, and loaded nothing that is not
        # there. While the hub was away, its event stream broke off and
        # reconnecting was refused: those network errors are expected.
        expected = re.compile(r"/admin/events\?heartbeats=1 - Failed to load resource: "
                              r"net::(ERR_INCOMPLETE_CHUNKED_ENCODING|ERR_CONNECTION_REFUSED)")
        errors = [e["message"] for e in self.driver.get_log("browser")
                  if e["level"] == "SEVERE" and not expected.search(e["message"])]
        assert not errors, errors

    def close(self):
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:  # the browser may be gone already
                pass
        # The node first, so that it starts nothing more; then what it left.
        for p in reversed(self.programs):
            p.stop()
        subprocess.run(["sh", os.path.join(SOURCE, "packaging/stop-jobs.sh"),
                        os.path.join(self.tmp, "talvoro-work")],
                       env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        record_programs(self.programs)


def main():
    require_browser()
    env = dict(os.environ)
    env["PATH"] = os.path.join(PODMAN_DIR, "bin") + ":" + env.get("PATH", "")
    env["CONTAINERS_CONF"] = os.path.join(PODMAN_DIR, "containers.conf")
    info = subprocess.run(["podman", "info"], env=env, capture_output=True, text=True)
    if info.returncode != 0:
        skip("podman cannot start here: " + info.stderr.strip())
    run_test(ConsoleTest, "console-test.", SHOTS)

if __name__ == "__main__":
    main()
