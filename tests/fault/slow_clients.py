#!/usr/bin/env python3
"""Slow clients that send a request a byte a second.

Header-slow clients send a request line and headers one byte a second and never finish; body-slow
clients send complete headers of a creation and then its body one byte a second. Expected: the
service cuts each of them about 5 s after it connected (the read deadline covers headers and
body), answers none of them and stores nothing; a fast client sees no slowdown meanwhile.

Thresholds, for a 2-core machine shared with other work:
- cut between 4.9 s (the deadline starts at accept, after the connect) and 5 s + 2 s (a slow
  client notices the cut at its next 1 s step at worst, plus scheduling noise).
- the fast client's latency, a new connection and a GET of the home page each time, is measured
  for the same number of requests before (baseline) and while the slow clients are connected:
  the median may grow to 2 x baseline + 5 ms, the 90th percentile to 3 x baseline + 20 ms.
  Slow clients cost the service one idle coroutine each; a real slowdown (a blocked I/O thread)
  shows as latencies near a second, far beyond these bounds, which absorb scheduling noise.
"""
import select
import socket
import sys
import threading
import time

from harness import Harness, ms, parse_args, percentile

HEADERS = (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow-client\r\n"
           b"Accept: text/html\r\nX-Padding: " + b"p" * 200 + b"\r\n\r\n")
BODY = b"textarea=slow+body+text&expiration=1h&pad=" + b"q" * 60
BODY_HEAD = (b"POST /create HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             b"Content-Type: application/x-www-form-urlencoded\r\n"
             b"Content-Length: " + str(len(BODY)).encode() + b"\r\n\r\n")
EARLIEST, LATEST = 4.9, 7.0


def slow_client(port, head, trickle, results, index):
    """Sends `head` at once, then `trickle` a byte a second, until the service cuts the
    connection or 15 s pass. Records (seconds until the cut or None, bytes received)."""
    received = b""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    start = time.monotonic()
    cut = None
    try:
        if head:
            s.sendall(head)
        for byte in trickle[:15]:
            try:
                s.send(bytes([byte]))
            except OSError:
                cut = time.monotonic() - start
                break
            readable, _, _ = select.select([s], [], [], 1.0)
            if readable:
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    cut = time.monotonic() - start
                    break
                received += data
    finally:
        s.close()
    results[index] = (cut, received)


def fast_latencies(svc, count, pause=0.02):
    values, errors = [], 0
    for _ in range(count):
        status, _, secs = svc.request("GET", "/", timeout=5)
        if status == 200:
            values.append(secs)
        else:
            errors += 1
        time.sleep(pause)
    return values, errors


def main():
    args = parse_args(__doc__.splitlines()[0])
    rounds, header_slow, body_slow = (1, 10, 2) if args.short else (3, 50, 10)
    samples = 120

    with Harness("slow_clients", 60 if args.short else 150) as h:
        redis = h.redis()
        svc = h.service(args.exe, redis.port)
        fast_latencies(svc, 20)  # warm-up
        for rnd in range(1, rounds + 1):
            keys_before = redis.dbsize()
            base, base_errors = fast_latencies(svc, samples)

            results = {}
            threads = []
            for i in range(header_slow):
                threads.append(threading.Thread(target=slow_client,
                                                args=(svc.port, b"", HEADERS, results, i)))
            for i in range(header_slow, header_slow + body_slow):
                threads.append(threading.Thread(target=slow_client,
                                                args=(svc.port, BODY_HEAD, BODY, results, i)))
            for t in threads:
                t.daemon = True
                t.start()
            time.sleep(0.3)
            during, during_errors = fast_latencies(svc, samples)
            for t in threads:
                t.join(20)

            cuts = [results.get(i, (None, b""))[0] for i in range(len(threads))]
            answered = sum(1 for i in range(len(threads)) if results.get(i, (0, b""))[1])
            known = [c for c in cuts if c is not None]
            print(f"  round {rnd}: {header_slow} header-slow + {body_slow} body-slow clients cut "
                  f"after min {min(known, default=0):.2f} s, max {max(known, default=0):.2f} s; "
                  f"{len(cuts) - len(known)} never cut; {answered} got bytes back")
            print(f"  round {rnd}: fast client median {ms(percentile(base, 0.5))} -> "
                  f"{ms(percentile(during, 0.5))}, p90 {ms(percentile(base, 0.9))} -> "
                  f"{ms(percentile(during, 0.9))}, max {ms(max(base))} -> {ms(max(during))}; "
                  f"errors {base_errors}/{during_errors}")
            h.check(len(known) == len(cuts) and all(EARLIEST <= c <= LATEST for c in known),
                    f"round {rnd}: every slow client cut between {EARLIEST} s and {LATEST} s")
            h.check(answered == 0, f"round {rnd}: no slow client got an answer")
            h.check(base_errors == 0 and during_errors == 0, f"round {rnd}: fast client errors 0")
            h.check(percentile(during, 0.5) <= 2 * percentile(base, 0.5) + 0.005,
                    f"round {rnd}: fast median within 2 x baseline + 5 ms")
            h.check(percentile(during, 0.9) <= 3 * percentile(base, 0.9) + 0.020,
                    f"round {rnd}: fast p90 within 3 x baseline + 20 ms")
            h.check(redis.dbsize() == keys_before, f"round {rnd}: nothing stored from cut bodies")
        h.check(svc.alive(), "service still up")
        sys.exit(h.finish())


if __name__ == "__main__":
    main()
