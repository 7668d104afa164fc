"""Test harness for the workbench's browser interface: a real system
database (orvane), a real workbench and a headless Chromium driven through
chromedriver. Every process runs in a temporary directory of its own on a
port the system picks; waits are polls with bounds."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

ADMIN_KEY = "dWktdGVzdC1hZG1pbi1rZXktMDEyMzQ1Njc4OWFiY2Q="

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
CHROME_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-dev-shm-usage", "--window-size=1400,900",
]


def missing_tools():
    """What this machine lacks to run the browser (empty when nothing)."""
    out = [p for p in (CHROMIUM, CHROMEDRIVER) if not os.path.exists(p)]
    try:
        import selenium  # noqa: F401
    except ImportError:
        out.append("python3-selenium")
    return out


# The directories of the processes the test started: while their logs grow
# (the workbench logs every request it answers), the programs are getting on.
_watched_dirs = []
_LOGS = ("stderr.log", "stdout.log", "orvane.log")


def progress():
    """The bytes the started processes have logged so far."""
    total = 0
    for d in list(_watched_dirs):
        for name in _LOGS:
            try:
                total += os.path.getsize(os.path.join(d, name))
            except OSError:
                pass
    return total


def wait_for(fn, timeout, what, step=0.05, cap=600):
    """Polls fn until it returns a true value. Gives up only once the
    started processes have logged nothing for `timeout` seconds (nothing is
    getting on: a loaded machine only makes the wait longer), or after
    `cap` seconds whatever happens."""
    start = time.monotonic()
    changed = sampled = start
    last = progress()
    while True:
        v = fn()
        if v:
            return v
        now = time.monotonic()
        if now - sampled >= 0.5:
            sampled = now
            current = progress()
            if current != last:
                last, changed = current, now
        if now - changed > timeout or now - start > cap:
            raise TimeoutError("timed out waiting for " + what)
        time.sleep(step)


def read(path):
    try:
        with open(path, "r", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


SYSTEM_DB_CONFIG = """address: "127.0.0.1"
port: 0
service_type: "standalone"
max_sessions: 64
base_dir: "{dir}"
tls:
  enabled: false
session:
  idle_timeout_ms: 0
buffers:
  memtable: 4194304
  vlog: 1048576
  wal: 1048576
durability:
  enabled: true
  flush_interval_in_ms: 100
  log_archive:
    enabled: false
    dest_path: "{dir}/archive"
    retain_logs_days: 7
file_sizes:
  vlog: 268435456
  wal: 67108864
index:
  primary:
    pool_size: 1024
  secondary:
    pool_size: 256
logging:
  level: "info"
gc:
  dead_ratio: 50
security:
  admin_default_key: "{key}"
"""


class Process:
    """One child process in its own temporary directory."""

    def __init__(self, prefix):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.proc = None
        self.port = 0
        _watched_dirs.append(self.dir)

    def write(self, name, text):
        with open(os.path.join(self.dir, name), "w") as f:
            f.write(text)

    def spawn(self, binary):
        out = open(os.path.join(self.dir, "stdout.log"), "ab")
        err = open(os.path.join(self.dir, "stderr.log"), "ab")
        self.proc = subprocess.Popen([binary], cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=err, start_new_session=True)
        out.close()
        err.close()

    def wait_port(self, files, pattern, timeout):
        rx = re.compile(pattern)

        def found():
            if self.proc.poll() is not None:
                raise RuntimeError("%s exited with %s:\n%s" % (self.dir, self.proc.returncode,
                                                                self.logs()[-3000:]))
            for f in files:
                m = rx.search(read(os.path.join(self.dir, f)))
                if m:
                    return int(m.group(1))
            return 0
        self.port = wait_for(found, timeout, "the port line in " + self.dir)
        return self.port

    def logs(self):
        return "".join(read(os.path.join(self.dir, f))
                       for f in ("stderr.log", "stdout.log", "orvane.log"))

    def stop(self, keep=False):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        if not keep and not os.environ.get("ORV_KEEP_TEST_DIRS"):
            shutil.rmtree(self.dir, ignore_errors=True)


class SystemDb(Process):
    def __init__(self, build_dir):
        super().__init__("orv_ui_sysdb_")
        self.write("config.yaml", SYSTEM_DB_CONFIG.format(dir=self.dir, key=ADMIN_KEY))
        self.spawn(os.path.join(build_dir, "orvane"))
        try:
            self.wait_port(["orvane.log", "stdout.log", "stderr.log"],
                           r"Server listening on 127\.0\.0\.1:(\d+)\D", 60)
        except Exception:
            self.stop(keep=True)
            raise


class Workbench(Process):
    def __init__(self, build_dir, system_db_port):
        super().__init__("orv_ui_wb_")
        os.makedirs(os.path.join(self.dir, "data"))
        self.write("config.yaml",
                   "data_dir: {d}/data\nlisten_port: 0\norvane_bin: {b}/orvane\n"
                   "system_db:\n  host: 127.0.0.1\n  port: {p}\n".format(
                       d=self.dir, b=build_dir, p=system_db_port))
        self.spawn(os.path.join(build_dir, "workbench"))
        try:
            self.wait_port(["stderr.log"], r"\[ INFO\]\[http\] Listening on :(\d+)\D", 120)
        except Exception:
            self.stop(keep=True)
            raise
        self.url = "http://127.0.0.1:%d" % self.port

    def stop(self, keep=False):
        # Services the workbench started run in sessions of their own: end
        # them by the process ids in their PID files.
        for root, _dirs, files in os.walk(os.path.join(self.dir, "data")):
            if "pid" in files:
                try:
                    os.kill(int(read(os.path.join(root, "pid")).strip()), signal.SIGKILL)
                except (ValueError, OSError):
                    pass
        super().stop(keep)


def make_driver(profile_dir):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for f in CHROME_FLAGS:
        opts.add_argument(f)
    opts.add_argument("--user-data-dir=" + profile_dir)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)
