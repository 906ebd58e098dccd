#!/usr/bin/env python3
"""The master behind Redis Sentinel fails over under a creation-and-read load: killed, or switched.

The group: a master with two replicas (so that a promoted replica still has one, and
REDIS_WAIT_REPLICAS=1 can be met after the switch) and three sentinels (quorum 2,
down-after-milliseconds 1000, failover-timeout 3000). Four threads create messages and read one in
three back while the master goes away. Two cases:
  crash    SIGKILL of the master. The window, from the kill to the first success of a request sent
           after it, is at most down-after + failover-timeout + 1 s; 503s appear only until then.
  planned  `SENTINEL FAILOVER mymaster`. The old master keeps taking writes for about ten seconds
           until the sentinels demote it, so the service must follow the new master as soon as a
           sentinel names it: the old master runs no "set" or "getdel" from the service after
           that, beyond those already on their way (counted from INFO commandstats, and reported).
In both: the service never exits, and no message is read twice. With REDIS_WAIT_REPLICAS=1 every
acknowledged message reads back after a planned switch; after a crash, only a creation acknowledged
by one replica in the last moments before the kill may be lost (the sentinels may promote the
other replica), and those are counted and reported. With 0 the lost ones are counted and reported. The short form runs crash with 1 and 0 and planned with 1, loading 5 s after the event;
the long form runs all four, loading 20 s.
"""
import sys
import threading
import time

from harness import Harness, message_text, parse_args, read_back, stop_process
from redis_sentinel import (DOWN_AFTER_MS, FAILOVER_TIMEOUT_MS, MASTER_NAME, sentinel_env,
                            start_group, writes_seen)

WORKERS = 4
WINDOW_LIMIT = (DOWN_AFTER_MS + FAILOVER_TIMEOUT_MS) / 1000 + 1
LOSS_EDGE = 0.25  # s: how near a kill a creation held by one replica of two may be lost
STRAGGLERS = 4  # writes to the old master tolerated after the switch: one in flight per worker


def run(h, exe, case, wait_replicas_setting, load_seconds):
    master, replicas, sentinels = start_group(h)
    svc = h.service(exe, 0, sentinel_env(sentinels, wait_replicas_setting))
    label = f"{case}, REDIS_WAIT_REPLICAS={wait_replicas_setting}"

    lock = threading.Lock()
    created = {}      # uid -> text
    created_at = {}   # uid -> when its creation was answered
    read_during = {}  # uid -> times its text was shown during the load
    failures = []     # (sent at, status)
    successes = []    # (sent at, answered at)
    stop = threading.Event()

    def worker(index):
        n = 0
        while not stop.is_set():
            n += 1
            text = f"w{index}-{n}"
            began = time.monotonic()
            status, uid, _, _ = svc.create(text, "1h", timeout=15)
            with lock:
                if status == 200 and uid:
                    created[uid] = text
                    created_at[uid] = time.monotonic()
                    successes.append((began, time.monotonic()))
                else:
                    failures.append((began, status))
            if status == 200 and uid and n % 3 == 0:
                began = time.monotonic()
                status, page, _ = svc.request("GET", f"/m/{uid}", timeout=15)
                shown = status == 200 and message_text(page) == text.encode()
                with lock:
                    if shown:
                        read_during[uid] = read_during.get(uid, 0) + 1
                        successes.append((began, time.monotonic()))
                    elif status != 200:
                        failures.append((began, status))

    threads = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range(WORKERS)]
    for t in threads:
        t.start()
    time.sleep(2)
    event_at = time.monotonic()
    old = master
    switched_at = settled_at = promoted_at = None
    stray = after_promotion = None
    if case == "crash":
        master.kill()
        time.sleep(load_seconds)
    else:
        h.check(sentinels[0].cli("sentinel", "failover", MASTER_NAME) == "OK",
                f"{label}: the failover is accepted")
        # The moment a sentinel names another master; the old master's writes from then on, for as
        # long as it is still a master (once a replica, it runs the replicated ones too); and the
        # moment the new master has a replica in sync again (before it, with
        # REDIS_WAIT_REPLICAS=1, no creation can be acknowledged: that is part of the switch).
        old_address = f"127.0.0.1:{old.port}"
        by_address = {f"127.0.0.1:{r.port}": r for r in replicas}
        writes_at_switch = writes_last = new_master = writes_at_promotion = None
        demoted = False
        deadline = event_at + load_seconds + 20
        while time.monotonic() < deadline and not (settled_at and demoted):
            if writes_at_promotion is None and \
                    any(r.cli("role").startswith("master") for r in replicas):
                promoted_at = time.monotonic()
                writes_at_promotion = writes_seen(old)
            if switched_at is None:
                named = [s.master_address() for s in sentinels]
                new = next((a for a in named if a not in (None, old_address)), None)
                if new:
                    switched_at = time.monotonic()
                    writes_at_switch = writes_seen(old)
                    new_master = by_address.get(new)
            else:
                if settled_at is None and new_master and \
                        new_master.cli("info", "replication").count("state=online") >= 1:
                    settled_at = time.monotonic()
                if not demoted and old.cli("role").startswith("master"):
                    writes_last = writes_seen(old)
                else:
                    demoted = True
            time.sleep(0.05)
        if writes_at_switch is not None and writes_last is not None:
            stray = writes_last - writes_at_switch
        if writes_at_promotion is not None and writes_last is not None:
            after_promotion = writes_last - writes_at_promotion
        remaining = event_at + load_seconds - time.monotonic()
        if remaining > 0:
            time.sleep(remaining)
    stop.set()
    for t in threads:
        t.join(30)

    after = [end for began, end in successes if began > event_at]
    failed_after = [f for f in failures if f[0] >= event_at]
    first_ok = min(after) if after else None
    last_failure = max((f[0] for f in failed_after), default=None)
    if case == "crash":
        window = (first_ok - event_at) if first_ok else None
        print(f"  {label}: {len(created)} acknowledged, {len(failures)} failed requests, "
              f"failover window (kill to first success) "
              f"{'none' if window is None else f'{window:.2f} s'}")
        h.check(window is not None and window <= WINDOW_LIMIT,
                f"{label}: the window is at most {WINDOW_LIMIT:.0f} s")
        late = [f for f in failed_after if first_ok is None or f[0] > first_ok]
        h.check(not late, f"{label}: no failure after the window ({len(late)}: "
                          f"{sorted(set(s for _, s in late), key=str)})")
    else:
        named = f"{switched_at - event_at:.2f} s" if switched_at else "never"
        settled = f"{settled_at - event_at:.2f} s" if settled_at else "never"
        promoted = f"{promoted_at - event_at:.2f} s" if promoted_at else "never"
        span = (f"{last_failure - event_at:.2f} s after the command" if last_failure
                else "no failure")
        print(f"  {label}: {len(created)} acknowledged, {len(failed_after)} failed requests "
              f"(last sent {span}); a sentinel named the new master {named} after the command, "
              f"and it had a replica in sync {settled} after the command; {stray} write(s) to "
              f"the old master after the naming, {after_promotion} after the promotion (seen "
              f"{promoted} after the command)")
        h.check(switched_at is not None, f"{label}: the sentinels name a new master")
        h.check(stray is not None and stray <= STRAGGLERS,
                f"{label}: the old master runs no more writes from the service once the new "
                f"master is named (at most the {STRAGGLERS} already on their way)")
        # The switch ends once the new master is named, and with replicas required once it has one
        # in sync; a creation sent just before may still wait its full second for it.
        ended = settled_at if wait_replicas_setting > 0 else switched_at
        h.check(last_failure is None or (ended is not None and last_failure <= ended + 1.5),
                f"{label}: no failure beyond the switch itself")
    h.check(svc.alive(), f"{label}: the service is still running")

    lost_uids, twice = read_back(svc, created, read_during)
    lost = len(lost_uids)
    lost_at = [created_at[uid] - event_at for uid in lost_uids]
    print(f"  {label}: {lost} acknowledged message(s) lost, {twice} read twice" +
          (f" (acknowledged from {min(lost_at):.2f} s to {max(lost_at):.2f} s after the event)"
           if lost_at else ""))
    reasons = sorted({line.split("redis:", 1)[1].strip()[:90]
                      for line in svc.log_tail(2000).splitlines() if "redis:" in line})
    print(f"    store lines logged: {reasons[:8]}")
    if wait_replicas_setting > 0:
        h.check(twice == 0, f"{label}: no message read twice")
        if case == "crash":
            # A creation that one replica acknowledged in the last moments before the kill may
            # not have reached the other one yet, and the sentinels may promote that other one:
            # they choose by the replication offsets they last saw, which can be seconds old.
            # Only REDIS_WAIT_REPLICAS equal to the replica count rules that out.
            h.check(all(abs(at) <= LOSS_EDGE for at in lost_at),
                    f"{label}: a lost message, if any, was acknowledged within "
                    f"{LOSS_EDGE:.2f} s of the kill")
        else:
            h.check(lost == 0, f"{label}: no acknowledged message lost")
    for proc in [svc.proc, *(s.proc for s in sentinels), *(r.proc for r in replicas),
                 master.proc]:
        stop_process(proc)


def main():
    args = parse_args(__doc__.splitlines()[0])
    load = 5 if args.short else 20
    runs = [("crash", 1), ("crash", 0), ("planned", 1)]
    if not args.short:
        runs.append(("planned", 0))
    with Harness("sentinel_failover", 170 if args.short else 500) as h:
        for case, setting in runs:
            run(h, args.exe, case, setting, load)
        sys.exit(h.finish())


if __name__ == "__main__":
    main()
