#!/usr/bin/env python3
"""A master of the Redis Cluster goes away while confirmation pages and creations run: every
request is answered within its 5 s deadline + 1 s.

The cluster: 3 masters and 3 replicas (cluster-node-timeout 1000), plus a seventh node that gives
the master that goes away a second replica. Before the event, messages are created on every
master's slots; then four threads create messages and ask for confirmation pages of those (which
read nothing and leave them stored) while the master goes away. Two cases:
  killed  SIGKILL: its port refuses at once, until the cluster promotes its replica.
  frozen  SIGSTOP: it hangs with its connections open (the kernel still takes new ones), as a
          stalled host does, until the cluster promotes its replica; then it stays frozen.
Checked in both: every request gets an answer (200 or 503; never a closed connection), each within
6 s of being sent; the service never exits; the creations and confirmation pages on the lost
master's slots succeed again (reported: how long after the event). Reported: the slowest answer of
each kind and the count of 503s. The short form loads for 10 s after the event, the long form for
25 s.
"""
import os
import random
import signal
import sys
import threading
import time

from harness import Harness, parse_args
from redis_cluster import key_slot, slots_of, start_cluster_losing_one

WORKERS = 4
DEADLINE = 5.0   # s: the service's request deadline
ANSWER_LIMIT = DEADLINE + 1.0
RECOVERY_LIMIT = 15.0  # s after the event: the lost master's slots are served again
STORED = 60      # messages created before the event, read by the confirmation pages


def run(h, exe, case, load_seconds):
    nodes, victim = start_cluster_losing_one(h)
    victim_slots = slots_of(victim)
    seeds = ",".join(f"127.0.0.1:{n.port}" for n in nodes)
    svc = h.service(exe, 0, {"REDIS_CLUSTER_NODES": seeds})

    stored = []
    for i in range(STORED):
        status, uid, _, _ = svc.create(f"stored {i}", "1h", timeout=15)
        if status == 200 and uid:
            stored.append(uid)
    h.check(len(stored) == STORED and any(key_slot(u) in victim_slots for u in stored),
            f"{case}: {len(stored)} messages stored before the event, some on its slots")

    lock = threading.Lock()
    answers = []  # (kind, sent at, seconds, status, on the victim's slots or None)
    stop = threading.Event()

    def worker(index):
        rng = random.Random(index)
        n = 0
        while not stop.is_set():  # bounded: each request ends within its client timeout
            n += 1
            if n % 2:
                sent = time.monotonic()
                status, uid, secs, _ = svc.create(f"w{index}-{n}", "1h", timeout=15)
                on_victim = key_slot(uid) in victim_slots if uid else None
                with lock:
                    answers.append(("creation", sent, secs, status, on_victim))
            else:
                uid = rng.choice(stored)
                sent = time.monotonic()
                status, _, secs = svc.request("GET", f"/r/{uid}", timeout=15)
                with lock:
                    answers.append(("confirmation", sent, secs, status,
                                    key_slot(uid) in victim_slots))

    threads = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range(WORKERS)]
    for t in threads:
        t.start()
    time.sleep(2)
    event_at = time.monotonic()
    if case == "killed":
        victim.kill()
    else:
        os.kill(victim.proc.pid, signal.SIGSTOP)
    time.sleep(load_seconds)
    stop.set()
    for t in threads:
        t.join(30)
    if case == "frozen":
        victim.kill()  # SIGKILL ends a stopped process too

    after = [a for a in answers if a[1] >= event_at]
    silent = [a for a in after if a[3] is None]
    odd = [a for a in after if a[3] not in (None, 200, 503)]
    late = [a for a in after if a[2] > ANSWER_LIMIT]
    for kind in ("creation", "confirmation"):
        mine = [a for a in after if a[0] == kind]
        slowest = max((a[2] for a in mine), default=0.0)
        unavailable = sum(1 for a in mine if a[3] == 503)
        # When the lost master's slots were first served again: the first success on them of a
        # request sent after the event, at its answer.
        back_on_victim = [a[1] + a[2] - event_at for a in mine
                          if a[3] == 200 and a[4] and a[1] > event_at]
        recovered = min(back_on_victim, default=None)
        print(f"  {case}: {len(mine)} {kind}s after the event, {unavailable} answered 503, "
              f"slowest answer {slowest:.2f} s (limit {ANSWER_LIMIT:.0f} s), lost master's slots "
              f"served again {recovered:.2f} s after the event" if recovered is not None else
              f"  {case}: {len(mine)} {kind}s after the event, {unavailable} answered 503, "
              f"slowest answer {slowest:.2f} s, the lost master's slots not served again")
        h.check(recovered is not None and recovered <= RECOVERY_LIMIT,
                f"{case}: {kind}s on the lost master's slots succeed again within "
                f"{RECOVERY_LIMIT:.0f} s")
    h.check(not silent, f"{case}: every request answered ({len(silent)} closed without one)")
    h.check(not odd, f"{case}: every answer 200 or 503 ({sorted(set(a[3] for a in odd))})")
    h.check(not late, f"{case}: every answer within {ANSWER_LIMIT:.0f} s of its request "
                      f"({len(late)} later, slowest {max((a[2] for a in late), default=0):.2f} s)")
    h.check(svc.alive(), f"{case}: the service is still running")
    if late or silent:
        print(svc.log_tail(30))


def main():
    args = parse_args(__doc__.splitlines()[0])
    load = 10 if args.short else 25
    with Harness("cluster_deadlines", 150 if args.short else 400) as h:
        for case in ("killed", "frozen"):
            run(h, args.exe, case, load)
        sys.exit(h.finish())


if __name__ == "__main__":
    main()
