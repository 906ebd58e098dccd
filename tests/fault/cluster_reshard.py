#!/usr/bin/env python3
"""A range of slots moves from one master of the Redis Cluster to another under load.

The cluster: 3 masters and 3 replicas. The service runs against it with its metrics listener on.
Four threads create messages and read one in two back at once while the test moves the first
slots of one master to another, slot by slot, as a reshard does: CLUSTER SETSLOT IMPORTING on the
target, MIGRATING on the source, MIGRATE of the slot's keys, then SETSLOT NODE everywhere. While a
slot that holds a message created beforehand is migrating, that message's confirmation page is
asked for, so the service meets ASK for certain; after the move, its map is out of date and the
next command on a moved slot meets MOVED. Checked:
  - no request fails: a MOVED or an ASK is followed, never shown;
  - every message reads exactly once: shown once, then "not found";
  - sablenote_store_redirects_total counts both kinds;
  - the moved range is served by the target afterwards.
The short form moves 150 slots, the long form 1500.
"""
import concurrent.futures
import re
import sys
import threading
import time
import urllib.request

from harness import Harness, NOT_FOUND_TEXT, message_text, parse_args
from redis_cluster import Resp, key_slot, masters_of, slots_of, start_cluster

WORKERS = 4
PROBES = 3  # messages made beforehand in the moved range, read while their slot migrates


def redirects(metrics_port):
    with urllib.request.urlopen(f"http://127.0.0.1:{metrics_port}/metrics", timeout=10) as r:
        text = r.read().decode()
    found = dict(re.findall(r'^sablenote_store_redirects_total\{kind="(\w+)"\} (\S+)$', text, re.M))
    return {kind: int(float(found.get(kind, 0))) for kind in ("moved", "ask")}


def move_slot(slot, source, target, others, source_id, target_id, during=None):
    """Moves one slot as `redis-cli --cluster reshard` does; `during()` runs while it migrates."""
    target.command("cluster", "setslot", slot, "importing", source_id)
    source.command("cluster", "setslot", slot, "migrating", target_id)
    for _ in range(1000):  # bounded: a slot holds far fewer than 1000 batches here
        keys = source.command("cluster", "getkeysinslot", slot, 100)
        if not keys:
            break
        source.command("migrate", "127.0.0.1", target.port, "", 0, 5000, "keys", *keys)
    if during:
        during()
    for node in [target, source] + others:
        node.command("cluster", "setslot", slot, "node", target_id)


def main():
    args = parse_args(__doc__.splitlines()[0])
    count = 150 if args.short else 1500
    with Harness("cluster_reshard", 150 if args.short else 400) as h:
        nodes, _ = start_cluster(h)
        masters = masters_of(nodes)
        source, target = masters[0], masters[1]
        moving = sorted(slots_of(source))[:count]
        moving_set = set(moving)
        seeds = ",".join(f"127.0.0.1:{n.port}" for n in nodes)
        svc = h.service(args.exe, 0, {"REDIS_CLUSTER_NODES": seeds}, metrics=True)

        lock = threading.Lock()
        created = {}    # uid -> text
        shown = {}      # uid -> times its text was shown
        failures = []   # (what, status or error)

        def read(uid):
            status, page, _ = svc.request("GET", f"/m/{uid}", timeout=20)
            with lock:
                if status != 200:
                    failures.append(("read", status if status else page))
                elif message_text(page) == created[uid].encode():
                    shown[uid] = shown.get(uid, 0) + 1
                elif NOT_FOUND_TEXT not in page:
                    failures.append(("read", "a page that is neither the text nor not-found"))

        def create(text):
            status, uid, _, data = svc.create(text, "1h", timeout=20)
            with lock:
                if status == 200 and uid:
                    created[uid] = text
                    return uid
                failures.append(("create", status if status else data))
            return None

        # Messages in the moved range, made before the move and read while their slot migrates.
        probes = {}
        for n in range(20000):  # bounded: about 1 in 110 uids falls in 150 slots
            if len(probes) >= PROBES:
                break
            uid = create(f"probe-{n}")
            if uid and key_slot(uid) in moving_set:
                probes[key_slot(uid)] = uid
        h.check(len(probes) == PROBES, f"{len(probes)} messages made in the range to be moved")

        stop = threading.Event()

        def worker(index):
            n = 0
            while not stop.is_set():
                n += 1
                uid = create(f"w{index}-{n}")
                if uid and n % 2 == 0:
                    read(uid)

        threads = [threading.Thread(target=worker, args=(i,), daemon=True)
                   for i in range(WORKERS)]
        for t in threads:
            t.start()
        time.sleep(1)
        ids = {n.port: n.cli("cluster", "myid") for n in masters}
        conns = {n.port: Resp(n.port) for n in masters}
        src, dst = conns[source.port], conns[target.port]
        others = [c for p, c in conns.items() if p not in (source.port, target.port)]
        asked = []
        began = time.monotonic()
        for slot in moving:
            probe = probes.get(slot)
            during = None
            if probe:
                def during(uid=probe):
                    status, page, _ = svc.request("GET", f"/r/{uid}", timeout=20)
                    asked.append(status)
            move_slot(slot, src, dst, others, ids[source.port], ids[target.port], during)
        took = time.monotonic() - began
        time.sleep(1)
        stop.set()
        for t in threads:
            t.join(30)
        for c in conns.values():
            c.close()

        # Every message not yet read, read now; then every message once more: not found.
        unread = [uid for uid in created if uid not in shown]
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            list(pool.map(read, unread))
            list(pool.map(read, list(created)))
        counts = redirects(svc.metrics_port)
        in_range = sum(1 for uid in created if key_slot(uid) in moving_set)
        print(f"  moved {len(moving)} slots in {took:.1f} s under load; {len(created)} messages, "
              f"{in_range} in the moved range; redirects followed: {counts['moved']} MOVED, "
              f"{counts['ask']} ASK")
        h.check(svc.alive(), "the service is still running")
        h.check(not failures, f"no request failed ({len(failures)}: {failures[:5]})")
        h.check(all(s == 200 for s in asked) and len(asked) == len(probes),
                f"confirmation pages asked during a migration answered 200 ({asked})")
        once = sum(1 for uid in created if shown.get(uid) == 1)
        h.check(once == len(created), f"every message read exactly once ({once} of {len(created)})")
        h.check(counts["ask"] >= 1, "ASK met and counted")
        h.check(counts["moved"] >= 1, "MOVED met and counted")
        h.check(moving_set <= slots_of(target), "the moved range is served by the target")
        sys.exit(h.finish())


if __name__ == "__main__":
    main()
