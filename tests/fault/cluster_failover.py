#!/usr/bin/env python3
"""A master of the Redis Cluster is killed (SIGKILL) under a creation-and-read load.

The cluster: 3 masters and 3 replicas, cluster-node-timeout 1000, plus a seventh node that gives
the master to be killed a second replica (so that its promoted replica still has one, and
REDIS_WAIT_REPLICAS=1 can be met after the failover). Four threads create messages and read some
of them back while the master dies. Checked and reported, once with REDIS_WAIT_REPLICAS=1 and once
with 0:
  - the service never exits;
  - the failover window: from the kill to the first creation that succeeds on the dead master's
    slots; 503s appear only until then, or within a few seconds after it while the other nodes
    catch up (reported);
  - afterwards, every acknowledged message reads back exactly once; with 1, none is read twice and
    none is lost but in two windows that Redis leaves open, each checked: a read that failed while
    the master died may have taken its message with it (its "getdel" ran, its reply died with the
    master), and the service must have logged one "may have been taken and lost" line for each;
    and a creation that one replica of two acknowledged in the last moments before the kill may
    be lost when the cluster promotes the other one (it must have been acknowledged within
    LOSS_EDGE of the kill, on the dead master's slots). With 0, the messages lost are counted and
    reported.
The short form loads for 6 s after the kill, the long form for 20 s.
"""
import sys
import threading
import time

from harness import Harness, message_text, parse_args, read_back
from redis_cluster import key_slot, slots_of, start_cluster_losing_one

WORKERS = 4
SETTLE = 3.0  # seconds after the window during which the rest of the cluster catches up
LOSS_EDGE = 0.25  # s: how near the kill a creation held by one replica of two may be lost


def run(h, exe, wait_replicas_setting, load_seconds):
    nodes, victim = start_cluster_losing_one(h)
    victim_slots = slots_of(victim)
    seeds = ",".join(f"127.0.0.1:{n.port}" for n in nodes)
    svc = h.service(exe, 0, {"REDIS_CLUSTER_NODES": seeds,
                             "REDIS_WAIT_REPLICAS": str(wait_replicas_setting)})

    lock = threading.Lock()
    created = {}        # uid -> text
    created_at = {}     # uid -> when its creation was acknowledged
    read_during = {}    # uid -> times its text was shown during the load
    read_failed = set()  # uids whose read during the load got no page
    failures = []       # (time, on the victim's slots or None, status)
    successes = []      # (time, on the victim's slots)
    stop = threading.Event()

    def worker(index):
        conn = None
        n = 0
        while not stop.is_set():
            n += 1
            text = f"w{index}-{n}"
            began = time.monotonic()
            status, uid, _, _ = svc.create(text, "1h", timeout=15)
            now = time.monotonic()
            with lock:
                if status == 200 and uid:
                    created[uid] = text
                    created_at[uid] = now
                    successes.append((began, now, key_slot(uid) in victim_slots))
                else:
                    failures.append((began, None, status))
            if status == 200 and uid and n % 3 == 0:  # read one creation in three at once
                began = time.monotonic()
                status, page, _ = svc.request("GET", f"/m/{uid}", timeout=15)
                shown = status == 200 and message_text(page) == text.encode()
                with lock:
                    if shown:
                        read_during[uid] = read_during.get(uid, 0) + 1
                    elif status != 200:
                        read_failed.add(uid)
                        failures.append((began, key_slot(uid) in victim_slots, status))

    threads = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range(WORKERS)]
    for t in threads:
        t.start()
    time.sleep(2)
    killed_at = time.monotonic()
    victim.kill()
    time.sleep(load_seconds)
    stop.set()
    for t in threads:
        t.join(30)

    # The window ends with the first success of a request sent after the kill. The other nodes
    # learn of the promotion a little later, each at its own pace (gossip, then a new replica's
    # first sync for WAIT): a failure counts as late only when its request was sent more than
    # SETTLE after the window ended.
    after = [end for began, end, on_victim in successes if on_victim and began > killed_at]
    window_end = min(after) if after else None
    window = (window_end - killed_at) if window_end else None
    late = [f for f in failures if window_end is None or f[0] > window_end + SETTLE]
    settling = [f for f in failures if window_end is not None and
                window_end < f[0] <= window_end + SETTLE]
    last = max((f[0] for f in failures), default=killed_at) - killed_at
    label = f"REDIS_WAIT_REPLICAS={wait_replicas_setting}"
    print(f"  {label}: {len(created)} acknowledged, {len(failures)} failed requests, "
          f"failover window {window:.2f} s, {len(settling)} failure(s) while the other nodes "
          f"caught up, last failure sent {last:.2f} s after the kill"
          if window else f"  {label}: no success after the kill")
    if late or settling:
        reasons = sorted({line.split("redis:", 1)[1].strip()[:80]
                          for line in svc.log_tail(400).splitlines() if "redis:" in line})
        print(f"    store failures logged: {reasons[:6]}")
    h.check(svc.alive(), f"{label}: the service is still running")
    h.check(window is not None, f"{label}: creations on the dead master's slots succeed again")
    h.check(not late, f"{label}: no failure after the failover window ({len(late)}: "
                      f"{sorted(set(s for _, _, s in late))})")

    # Every acknowledged message, read back once more: shown now only if not read during the load.
    lost, twice = read_back(svc, created, read_during)
    in_window = [uid for uid in lost if uid in read_failed]
    logged = svc.log_text().count("(a message may have been taken and lost)")
    at_kill = [uid for uid in lost if uid not in read_failed]
    lost_at = [created_at[uid] - killed_at for uid in at_kill]
    print(f"  {label}: {len(lost)} acknowledged message(s) lost ({len(in_window)} by a read that "
          f"failed as the master died, {logged} such take(s) logged; {len(at_kill)} otherwise" +
          (f", acknowledged from {min(lost_at):.2f} s to {max(lost_at):.2f} s after the kill"
           if lost_at else "") + f"), {twice} read twice")
    if wait_replicas_setting > 0:
        h.check(all(abs(at) <= LOSS_EDGE for at in lost_at) and
                all(key_slot(uid) in victim_slots for uid in at_kill),
                f"{label}: a message lost but by a failed read, if any, was acknowledged within "
                f"{LOSS_EDGE:.2f} s of the kill, on the dead master's slots")
        h.check(len(in_window) <= logged, f"{label}: each message lost by a failed read was "
                                          f"logged ({len(in_window)} lost, {logged} logged)")
        h.check(twice == 0, f"{label}: no message read twice")
    return window, len(lost), twice


def main():
    args = parse_args(__doc__.splitlines()[0])
    load = 6 if args.short else 20
    with Harness("cluster_failover", 170 if args.short else 400) as h:
        for setting in (1, 0):
            run(h, args.exe, setting, load)
        sys.exit(h.finish())


if __name__ == "__main__":
    main()
