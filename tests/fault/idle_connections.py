#!/usr/bin/env python3
"""5,000 idle connections held open while a load runs.

wrk loads the home page and the creation endpoint; meanwhile this script opens 5,000 connections
that never send a byte and watches them with epoll. Expected: the load is served with no error
(no socket error, no non-2xx answer), and every idle connection is closed by the service (EOF or
reset, no bytes) about 5 s after it was opened (the read deadline also bounds idleness).

Thresholds, for a 2-core machine shared with other work:
- no idle connection may close before 4.9 s: the deadline starts at accept, which follows the
  connect; 0.1 s covers clock granularity between the two processes.
- every one must be closed within 5 s + 3 s: 5,000 expiring timers plus the load on 2 cores delay
  the closes; anything past that means connections are not bounded by the deadline.
- the service's descriptor count returns to its starting level (+20 for pooled Redis
  connections) once the idle connections are gone: no leak.
The long form runs three rounds of 5,000 under a longer load.
"""
import os
import re
import select
import socket
import subprocess
import sys
import time

from harness import Harness, ms, parse_args, percentile, raise_nofile

IDLE = 5000
EARLIEST = 4.9
SLACK = 3.0


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def parse_wrk(out):
    found = re.search(r"(\d+) requests in", out)
    requests = int(found.group(1)) if found else 0
    errors = 0
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    non2xx = int(m.group(1)) if m else 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        errors = sum(int(x) for x in m.groups())
    lat = re.search(r"Latency\s+(\S+)\s+(\S+)\s+(\S+)", out)
    return {"requests": requests, "socket_errors": errors, "non2xx": non2xx,
            "latency": lat.group(1) + " avg, " + lat.group(3) + " max" if lat else "?"}


def open_idle(port, count):
    """Opens `count` connections; returns [(socket, connected_at)] and the number that failed."""
    opened, failed = [], 0
    for _ in range(count):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            opened.append((s, time.monotonic()))
            s.setblocking(False)
        except OSError:
            failed += 1
    return opened, failed


def watch_closes(opened, limit):
    """Waits until every socket reads EOF/reset or `limit` s past the last connect. Returns
    (ages at close, number still open, number that received bytes)."""
    ep = select.epoll()
    by_fd = {}
    for s, at in opened:
        ep.register(s.fileno(), select.EPOLLIN | select.EPOLLRDHUP)
        by_fd[s.fileno()] = (s, at)
    ages, got_data = [], 0
    deadline = max(at for _, at in opened) + limit
    while by_fd and time.monotonic() < deadline:
        for fd, _ in ep.poll(0.2):
            s, at = by_fd.pop(fd)
            now = time.monotonic()
            ep.unregister(fd)
            try:
                data = s.recv(1)
                if data:
                    got_data += 1
            except (ConnectionResetError, BlockingIOError):
                pass
            ages.append(now - at)
            s.close()
    still_open = len(by_fd)
    for s, _ in by_fd.values():
        s.close()
    ep.close()
    return ages, still_open, got_data


def main():
    args = parse_args(__doc__.splitlines()[0])
    rounds = 1 if args.short else 3
    load_seconds = 6 + 9 * rounds
    limit = 60 if args.short else 150
    raise_nofile(IDLE + 4096)  # before the service starts: it inherits the limit

    with Harness("idle_connections", limit) as h:
        redis = h.redis()
        svc = h.service(args.exe, redis.port)
        h.check(svc.request("GET", "/")[0] == 200, "home page answers before the load")
        baseline_fds = fd_count(svc.proc.pid)

        lua = os.path.join(h.work, "create.lua")
        with open(lua, "w") as f:
            f.write('wrk.method = "POST"\nwrk.path = "/create"\n'
                    'wrk.body = "textarea=idle+load+%3C%26%3E&expiration=1h"\n'
                    'wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"\n')
        base = f"http://127.0.0.1:{svc.port}"
        common = ["wrk", "-t1", f"-d{load_seconds}s", "--timeout", "5s"]
        home = subprocess.Popen(common + ["-c24", base + "/"], stdout=subprocess.PIPE, text=True)
        create = subprocess.Popen(common + ["-c8", "-s", lua, base + "/create"],
                                  stdout=subprocess.PIPE, text=True)
        h.processes += [home, create]
        time.sleep(1.0)  # the load is under way before the idle connections come

        for rnd in range(rounds):
            opened, failed = open_idle(svc.port, IDLE)
            took = opened[-1][1] - opened[0][1] if opened else 0
            print(f"  round {rnd + 1}: {len(opened)} idle connections opened in {took:.2f} s, "
                  f"{failed} failed; service holds {fd_count(svc.proc.pid)} descriptors")
            h.check(failed == 0, f"round {rnd + 1}: all {IDLE} idle connections accepted")
            ages, still_open, got_data = watch_closes(opened, 5 + SLACK + 2)
            print(f"  round {rnd + 1}: closed after min {min(ages, default=0):.2f} s, "
                  f"median {percentile(ages, 0.5):.2f} s, p99 {percentile(ages, 0.99):.2f} s, "
                  f"max {max(ages, default=0):.2f} s; still open {still_open}; "
                  f"sent bytes {got_data}")
            h.check(still_open == 0 and len(ages) == len(opened),
                    f"round {rnd + 1}: every idle connection was closed by the service")
            h.check(min(ages, default=0) >= EARLIEST,
                    f"round {rnd + 1}: none closed before {EARLIEST} s")
            h.check(max(ages, default=99) <= 5 + SLACK,
                    f"round {rnd + 1}: all closed within {5 + SLACK:.0f} s")
            h.check(got_data == 0, f"round {rnd + 1}: idle connections received no bytes")

        outs = {}
        for name, proc in (("home page", home), ("creation", create)):
            out, _ = proc.communicate(timeout=load_seconds + 30)
            outs[name] = parse_wrk(out)
        for name, r in outs.items():
            print(f"  load {name}: {r['requests']} requests, {r['socket_errors']} socket errors, "
                  f"{r['non2xx']} non-2xx, latency {r['latency']}")
            h.check(r["requests"] > 50, f"load {name}: requests were served")
            h.check(r["socket_errors"] == 0 and r["non2xx"] == 0, f"load {name}: no errors")

        time.sleep(0.5)
        after = fd_count(svc.proc.pid)
        print(f"  service descriptors: {baseline_fds} before, {after} after")
        h.check(after <= baseline_fds + 20, "descriptors back to their starting level")
        h.check(svc.alive() and svc.request("GET", "/")[0] == 200, "service up and serving")
        sys.exit(h.finish())


if __name__ == "__main__":
    main()
