#!/usr/bin/env python3
"""The service starts while no seed of its Redis Cluster is up, and recovers when the cluster is.

REDIS_CLUSTER_NODES names six free loopback ports where nothing listens yet. Checked:
  - the service starts and listens all the same;
  - a creation and a message page answer 503 with the service's unavailable text, and a
    readiness probe says not ready;
  - once the six nodes start and form a cluster, a creation succeeds within a bounded wait, with
    no restart of the service, and the message reads back once;
  - the log names a node's address, never a message's key.
Both forms are the same (about 15 s).
"""
import re
import sys
import time

from harness import Harness, NOT_FOUND_TEXT, free_port, message_text, parse_args
from redis_cluster import cluster_node, create_cluster

UNAVAILABLE_TEXT = "Service momentanément indisponible".encode()
RECOVERY_LIMIT = 30.0  # seconds from "cluster ok" to the first creation accepted


def main():
    args = parse_args(__doc__.splitlines()[0])
    with Harness("cluster_down_at_start", 120) as h:
        ports = [free_port() for _ in range(6)]
        seeds = ",".join(f"127.0.0.1:{p}" for p in ports)
        svc = h.service(args.exe, 0, {"REDIS_CLUSTER_NODES": seeds})
        h.check(svc.alive(), "the service starts with every seed down")

        status, uid, _, body = svc.create("too early")
        h.check(status == 503 and UNAVAILABLE_TEXT in body,
                f"a creation answers 503 with the unavailable text ({status})")
        status, page, _ = svc.request("GET", "/m/" + "A" * 22)
        h.check(status == 503 and UNAVAILABLE_TEXT in page,
                f"a message page answers 503 with the unavailable text ({status})")
        status, _, _ = svc.request("GET", "/readyz")
        h.check(status == 503, f"the readiness probe says not ready ({status})")

        nodes = [cluster_node(h, port=p) for p in ports]
        create_cluster(nodes)
        ok_at = time.monotonic()
        uid = None
        while uid is None and time.monotonic() - ok_at < RECOVERY_LIMIT:
            status, uid, _, _ = svc.create("after the cluster came up")
            if uid is None:
                time.sleep(0.2)
        took = time.monotonic() - ok_at
        print(f"  first creation accepted {took:.2f} s after the cluster was ok")
        h.check(uid is not None, f"a creation succeeds within {RECOVERY_LIMIT:.0f} s of the "
                                 f"cluster being ok")
        if uid:
            status, page, _ = svc.request("GET", f"/m/{uid}")
            h.check(status == 200 and message_text(page) == b"after the cluster came up",
                    "the message reads back")
            status, page, _ = svc.request("GET", f"/m/{uid}")
            h.check(status == 200 and NOT_FOUND_TEXT in page, "and only once")
        status, _, _ = svc.request("GET", "/readyz")
        h.check(status == 200, f"the readiness probe says ready ({status})")
        h.check(svc.alive(), "the service never exited")
        log = svc.log_tail(200)
        h.check(re.search(r"127\.0\.0\.1:\d+", log) is not None and "A" * 22 not in log and
                (uid is None or uid not in log), "the log names nodes, never a message key")
        sys.exit(h.finish())


if __name__ == "__main__":
    main()
