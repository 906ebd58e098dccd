#!/usr/bin/env python3
"""Every sentinel is down, then back: 503 while none answers, then it recovers by itself.

The group: a master, one replica and three sentinels. Checked:
  - the service starts while every sentinel is stopped (the first entry of REDIS_SENTINELS is a
    port where nothing ever listens); a creation and a message page answer 503 with the
    service's unavailable text; /readyz is not ready and says that no sentinel answered for
    master "mymaster", and so does the log;
  - once the sentinels are started again, a creation succeeds within a bounded wait, with no
    restart of the service, and the message reads back once;
  - while the sentinels are stopped again, with the master already known and running the whole
    time, a creation answers 503 and /readyz is not ready, with the same text; once they start
    again, creations succeed within a bounded wait;
  - the service (one lane per core) holds exactly one subscription on each sentinel, counted in
    the sentinel's CLIENT LIST;
  - every sentinel frozen with SIGSTOP (its connections stay open, so only the subscriptions'
    pings can tell): within FREEZE_LIMIT creations answer 503 and /readyz is not ready; once
    they resume (SIGCONT), a creation succeeds within THAW_LIMIT, with no restart;
  - no password or message key reaches the log.
Both forms are the same (about 35 s).
"""
import os
import signal
import sys
import time

from harness import Harness, NOT_FOUND_TEXT, free_port, message_text, parse_args
from redis_sentinel import MASTER_NAME, start_group

UNAVAILABLE_TEXT = "Service momentanément indisponible".encode()
RECOVERY_LIMIT = 10.0  # seconds from the sentinels' start to the first creation accepted
FREEZE_LIMIT = 10.0  # seconds from the freeze to a creation refused and /readyz not ready
THAW_LIMIT = 5.0  # seconds from the thaw to the first creation accepted
SENTINEL_PASSWORD = "sentinel-watchword"


def first_creation(svc, text, again, limit=RECOVERY_LIMIT, since="started"):
    """The uid of the first creation accepted within `limit` of now, or None."""
    started = time.monotonic()
    uid = None
    while uid is None and time.monotonic() - started < limit:
        _, uid, _, _ = svc.create(text)
        if uid is None:
            time.sleep(0.2)
    print(f"  first creation accepted {time.monotonic() - started:.2f} s after the "
          f"sentinels {since}{again}")
    return uid


def subscriptions(sentinel):
    """The clients of `sentinel` in subscribe mode (flag P in CLIENT LIST)."""
    listed = sentinel.cli("-a", SENTINEL_PASSWORD, "--no-auth-warning", "client", "list")
    count = 0
    for line in listed.splitlines():
        fields = dict(field.split("=", 1) for field in line.split() if "=" in field)
        count += "P" in fields.get("flags", "")
    return count


def counted_subscriptions(sentinels):
    """Each sentinel's subscriptions, once each has one (waited for, bounded) and a little more."""
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and \
            not all(subscriptions(s) >= 1 for s in sentinels):
        time.sleep(0.1)
    time.sleep(1.5)  # a second subscription from another lane would be in place by now
    return [subscriptions(s) for s in sentinels]


def freeze_and_thaw(h, svc, sentinels):
    """Every sentinel stopped with SIGSTOP, then continued; checks the service's answers."""
    for s in sentinels:
        os.kill(s.proc.pid, signal.SIGSTOP)
    frozen = time.monotonic()
    refused = unready = None
    try:
        while time.monotonic() - frozen < FREEZE_LIMIT and (refused is None or unready is None):
            if refused is None:
                status, _, _, body = svc.create("while the sentinels are frozen")
                if status == 503 and UNAVAILABLE_TEXT in body:
                    refused = time.monotonic() - frozen
            else:
                status, _, _ = svc.request("GET", "/readyz")
                if status == 503:
                    unready = time.monotonic() - frozen
            time.sleep(0.2)
    finally:
        for s in sentinels:
            os.kill(s.proc.pid, signal.SIGCONT)
    print(f"  frozen sentinels: first creation refused after "
          f"{'-' if refused is None else f'{refused:.2f} s'}, /readyz not ready after "
          f"{'-' if unready is None else f'{unready:.2f} s'}")
    h.check(refused is not None and refused < FREEZE_LIMIT,
            f"with every sentinel frozen, a creation answers 503 within {FREEZE_LIMIT:.0f} s")
    h.check(unready is not None and unready < FREEZE_LIMIT,
            f"with every sentinel frozen, /readyz is not ready within {FREEZE_LIMIT:.0f} s")
    uid = first_creation(svc, "after the sentinels resumed", "", THAW_LIMIT, "resumed")
    h.check(uid is not None, f"once they resume, a creation succeeds within {THAW_LIMIT:.0f} s")

def main():
    args = parse_args(__doc__.splitlines()[0])
    with Harness("sentinels_down", 120) as h:
        master, _, sentinels = start_group(h, replicas=1)
        for s in sentinels:
            s.stop()
        addresses = [f"127.0.0.1:{free_port()}"] + [f"127.0.0.1:{s.port}" for s in sentinels]
        svc = h.service(args.exe, 0, {"REDIS_SENTINELS": ",".join(addresses),
                                      "REDIS_SENTINEL_PWD": SENTINEL_PASSWORD})
        h.check(svc.alive(), "the service starts with every sentinel down")

        status, uid, _, body = svc.create("too early")
        h.check(status == 503 and UNAVAILABLE_TEXT in body,
                f"a creation answers 503 with the unavailable text ({status})")
        status, page, _ = svc.request("GET", "/m/" + "A" * 22)
        h.check(status == 503 and UNAVAILABLE_TEXT in page,
                f"a message page answers 503 with the unavailable text ({status})")
        expected = f'no sentinel answered for master "{MASTER_NAME}"'
        status, ready, _ = svc.request("GET", "/readyz")
        h.check(status == 503 and expected.encode() in ready,
                f"/readyz is not ready and says why ({status}: {ready[:120]!r})")
        h.check(expected in svc.log_tail(50), "the log says that no sentinel answered")

        # The sentinels only accept clients that give the password from now on (the "user default"
        # line that a sentinel writes into its config would take precedence over "requirepass").
        for s in sentinels:
            with open(s.config) as f:
                lines = [line for line in f if not line.startswith("user default")]
            with open(s.config, "w") as f:
                f.writelines(lines + [f"requirepass {SENTINEL_PASSWORD}\n"])
            s.start()
        uid = first_creation(svc, "after the sentinels came back", "")
        h.check(uid is not None, f"a creation succeeds within {RECOVERY_LIMIT:.0f} s")
        if uid:
            h.check(master.cli("exists", uid) == "1", "the message is on the master")
            status, page, _ = svc.request("GET", f"/m/{uid}")
            h.check(status == 200 and message_text(page) == b"after the sentinels came back",
                    "the message reads back")
            status, page, _ = svc.request("GET", f"/m/{uid}")
            h.check(status == 200 and NOT_FOUND_TEXT in page, "and only once")
        # Each lane's probe keeps its last answer for a second.
        for _ in range(30):
            status, _, _ = svc.request("GET", "/readyz")
            if status == 200:
                break
            time.sleep(0.1)
        h.check(status == 200, f"/readyz says ready ({status})")

        # One subscription per sentinel from the process, however many lanes it runs.
        counts = counted_subscriptions(sentinels)
        print(f"  subscriptions per sentinel: {counts} (the service runs one lane per core: "
              f"{os.cpu_count()})")
        h.check(counts == [1] * len(sentinels), f"each sentinel has one subscription ({counts})")

        # Every sentinel stops again; the master keeps running.
        for s in sentinels:
            s.stop()
        for _ in range(30):  # the service sees each subscription close at once
            status, _, _, body = svc.create("while the sentinels are away")
            if status != 200:
                break
            time.sleep(0.1)
        h.check(status == 503 and UNAVAILABLE_TEXT in body,
                f"with the master known and running, a creation answers 503 ({status})")
        for _ in range(30):  # each lane's probe keeps its last answer for a second
            status, ready, _ = svc.request("GET", "/readyz")
            if status != 200:
                break
            time.sleep(0.1)
        h.check(status == 503 and expected.encode() in ready,
                f"/readyz is not ready again and says why ({status}: {ready[:120]!r})")
        h.check(master.cli("ping") == "PONG", "the master ran all along")

        for s in sentinels:
            s.start()
        uid2 = first_creation(svc, "after the sentinels came back again", " again")
        h.check(uid2 is not None, f"a creation succeeds again within {RECOVERY_LIMIT:.0f} s")

        freeze_and_thaw(h, svc, sentinels)
        h.check(svc.alive(), "the service never exited")
        log = svc.log_tail(400)
        h.check(SENTINEL_PASSWORD not in log and "A" * 22 not in log and
                (uid is None or uid not in log), "no password or message key in the log")
        sys.exit(h.finish())


if __name__ == "__main__":
    main()
