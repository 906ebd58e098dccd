#!/usr/bin/env python3
"""Message pages read while Redis stalls: every message is shown to its reader or still stored.

A message page takes its message out of Redis ("getdel"). Whatever Redis does meanwhile, the
message must reach its reader or stay in Redis, and every reader must get an answer. Each round
creates messages, stalls Redis, opens their pages at once, and then checks, for each message,
that its reader saw its text (200) or that it is still in Redis (and opens afterwards), and that
no reader was left without an answer.

Stalls:
- "CLIENT PAUSE <ms> WRITE" of about 6 s and about 10 s with 40 readers: the first readers'
  commands wait in Redis past the request's 5 s deadline; they get 503 and their messages go back;
- Redis frozen with SIGSTOP for a few seconds while a reader waits (its "getdel" already in
  Redis's socket buffer runs when Redis resumes): shown, or put back;
- the same during a drain with SHUTDOWN_TIMEOUT=1: the process waits for the reply, answers the
  reader, and only then exits;
- a reader that leaves while Redis is frozen: its page is not written, the message goes back;
- REDIS_WAIT_REPLICAS=1 with the replica frozen: the text is shown about 1 s past the wait's
  timeout, also when the service's Redis connections are killed while the reads wait for it.
The short form runs one pause of 6 s with 40 readers, one SIGSTOP, the drain and the replica
rounds.
"""
import http.client
import os
import signal
import socket
import subprocess
import sys
import threading
import time

from harness import Harness, message_text, parse_args, stop_process


def open_pages(port, uids, results):
    """Opens /m/<uid> for every uid at once; records (status or 'closed', text or None, secs)."""
    gate = threading.Event()

    def one(uid):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=40)
        started = time.monotonic()
        try:
            conn.connect()
            gate.wait(10)
            started = time.monotonic()
            conn.request("GET", f"/m/{uid}")
            resp = conn.getresponse()
            body = resp.read()
            results[uid] = (resp.status, message_text(body), time.monotonic() - started)
        except (OSError, http.client.HTTPException) as e:
            results[uid] = (f"closed ({type(e).__name__})", None, time.monotonic() - started)
        finally:
            conn.close()

    threads = [threading.Thread(target=one, args=(u,), daemon=True) for u in uids]
    for t in threads:
        t.start()
    time.sleep(0.2)
    gate.set()
    return threads


def settle(redis, created, limit=15.0):
    """Waits until the keys put back are in (a put-back may still be on its way)."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        time.sleep(0.5)
        if redis.cli("ping") == "PONG":
            return


def judge(h, svc, redis, label, created, results, keys_of):
    """Every message shown to its reader, or still stored and readable now; every reader answered."""
    answered = sum(1 for s, _, _ in results.values() if isinstance(s, int))
    shown = {u for u, (s, text, _) in results.items() if s == 200 and text == created[u].encode()}
    statuses = {}
    for s, _, secs in results.values():
        statuses.setdefault(s, []).append(secs)
    for s, times in sorted(statuses.items(), key=lambda kv: str(kv[0])):
        print(f"  {label}: {len(times):3d} x {s} after {min(times):.2f}-{max(times):.2f} s")
    settle(redis, created)
    stored = {u for u in created if redis.cli("exists", keys_of(u)) == "1"}
    lost = [u for u in created if u not in shown and u not in stored]
    twice = [u for u in shown if u in stored]
    print(f"  {label}: {len(shown)} shown, {len(stored)} still stored, {len(lost)} lost, "
          f"{len(twice)} shown and still stored")
    h.check(answered == len(created), f"{label}: every reader got an answer ({answered}/{len(created)})")
    h.check(not lost, f"{label}: every message shown to its reader or still in Redis")
    h.check(not twice, f"{label}: no message shown and still stored")
    # What is still stored opens for its reader now.
    reopened = 0
    for u in stored:
        status, page, _ = svc.request("GET", f"/m/{u}", timeout=15)
        reopened += status == 200 and message_text(page) == created[u].encode()
    h.check(reopened == len(stored), f"{label}: each message still stored opens afterwards "
                                     f"({reopened}/{len(stored)})")


def create(h, svc, count, label):
    created = {}
    for i in range(count):
        text = f"{label} message {i}"
        status, uid, _, _ = svc.create(text, "1h")
        if status == 200 and uid:
            created[uid] = text
    h.check(len(created) == count, f"{label}: {count} messages created")
    return created


def pause_round(h, svc, redis, pause_ms, readers):
    label = f"CLIENT PAUSE {pause_ms} WRITE, {readers} readers"
    created = create(h, svc, readers, label)
    redis.cli("client", "pause", str(pause_ms), "write")
    results = {}
    for t in open_pages(svc.port, list(created), results):
        t.join(45)
    judge(h, svc, redis, label, created, results, lambda u: u)


def frozen_round(h, svc, redis, seconds):
    label = f"Redis frozen {seconds} s"
    created = create(h, svc, 3, label)
    os.kill(redis.proc.pid, signal.SIGSTOP)
    results = {}
    threads = open_pages(svc.port, list(created), results)  # their "getdel"s wait in Redis's buffer
    time.sleep(seconds)
    os.kill(redis.proc.pid, signal.SIGCONT)
    for t in threads:
        t.join(45)
    judge(h, svc, redis, label, created, results, lambda u: u)


def reader_gone_round(h, svc, redis):
    """A reader that gives up (closes its connection) while Redis is frozen: its message, found
    once Redis resumes, is not written into a closed connection but put back."""
    label = "reader gone before its page"
    created = create(h, svc, 2, label)
    os.kill(redis.proc.pid, signal.SIGSTOP)
    try:
        for uid in created:
            s = socket.create_connection(("127.0.0.1", svc.port), timeout=5)
            s.sendall(f"GET /m/{uid} HTTP/1.1\r\nHost: t\r\n\r\n".encode())
            time.sleep(0.3)
            s.close()  # the reader leaves before Redis answers
        time.sleep(1.5)
    finally:
        os.kill(redis.proc.pid, signal.SIGCONT)
    settle(redis, created)
    time.sleep(1.0)  # the pages are refused and the messages put back
    stored = [u for u in created if redis.cli("exists", u) == "1"]
    h.check(len(stored) == len(created), f"{label}: each message is still in Redis "
                                         f"({len(stored)}/{len(created)})")


def frozen_drain(h, exe, redis, seconds):
    label = f"drain with Redis frozen {seconds} s"
    svc = h.service(exe, redis.port, {"SHUTDOWN_TIMEOUT": "1"})
    created = create(h, svc, 3, label)
    os.kill(redis.proc.pid, signal.SIGSTOP)
    results = {}
    threads = open_pages(svc.port, list(created), results)
    time.sleep(1.0)  # the reads are on their way: a request not sent yet would be refused
    svc.proc.send_signal(signal.SIGTERM)
    time.sleep(seconds)
    os.kill(redis.proc.pid, signal.SIGCONT)
    for t in threads:
        t.join(45)
    try:
        svc.proc.wait(40)
    except subprocess.TimeoutExpired:
        pass
    h.check(svc.proc.returncode == 0, f"{label}: the service exited with 0 after the drain "
                                      f"({svc.proc.returncode})")
    with open(os.path.join(os.path.dirname(svc.log_path), ".encrypt-key")) as f:
        other = h.service(exe, redis.port, key=f.read())  # the same key, to read what is left
    judge(h, other, redis, label, created, results, lambda u: u)
    stop_process(other.proc)


def replica_rounds(h, exe, redis):
    """REDIS_WAIT_REPLICAS=1 with the replica frozen: the "wait" after each "getdel" times out
    (1 s); the text is shown all the same. Then the service's Redis connections are killed while
    reads wait for the replica: their "getdel" replies were read, so the texts are shown (or, had
    the connection died before, the messages would still be stored)."""
    replica = h.redis(extra_args=["--replicaof", "127.0.0.1", str(redis.port)])
    deadline = time.monotonic() + 10
    while "master_link_status:up" not in replica.cli("info", "replication"):
        if time.monotonic() > deadline:
            h.check(False, "the replica is in sync")
            return
        time.sleep(0.1)
    svc = h.service(exe, redis.port, {"REDIS_WAIT_REPLICAS": "1"})
    for kill in (False, True):
        label = ("replica frozen, connections killed during the wait" if kill
                 else "replica frozen")
        created = create(h, svc, 4, label)
        os.kill(replica.proc.pid, signal.SIGSTOP)
        try:
            results = {}
            threads = open_pages(svc.port, list(created), results)
            if kill:
                time.sleep(0.5)  # the "getdel"s have their replies; the "wait"s are pending
                redis.cli("client", "kill", "type", "normal")
            for t in threads:
                t.join(45)
        finally:
            os.kill(replica.proc.pid, signal.SIGCONT)
        slowest = max((secs for _, _, secs in results.values()), default=0.0)
        if not kill:
            h.check(slowest <= 2.5, f"{label}: each text shown within about 1 s past the wait "
                                    f"timeout (slowest {slowest:.2f} s)")
        judge(h, svc, redis, label, created, results, lambda u: u)
    stop_process(svc.proc)
    stop_process(replica.proc)


def main():
    args = parse_args(__doc__.splitlines()[0])
    with Harness("read_stall", 150 if args.short else 300) as h:
        redis = h.redis()
        svc = h.service(args.exe, redis.port)
        pauses = [5800] if args.short else [5800, 10000]
        for pause in pauses:
            pause_round(h, svc, redis, pause, 40)
        for seconds in [4] if args.short else [3.5, 6, 10]:
            frozen_round(h, svc, redis, seconds)
        reader_gone_round(h, svc, redis)
        h.check(svc.alive(), "the service stayed up")
        stop_process(svc.proc)
        frozen_drain(h, args.exe, redis, 4)
        replica_rounds(h, args.exe, redis)
        sys.exit(h.finish())


if __name__ == "__main__":
    main()
