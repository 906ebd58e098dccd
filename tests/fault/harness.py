"""Shared start/stop code and small clients for the fault scenarios.

A Harness owns a temporary directory, the redis-server(s) and the service instance that one
scenario starts, each on a free loopback port; on leaving the `with` block it stops every process
it started, by PID, and removes the directory. A watchdog (SIGALRM) bounds the whole scenario in
time: when it fires, the scenario fails and everything is still stopped.

Checks are collected with `check(ok, what)`; `finish()` prints the verdict and gives the exit
status. Only the standard library is used.
"""
import argparse
import http.client
import os
import random
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_EXE = os.path.join(ROOT, "build", "sablenote")
NOT_FOUND_TEXT = "Message introuvable ou déjà consulté".encode()
FORM_TYPE = "application/x-www-form-urlencoded"


class Timeout(Exception):
    pass


def parse_args(description, extra=None):
    ap = argparse.ArgumentParser(description=description)
    ap.add_argument("--short", action="store_true", help="the quick form that CI runs")
    ap.add_argument("--exe", default=DEFAULT_EXE, help="the service executable")
    if extra:
        extra(ap)
    args = ap.parse_args()
    args.exe = os.path.abspath(args.exe)
    return args


LOWEST_PORT = 10000  # below: the well-known and registered ports that some host may use
START_TRIES = 3      # starts of a server whose port another process took meanwhile
_given_ports = set()


def _sockets():
    """(local port, state, inode) of every socket in /proc/net/tcp and /proc/net/tcp6."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)  # the header
                for line in f:
                    fields = line.split()
                    if len(fields) >= 10:
                        yield int(fields[1].rsplit(":", 1)[1], 16), fields[3], fields[9]
        except OSError:
            continue


def _bindable(family, port):
    try:
        s = socket.socket(family, socket.SOCK_STREAM)
    except OSError:
        return family == socket.AF_INET6  # a machine without IPv6: IPv4 alone counts
    with s:
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        try:
            s.bind(("::" if family == socket.AF_INET6 else "0.0.0.0", port))
            return True
        except OSError:
            return False


def free_port():
    """A port that no socket on this machine uses, drawn at random below the kernel's ephemeral
    range (so that no outgoing connection can be given it meanwhile): no socket in /proc/net/tcp
    or tcp6 has it as its local port, in any state and on any address, and it binds on 0.0.0.0
    and [::]. Never the same port twice in one scenario. Another process may still take it before
    the server binds it: the starts below try again on another port (PortTaken)."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    for _ in range(1000):
        port = random.randint(LOWEST_PORT, low - 1)
        if port in _given_ports or any(p == port for p, _, _ in _sockets()):
            continue
        if _bindable(socket.AF_INET, port) and _bindable(socket.AF_INET6, port):
            _given_ports.add(port)
            return port
    raise RuntimeError("no free port below the ephemeral range after 1000 draws")


def listens_on(pid, port):
    """Whether process `pid` has a listening TCP socket on `port`, on any address."""
    inodes = {f"socket:[{inode}]" for p, state, inode in _sockets() if p == port and state == "0A"}
    if not inodes:
        return False
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") in inodes:
                return True
        except OSError:
            continue
    return False


class PortTaken(RuntimeError):
    """A server ended at its start because another process had taken its port."""


def wait_port(port, limit=10.0, proc=None, log_path=None):
    """Until something listens on `port`; with `proc`, until that process itself does (not one
    that held the port before it). Raises PortTaken when `proc` ends and its log (`log_path`)
    says that its address was in use."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            log = ""
            if log_path is not None:
                try:
                    with open(log_path, errors="replace") as f:
                        log = f.read()
                except OSError:
                    pass
            kind = PortTaken if "address already in use" in log.lower() else RuntimeError
            raise kind(f"process {proc.pid} exited with {proc.returncode} before listening")
        if proc is not None:
            if listens_on(proc.pid, port):
                return
            time.sleep(0.05)
            continue
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on 127.0.0.1:{port} after {limit} s")


def start_on_free_ports(start, tries=START_TRIES):
    """Returns start(), which draws its ports with free_port(); calls it again (at most `tries`
    times in all) while it raises PortTaken."""
    for attempt in range(1, tries + 1):
        try:
            return start()
        except PortTaken:
            if attempt == tries:
                raise


def raise_nofile(wanted):
    """Raises RLIMIT_NOFILE to at least `wanted` (children started later inherit it)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= wanted:
        return soft
    if hard != resource.RLIM_INFINITY and hard < wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, wanted))  # root may raise hard
            return wanted
        except (ValueError, OSError):
            wanted = hard
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    return wanted


def stop_process(proc, sig=signal.SIGTERM, wait=5.0):
    """Stops one child by its PID: `sig`, then SIGKILL if it lingers. Reaps it."""
    if proc is None or proc.poll() is not None:
        return
    try:
        os.kill(proc.pid, sig)
        proc.wait(wait)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(wait)
    except ProcessLookupError:
        pass


class Redis:
    def __init__(self, harness, port, directory, extra_args):
        self.harness, self.port, self.dir, self.extra = harness, port, directory, extra_args
        self.proc = None

    def start(self):
        os.makedirs(self.dir, exist_ok=True)
        cmd = ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
               "--dir", self.dir, "--daemonize", "no", "--logfile", "redis.log"] + self.extra
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.harness.processes.append(self.proc)
        wait_port(self.port, proc=self.proc, log_path=os.path.join(self.dir, "redis.log"))
        # Ready means it answers PING, not only that the port is open (an AOF may be loading).
        deadline = time.monotonic() + 10
        while self.cli("ping") != "PONG":
            if time.monotonic() > deadline:
                raise RuntimeError("redis-server does not answer PING")
            time.sleep(0.05)
        return self

    def kill(self):
        """SIGKILL, as a crash would: nothing flushed beyond what was already written."""
        os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait(5)

    def cli(self, *args, timeout=10):
        out = subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", str(self.port)] + list(args),
                             capture_output=True, text=True, timeout=timeout)
        return out.stdout.strip()

    def dbsize(self):
        return int(self.cli("dbsize"))


class Service:
    def __init__(self, harness, proc, port, log_path, metrics_port=None):
        self.harness, self.proc, self.port, self.log_path = harness, proc, port, log_path
        self.metrics_port = metrics_port

    def alive(self):
        return self.proc.poll() is None

    def peak_memory(self):
        """The process's peak resident memory so far (VmHWM), in bytes; 0 when unknown."""
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        return 0

    def log_text(self):
        """The whole log so far ("" when it cannot be read)."""
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def log_tail(self, lines=20):
        return "".join(self.log_text().splitlines(keepends=True)[-lines:])

    def connection(self, timeout=10.0):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, timeout=10.0, conn=None):
        """One request. Returns (status, body bytes, seconds) or (None, error text, seconds)."""
        own = conn is None
        conn = conn or self.connection(timeout)
        start = time.monotonic()
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, data, time.monotonic() - start
        except (OSError, http.client.HTTPException) as e:
            conn.close()
            return None, f"{type(e).__name__}: {e}", time.monotonic() - start
        finally:
            if own:
                conn.close()

    def create(self, text, expiration="1h", timeout=10.0, conn=None):
        """POST /create. Returns (status, uid or None, seconds, raw body or error)."""
        if isinstance(text, str):
            text = text.encode()
        body = urllib.parse.urlencode({"textarea": text, "expiration": expiration})
        status, data, secs = self.request("POST", "/create", body=body,
                                          headers={"Content-Type": FORM_TYPE},
                                          timeout=timeout, conn=conn)
        uid = None
        if status == 200:
            m = re.search(rb'^\{"uid":"([0-9A-Za-z]+)"\}\n$', data)
            uid = m.group(1).decode() if m else None
        return status, uid, secs, data


def html_escape(data):
    """The creation's escaping of the stored text, on bytes."""
    for a, b in ((b"&", b"&amp;"), (b"'", b"&#39;"), (b"<", b"&lt;"), (b">", b"&gt;"),
                 (b'"', b"&#34;")):
        data = data.replace(a, b)
    return data


def message_text(page):
    """The bytes shown on a message page, or None when the page shows none."""
    start = page.find(b"<pre><code>")
    end = page.rfind(b"</code></pre>")
    if start < 0 or end < start:
        return None
    return page[start + len(b"<pre><code>"):end]


class Harness:
    def __init__(self, name, limit_seconds):
        self.name = name
        self.limit = limit_seconds
        self.processes = []
        self.failures = []
        self.work = tempfile.mkdtemp(prefix=f"sablenote-{name}-")
        self.services = []

    def __enter__(self):
        def expired(signum, frame):
            raise Timeout(f"{self.name} did not finish within {self.limit} s")
        def terminated(signum, frame):
            raise Timeout(f"{self.name} was sent signal {signum}")
        signal.signal(signal.SIGALRM, expired)
        signal.signal(signal.SIGTERM, terminated)  # an outer time limit still cleans up
        signal.alarm(int(self.limit))
        return self

    def __exit__(self, kind, value, tb):
        signal.alarm(0)
        if kind is not None and kind is not SystemExit:
            self.failures.append(f"aborted: {kind.__name__}: {value}")
            for service in self.services:
                tail = service.log_tail()
                if tail:
                    print(f"--- service log (last lines) ---\n{tail}", file=sys.stderr)
        for proc in reversed(self.processes):
            stop_process(proc)
        shutil.rmtree(self.work, ignore_errors=True)
        if kind is not None and kind is not SystemExit:
            sys.exit(self.finish())
        return False

    def redis(self, port=None, directory=None, extra_args=()):
        """A redis-server on `port`, or on a free port (another one should it be taken)."""
        def start():
            at = port or free_port()
            where = directory or os.path.join(self.work, f"redis-{at}")
            return Redis(self, at, where, list(extra_args)).start()
        return start() if port else start_on_free_ports(start)

    def service(self, exe, redis_port, env_extra=None, key=None, metrics=False):
        """Starts one instance in its own folder, on free ports (others should one be taken);
        `key`: the .encrypt-key text to put there; `metrics`: with a metrics listener too
        (Service.metrics_port)."""
        if not os.access(exe, os.X_OK):
            raise RuntimeError(f"no executable at {exe}: build the release first")

        def start():
            port = free_port()
            metrics_port = free_port() if metrics else None
            directory = os.path.join(self.work, f"service-{port}")
            os.makedirs(directory)
            if key is not None:
                with open(os.path.join(directory, ".encrypt-key"), "w") as f:
                    f.write(key)
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "APP_PORT": str(port),
                   "REDIS_HOST": "127.0.0.1", "REDIS_PORT": str(redis_port), "REDIS_DB": "0"}
            if metrics:
                env["METRICS_PORT"] = str(metrics_port)
            env.update(env_extra or {})
            log_path = os.path.join(directory, "service.log")
            with open(log_path, "wb") as log:
                proc = subprocess.Popen([exe], cwd=directory, env=env, stdout=log, stderr=log)
            self.processes.append(proc)
            for listening in [port] + ([metrics_port] if metrics else []):
                wait_port(listening, proc=proc, log_path=log_path)
            return Service(self, proc, port, log_path, metrics_port)

        service = start_on_free_ports(start)
        self.services.append(service)
        return service

    def check(self, ok, what):
        print(f"  {'ok  ' if ok else 'FAIL'} {what}")
        if not ok:
            self.failures.append(what)
        return ok

    def finish(self):
        if self.failures:
            print(f"{self.name}: FAILED ({len(self.failures)} check(s)): " +
                  "; ".join(self.failures))
            return 1
        print(f"{self.name}: passed")
        return 0


def read_back(svc, created, read_during):
    """Reads every acknowledged message (uid -> text in `created`) once more. A message read during
    the load (uid -> count in `read_during`) must be gone now, any other must show its text.
    Returns (the uids lost, the count of those read twice); a lost one that did not answer the
    not-found page is printed."""
    lost, twice = [], 0
    for uid, text in created.items():
        status, page, _ = svc.request("GET", f"/m/{uid}", timeout=15)
        shown = status == 200 and message_text(page) == text.encode()
        before = read_during.get(uid, 0)
        if shown and before:
            twice += 1
        elif not shown and not before:
            lost.append(uid)
            if status != 200 or NOT_FOUND_TEXT not in page:
                print(f"    read back {uid}: {status}")
    return lost, twice


def percentile(values, q):
    if not values:
        return float("nan")
    ordered = sorted(values)
    index = min(len(ordered) - 1, max(0, int(round(q * (len(ordered) - 1)))))
    return ordered[index]


def ms(seconds):
    return f"{seconds * 1000:.1f} ms"
