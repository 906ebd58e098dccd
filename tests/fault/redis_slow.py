#!/usr/bin/env python3
"""Redis stalled by "DEBUG SLEEP 5" while many page requests wait on it.

A separate redis-cli makes Redis sleep 5 s, longer than the store's 3 s read deadline. Meanwhile
more requests than the store has turns (10 x processors commands in flight) arrive at once: a
creation, a message page and many confirmation pages. What the design gives, and is checked:
- the first requests to take a turn send their command and answer 503 when the 3 s read
  deadline passes;
- the others wait for a turn: those that get none within 4 s answer 503 at about 4 s; those that
  get a turn freed at 3 s send their command on a new connection and get Redis's reply when it
  wakes (200), unless the request's 5 s deadline (counted from the end of the request headers)
  comes first: they answer 503 then;
- the message page's "getdel", once written, is waited for until Redis answers: its reader gets
  its text, or 503 at the 5 s deadline and the message goes back to Redis when Redis wakes;
- so every request ends with 503 between 2.8 s and 5 s or 200 once Redis is awake; none hangs,
  none is closed without an answer, and the message is shown or still stored;
- once the sleep ends the service serves again by itself (200), with no restart (a burst of
  turn waits that time out must not cost the store its turns).
60 confirmation pages, not 40: with 40, the 20 extra requests all get the turns freed at 3 s,
before their 4 s wait ends, and the turn-wait answer would never show. Each outcome is printed
with its timing; a connection closed past the write deadline closes when the handler ends (when
Redis answers), not at exactly 5 s. Thresholds allow 0.7 s of scheduling noise on a shared
2-core machine.

Also reported (not failed): a creation that Redis ran after its sender had been answered 503
leaves a stored message nobody knows (it expires with its lifetime).

The short form runs one stall with 60 concurrent confirmation pages, the long form three, one
of them 5.8 s long so that Redis wakes only after the write deadline.
"""
import http.client
import os
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

from harness import FORM_TYPE, Harness, NOT_FOUND_TEXT, message_text, parse_args

SLEEP = 5
NOISE = 0.7


def timed_request(port, method, path, body, start_gate, results, key):
    """Connects, waits for `start_gate`, sends one request; records (outcome, seconds)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=12)
    headers = {"Content-Type": FORM_TYPE} if body else {}
    try:
        conn.connect()
        start_gate.wait(10)
        started = time.monotonic()
        conn.request(method, path, body=body, headers=headers)
        resp = conn.getresponse()
        resp.read()
        results[key] = (resp.status, time.monotonic() - started)
    except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError) as e:
        results[key] = ("closed", time.monotonic() - started)
    except socket.timeout:
        results[key] = ("hang", time.monotonic() - started)
    except (OSError, http.client.HTTPException) as e:
        results[key] = (f"error {type(e).__name__}", 0.0)
    finally:
        conn.close()


def stall_round(h, redis, svc, rnd, concurrent, turns, sleep, lead):
    status, uid_r, _, _ = svc.create("confirm me", "-1h")
    status2, uid_m, _, _ = svc.create("read me during the stall", "-1h")
    h.check(status == 200 and status2 == 200, f"round {rnd}: messages created before the stall")
    keys_before = redis.dbsize()

    sleeper = subprocess.Popen(["redis-cli", "-h", "127.0.0.1", "-p", str(redis.port),
                                "debug", "sleep", str(sleep)], stdout=subprocess.DEVNULL)
    h.processes.append(sleeper)
    stall_start = time.monotonic()
    time.sleep(lead)  # the sleep command is being served

    gate = threading.Event()
    results = {}
    creation = urllib.parse.urlencode({"textarea": "created during the stall",
                                       "expiration": "1h"})
    jobs = [("create", "POST", "/create", creation), ("message", "GET", f"/m/{uid_m}", None)]
    jobs += [(f"confirm{i}", "GET", f"/r/{uid_r}", None) for i in range(concurrent)]
    threads = [threading.Thread(target=timed_request, daemon=True,
                                args=(svc.port, m, p, b, gate, results, k)) for k, m, p, b in jobs]
    for t in threads:
        t.start()
    time.sleep(0.2)  # every connection is open
    sent_at = time.monotonic()
    gate.set()
    sleeper.wait(sleep + 10)
    awake_after = time.monotonic() - sent_at  # Redis answers again from here on
    for t in threads:
        t.join(15)

    # Outcomes by kind and time.
    groups = {}
    for key, (outcome, secs) in results.items():
        groups.setdefault(outcome, []).append(secs)
    for outcome, times in sorted(groups.items(), key=lambda kv: str(kv[0])):
        print(f"  round {rnd}: {len(times):3d} x {outcome} after {min(times):.2f}-"
              f"{max(times):.2f} s")
    print(f"  round {rnd}: Redis awake again {awake_after:.2f} s after the requests were sent "
          f"(stall began {sent_at - stall_start:.2f} s before them); "
          f"creation -> {results.get('create')}, message page -> {results.get('message')}")

    outcomes = list(results.values())
    h.check(awake_after >= sleep - lead - 1.0, f"round {rnd}: Redis really stalled")
    h.check(len(outcomes) == len(jobs), f"round {rnd}: every request ended")
    h.check(all(o in (200, 503) for o, _ in outcomes),
            f"round {rnd}: outcomes are 200 or 503 only, never a silent close")
    h.check(all(2.8 <= s <= 5.0 + NOISE for o, s in outcomes if o == 503),
            f"round {rnd}: each 503 came between 2.8 s and {5.0 + NOISE:.1f} s")
    read_deadline = sum(1 for o, s in outcomes if o == 503 and s < 3.0 + NOISE)
    turn_wait = sum(1 for o, s in outcomes if o == 503 and 4.0 - 0.2 <= s)
    print(f"  round {rnd}: 503 at the read deadline (~3 s): {read_deadline}; "
          f"503 at the turn wait (~4 s): {turn_wait}; turns: {turns}")
    h.check(read_deadline >= min(turns, len(jobs)) - 2,
            f"round {rnd}: the turn holders answered 503 at the 3 s read deadline")
    if len(jobs) > 2 * turns and awake_after > 4.0 + NOISE:
        h.check(turn_wait >= 1, f"round {rnd}: requests without a turn answered 503 at ~4 s")
    h.check(all(s <= 5.0 + NOISE for o, s in outcomes if o == 200),
            f"round {rnd}: no 200 later than the 5 s write deadline")
    h.check(all(s >= awake_after - 0.2 for o, s in outcomes if o == 200),
            f"round {rnd}: 200s only once Redis was awake")

    # Recovery, with no restart.
    recovered = []
    for _ in range(10):
        status, page, secs = svc.request("GET", f"/r/{uid_r}", timeout=8)
        recovered.append(status == 200 and NOT_FOUND_TEXT not in page)
        if not recovered[-1]:
            print(f"  round {rnd}: after the stall GET /r/<uid> gave {status} in {secs:.2f} s")
            break
        time.sleep(0.02)
    status, uid_new, secs, _ = svc.create("after the stall")
    h.check(all(recovered) and status == 200 and uid_new,
            f"round {rnd}: next requests succeed (200) with no restart")
    status, page, _ = svc.request("GET", f"/m/{uid_m}")
    shown_during = results.get("message", (None,))[0] == 200
    stored_after = message_text(page) is not None
    h.check(shown_during != stored_after,
            f"round {rnd}: the message read during the stall was shown then, or is still stored "
            f"(shown: {shown_during}, still stored: {stored_after})")
    orphans = redis.dbsize() - keys_before - 1  # minus the creation just above
    if results.get("create", (None,))[0] != 200 and orphans > 0:
        print(f"  round {rnd}: NOTE the creation answered {results['create'][0]} but "
              f"{orphans} message was stored when Redis woke")
    # Clean up the confirmation message so that key counts stay readable.
    svc.request("GET", f"/m/{uid_r}")
    svc.request("GET", f"/m/{uid_new}")


def main():
    args = parse_args(__doc__.splitlines()[0], lambda ap: ap.add_argument(
        "--concurrent", type=int, default=60, help="confirmation pages sent during a stall"))
    concurrent = args.concurrent
    # (stall length, how long it runs before the requests come). With 5 s, Redis wakes about
    # 4.5 s after the requests: the ones that got a turn at 3 s answer 200 just before the 5 s
    # deadline. With 5.8 s it wakes after that deadline: they answer 503 at the deadline.
    stalls = [(SLEEP, 0.3)] if args.short else [(SLEEP, 0.3), (5.8, 0.2), (SLEEP, 0.3)]
    turns = 10 * (os.cpu_count() or 1)

    with Harness("redis_slow", 60 if args.short else 120) as h:
        # Redis 7 refuses DEBUG unless enabled; "local" allows it from loopback only.
        redis = h.redis(extra_args=["--enable-debug-command", "local"])
        svc = h.service(args.exe, redis.port)
        pid = svc.proc.pid
        for rnd, (sleep, lead) in enumerate(stalls, 1):
            stall_round(h, redis, svc, rnd, concurrent, turns, sleep, lead)
        h.check(svc.alive() and svc.proc.pid == pid, "service process stayed up (same PID)")
        sys.exit(h.finish())


if __name__ == "__main__":
    main()
