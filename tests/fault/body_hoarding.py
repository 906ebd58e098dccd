#!/usr/bin/env python3
"""Connections that declare large bodies and send them a byte at a time, to hold the body budget.

26 hoarders each declare a 10 MiB body and send one byte every half second; when the service
cuts one, it connects again at once. Meanwhile ordinary creations of 100 KB are made one after
another. The budget is the default 256 MiB: 26 declared bodies would ask for more than all of it.
Expected: a body holds only what has come (one step ahead), so the hoarders hold little; a body
that falls behind the minimum rate is cut once its grace is over, and the cut is counted
as reason "body_timeout"; every ordinary creation succeeds; the service stays up.

Forms:
- long: 60 s of hoarding.
- short: 15 s.
"""
import re
import socket
import sys
import threading
import time
import urllib.request

from harness import Harness, parse_args

HOARDERS = 26
DECLARED = 10 * 1024 * 1024
TRICKLE_PAUSE = 0.5
ORDINARY_TEXT = 100_000


def hoard(port, stop):
    """Trickles one byte of a declared 10 MiB body every TRICKLE_PAUSE, reconnecting when cut."""
    head = (b"POST /create HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            b"Content-Type: application/x-www-form-urlencoded\r\n"
            b"Content-Length: " + str(DECLARED).encode() + b"\r\n\r\n")
    while not stop.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
        except OSError:
            time.sleep(TRICKLE_PAUSE)
            continue
        try:
            s.sendall(head)
            while not stop.wait(TRICKLE_PAUSE):
                s.sendall(b"a")
        except OSError:
            pass  # cut: connect again
        finally:
            s.close()


def cut_count(metrics_port, reason):
    with urllib.request.urlopen(f"http://127.0.0.1:{metrics_port}/metrics", timeout=10) as r:
        text = r.read().decode()
    m = re.search(r'^sablenote_http_connections_cut_total\{reason="' + reason + r'"\} (\S+)$',
                  text, re.M)
    return int(float(m.group(1))) if m else 0


def main():
    args = parse_args(__doc__.splitlines()[0])
    duration = 15 if args.short else 60

    with Harness("body_hoarding", duration + 60) as h:
        redis = h.redis()
        svc = h.service(args.exe, redis.port, metrics=True)
        stop = threading.Event()
        hoarders = [threading.Thread(target=hoard, args=(svc.port, stop), daemon=True)
                    for _ in range(HOARDERS)]
        for t in hoarders:
            t.start()
        time.sleep(1)  # every hoarder has declared its body

        statuses = []
        end = time.monotonic() + duration
        while time.monotonic() < end:
            status, uid, secs, _ = svc.create("x" * ORDINARY_TEXT)
            statuses.append(status)
            time.sleep(0.1)
        stop.set()
        for t in hoarders:
            t.join(10)

        ok = sum(s == 200 for s in statuses)
        timeouts = cut_count(svc.metrics_port, "body_timeout")
        print(f"  {HOARDERS} hoarders for {duration} s; body_timeout cuts counted: {timeouts}")
        print(f"  ordinary creations of {ORDINARY_TEXT} bytes: {ok} of {len(statuses)} succeeded")
        h.check(len(statuses) > 0 and ok == len(statuses), "every ordinary creation succeeds")
        h.check(timeouts >= HOARDERS, "the hoarders are cut, counted as body_timeout")
        h.check(svc.alive(), "service still up")
        sys.exit(h.finish())


if __name__ == "__main__":
    main()
