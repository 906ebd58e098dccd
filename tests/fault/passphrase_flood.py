#!/usr/bin/env python3
"""A flood of wrong answers to protected messages, while other readers use the pages.

Many clients post wrong passphrases without a pause; each answer asks for an Argon2id derivation
(64 MiB, 3 passes). Expected: the derivations running at once never exceed the processors (the
gauge sablenote_passphrase_derivations, sampled from /metrics all along); every flooding answer
is 403, or 503 with Retry-After when no derivation turn or no room in the body budget comes in
time; the peak resident memory stays below MAX_BODY_MEMORY + 64 MiB; the other pages (the about
page, a confirmation page, a creation) keep answering, and their p99 is printed beside the same
pages' p99 measured just before the flood, in the same run.

Forms: long: 32 flooding clients for 20 s; short (CI): 12 clients for 6 s.
"""
import http.client
import os
import re
import sys
import threading
import time
import urllib.parse

from harness import FORM_TYPE, Harness, ms, parse_args, percentile

MARGIN = 64 << 20
BUDGET = 256 << 20


def create_protected(svc, passphrase):
    body = urllib.parse.urlencode({"textarea": "flooded", "expiration": "1h",
                                   "passphrase": passphrase})
    status, data, _ = svc.request("POST", "/create", body=body,
                                  headers={"Content-Type": FORM_TYPE})
    m = re.search(rb'"uid":"([0-9A-Za-z]+)"', data or b"")
    return m.group(1).decode() if status == 200 and m else None


def other_pages(svc, uid, seconds_list, failures, stop_at):
    """The pages a reader without a passphrase uses, in turn, until `stop_at`."""
    paths = [("GET", "/about", None), ("GET", f"/r/{uid}", None)]
    while time.monotonic() < stop_at:
        for method, path, body in paths:
            status, _, secs = svc.request(method, path, body=body, timeout=15)
            seconds_list.append(secs)
            if status != 200:
                failures.append(f"{path}: {status}")
        status, new_uid, secs, _ = svc.create("a plain message during the flood")
        seconds_list.append(secs)
        if status != 200:
            failures.append(f"/create: {status}")


def flood(svc, uid, answers, stop_at):
    while time.monotonic() < stop_at:
        status, data, _ = svc.request("POST", f"/m/{uid}", body="passphrase=not+it",
                                      headers={"Content-Type": FORM_TYPE}, timeout=30)
        answers.append(status)


def sample(metrics_port, peaks, stop_at):
    while time.monotonic() < stop_at:
        try:
            conn = http.client.HTTPConnection("127.0.0.1", metrics_port, timeout=5)
            conn.request("GET", "/metrics")
            text = conn.getresponse().read().decode()
            conn.close()
            m = re.search(r"^sablenote_passphrase_derivations(?:\{\})? ([0-9.e+-]+)$", text, re.M)
            if m:
                peaks.append(float(m.group(1)))
        except OSError:
            pass
        time.sleep(0.02)


def main():
    args = parse_args(__doc__)
    clients, seconds = (12, 6) if args.short else (32, 20)
    processors = os.cpu_count() or 1
    with Harness("passphrase_flood", 120 + seconds * 3) as h:
        redis = h.redis()
        svc = h.service(args.exe, redis.port, {"PASSPHRASES": "optional",
                                                "PASSPHRASE_ATTEMPTS": "100",
                                                "MAX_BODY_MEMORY": str(BUDGET)}, metrics=True)
        metrics_port = svc.metrics_port
        targets = [create_protected(svc, f"right {i}") for i in range(clients)]
        plain_status, plain_uid, _, _ = svc.create("a plain message")
        h.check(all(targets) and plain_status == 200, "the messages are created")

        # The reference: the same pages, the same client, just before the flood.
        before, before_failures = [], []
        other_pages(svc, plain_uid, before, before_failures, time.monotonic() + seconds / 2)

        stop_at = time.monotonic() + seconds
        answers = [[] for _ in range(clients)]
        during, failures, gauge = [], [], []
        threads = [threading.Thread(target=flood, args=(svc, targets[i], answers[i], stop_at),
                                    daemon=True) for i in range(clients)]
        threads.append(threading.Thread(target=sample, args=(metrics_port, gauge, stop_at),
                                        daemon=True))
        threads.append(threading.Thread(target=other_pages,
                                        args=(svc, plain_uid, during, failures, stop_at),
                                        daemon=True))
        for t in threads:
            t.start()
        for t in threads:
            t.join(seconds + 60)
        peak = svc.peak_memory()

        flat = [a for per in answers for a in per]
        counts = {s: flat.count(s) for s in set(flat)}
        print(f"  {clients} clients, {seconds} s: answers {counts}")
        print(f"  derivations at once: at most {max(gauge, default=0):.0f} "
              f"({len(gauge)} samples), processors {processors}")
        print(f"  other pages p99: {ms(percentile(during, 0.99))} during the flood "
              f"({len(during)} requests), {ms(percentile(before, 0.99))} before "
              f"({len(before)} requests); p50 {ms(percentile(during, 0.5))} / "
              f"{ms(percentile(before, 0.5))}")
        print(f"  peak resident memory: {peak >> 20} MiB (budget {BUDGET >> 20} MiB)")

        h.check(len(gauge) > 0 and max(gauge) <= processors,
                "derivations at once never exceed the processors")
        h.check(counts.get(403, 0) > 0, "wrong answers get 403")
        h.check(set(counts) <= {403, 503}, "every flooding answer is 403 or 503")
        h.check(not failures and not before_failures,
                f"the other pages keep answering ({failures[:3]})")
        h.check(peak < BUDGET + MARGIN, "peak resident memory below the budget + 64 MiB")
        h.check(svc.alive(), "service still up")
    return h.finish()


if __name__ == "__main__":
    sys.exit(main())
