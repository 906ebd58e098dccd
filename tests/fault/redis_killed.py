#!/usr/bin/env python3
"""Redis killed with SIGKILL in the middle of a creation load, then restarted.

Redis runs with "--appendonly yes --appendfsync always", so every write it acknowledged is on
disk. Worker threads create messages (each text unique, with characters the creation escapes)
without pause; Redis is killed, left down for a while, and restarted on the same port and
directory, so that the append-only file reloads. Expected:
- every request gets an answer, 200 or 503 (never a hang, never a connection closed without an
  answer), and the service process stays up the whole time;
- requests sent once the restarted Redis answers PING succeed, with no service restart;
- no acknowledged message is lost: every uid answered with 200 is readable exactly once
  afterwards on its message page, with the text that was sent (as escaped by the creation).
A Redis that applied a "set" whose reply the kill swallowed leaves a stored message that the
client was told failed (503): such orphans are reported, they are not a loss.

The short form runs one kill cycle, the long form three.
"""
import sys
import threading
import time

from harness import Harness, NOT_FOUND_TEXT, html_escape, message_text, parse_args

WORKERS = 6


class Load:
    def __init__(self, svc):
        self.svc = svc
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.records = []  # (started, ended, status, uid, text, error)

    def worker(self, index):
        n = 0
        while not self.stop.is_set() and n < 100000:
            text = f"message {index}-{n} <b>&'\"</b> é {time.monotonic_ns()}".encode()
            started = time.monotonic()
            status, uid, _, data = self.svc.create(text, "1h", timeout=15)
            ended = time.monotonic()
            with self.lock:
                self.records.append((started, ended, status, uid, text,
                                     data if status is None else None))
            n += 1

    def run(self):
        self.threads = [threading.Thread(target=self.worker, args=(i,), daemon=True)
                        for i in range(WORKERS)]
        for t in self.threads:
            t.start()

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(20)


def verify_reads(svc, acked):
    """Reads each acknowledged message twice. Returns (wrong first reads, wrong second reads)."""
    wrong_first, wrong_second = [], []
    lock = threading.Lock()

    def part(items):
        conn = svc.connection(10)
        for uid, text in items:
            status, page, _ = svc.request("GET", f"/m/{uid}", conn=conn)
            if status is None:
                conn = svc.connection(10)
            if status != 200 or message_text(page) != html_escape(text):
                with lock:
                    wrong_first.append((uid, status))
            status, page, _ = svc.request("GET", f"/m/{uid}", conn=conn)
            if status is None:
                conn = svc.connection(10)
            if status != 200 or NOT_FOUND_TEXT not in page or message_text(page) is not None:
                with lock:
                    wrong_second.append((uid, status))
        conn.close()

    threads = [threading.Thread(target=part, args=(acked[i::4],), daemon=True) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    return wrong_first, wrong_second


def main():
    args = parse_args(__doc__.splitlines()[0])
    cycles, phase = (1, 2.0) if args.short else (3, 4.0)

    with Harness("redis_killed", 60 if args.short else 180) as h:
        redis = h.redis(extra_args=["--appendonly", "yes", "--appendfsync", "always"])
        svc = h.service(args.exe, redis.port)
        pid = svc.proc.pid
        load = Load(svc)
        load.run()
        windows = []  # (killed at, answering again at)
        for cycle in range(cycles):
            time.sleep(phase)
            killed = time.monotonic()
            redis.kill()
            time.sleep(phase)
            redis.start()  # same port, same directory: the append-only file reloads
            back = time.monotonic()
            windows.append((killed, back))
            print(f"  cycle {cycle + 1}: Redis down for {back - killed:.2f} s")
        time.sleep(phase)
        load.finish()

        records = load.records
        statuses = {}
        for r in records:
            statuses[r[2]] = statuses.get(r[2], 0) + 1
        dropped = [r for r in records if r[2] is None]
        slowest = max((r[1] - r[0] for r in records), default=0)
        down_503 = sum(1 for r in records if r[2] == 503)
        # A request that started after Redis answered again must succeed.
        after = [r for r in records for _, back in windows[-1:] if r[0] >= back]
        failed_after = [r for r in after if r[2] != 200]
        print(f"  {len(records)} creations: statuses {statuses}; slowest {slowest:.2f} s; "
              f"{len(after)} sent after the last restart, {len(failed_after)} of them failed")
        for r in dropped[:5]:
            print(f"    no answer after {r[1] - r[0]:.2f} s: {r[5]}")
        h.check(not dropped, "every creation was answered (no hang, no silent close)")
        h.check(set(statuses) <= {200, 503}, "answers are 200 or 503 only")
        h.check(down_503 > 0, "creations while Redis was down answered 503")
        h.check(after and not failed_after, "creations after the restart succeed")
        h.check(svc.alive() and svc.proc.pid == pid, "service process stayed up (same PID)")

        acked = [(r[3], r[4]) for r in records if r[2] == 200]
        h.check(all(uid for uid, _ in acked), "every 200 carried a uid")
        acked = [(uid, text) for uid, text in acked if uid]
        h.check(len({uid for uid, _ in acked}) == len(acked), "acknowledged uids are distinct")
        stored = redis.dbsize()
        print(f"  {len(acked)} acknowledged, {stored} keys stored "
              f"({stored - len(acked)} orphans of answered-503 creations)")
        h.check(stored >= len(acked), "Redis holds at least every acknowledged message")
        wrong_first, wrong_second = verify_reads(svc, acked)
        for uid, status in wrong_first[:5]:
            print(f"    acknowledged {uid}: first read gave {status} without the sent text")
        h.check(not wrong_first,
                f"all {len(acked)} acknowledged messages read back with their text")
        h.check(not wrong_second, "each of them is gone after its one read")
        h.check(redis.dbsize() == stored - len(acked) + len(wrong_first),
                "the reads removed exactly the acknowledged messages")
        sys.exit(h.finish())


if __name__ == "__main__":
    main()
