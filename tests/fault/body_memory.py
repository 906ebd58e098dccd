#!/usr/bin/env python3
"""Many large uploads at once, each sending a 10 MB body slowly.

Every upload declares a 10 MB body (Content-Length) and sends it in steps over about 3 s, inside
the 5 s read deadline. Without a bound, the service would hold every unfinished body whole.
Expected: the bodies in memory stay within MAX_BODY_MEMORY; the uploads that do not fit get 503
with "Retry-After: 1" before their body is read; small creations made during the attack still
succeed; the service stays up.

Forms (the same proportions: the uploads ask for about 12 times the budget):
- long: 300 uploads against the default budget of 256 MiB.
- short: 40 uploads against MAX_BODY_MEMORY = 32 MiB.

Threshold: the peak resident memory (VmHWM, read from /proc at the end) stays below the budget
plus 64 MiB, which covers the code, the pages, the Redis clients, and the buffers and coroutine
frames of the open connections.
"""
import socket
import sys
import threading
import time

from harness import Harness, parse_args

BODY_SIZE = 10_000_000
STEPS = 30
STEP_PAUSE = 0.09  # about 2.7 s for a whole body
MARGIN = 64 << 20


def upload(port, results, index):
    """Sends one 10 MB creation slowly; records the status line it got, or why it got none."""
    head = (b"POST /create HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            b"Content-Type: application/x-www-form-urlencoded\r\n"
            b"Content-Length: " + str(BODY_SIZE).encode() + b"\r\n\r\n")
    step = b"q" * (BODY_SIZE // STEPS)
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
    except OSError as e:
        results[index] = f"no connection: {e}"
        return
    answer = b""
    try:
        s.sendall(head)
        sent = 0
        for _ in range(STEPS):
            s.sendall(step)
            sent += len(step)
            time.sleep(STEP_PAUSE)
        s.sendall(b"q" * (BODY_SIZE - sent))
    except OSError:
        pass  # refused: the answer is waiting to be read
    try:
        s.settimeout(5)
        while b"\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    except OSError:
        pass
    finally:
        s.close()
    status = answer.split(b"\r\n", 1)[0].decode(errors="replace")
    retry = b"\r\nRetry-After: 1\r\n" in answer
    results[index] = status + (" (Retry-After: 1)" if retry else "")


def main():
    args = parse_args(__doc__.splitlines()[0])
    uploads, budget = (40, 32 << 20) if args.short else (300, 256 << 20)

    with Harness("body_memory", 90 if args.short else 240) as h:
        redis = h.redis()
        svc = h.service(args.exe, redis.port, {"MAX_BODY_MEMORY": str(budget)})
        keys_before = redis.dbsize()
        results = {}
        threads = [threading.Thread(target=upload, args=(svc.port, results, i), daemon=True)
                   for i in range(uploads)]
        for t in threads:
            t.start()
        small = []
        for _ in range(20):
            time.sleep(0.15)
            status, uid, secs, _ = svc.create("a small message during the attack")
            small.append(status)
        for t in threads:
            t.join(60)
        peak = svc.peak_memory()

        outcomes = {}
        for i in range(uploads):
            outcome = results.get(i, "unfinished")
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
        print(f"  {uploads} uploads of {BODY_SIZE} bytes, budget {budget >> 20} MiB: "
              + ", ".join(f"{n} x {o or 'closed'}" for o, n in sorted(outcomes.items())))
        print(f"  peak resident memory {peak / (1 << 20):.1f} MiB "
              f"(limit {(budget + MARGIN) >> 20} MiB); small creations: {small}")
        refused = sum(n for o, n in outcomes.items() if o.startswith("HTTP/1.1 503"))
        with_retry = sum(n for o, n in outcomes.items() if "Retry-After: 1" in o)
        h.check(peak < budget + MARGIN, "peak resident memory below the budget + 64 MiB")
        h.check(refused > 0 and with_retry == refused,
                "uploads beyond the budget get 503 with Retry-After: 1")
        h.check(all(s == 200 for s in small), "every small creation during the attack succeeds")
        # The uploads' bodies are not forms with a text: none of them stores anything.
        h.check(redis.dbsize() == keys_before + len(small), "only the small creations stored")
        h.check(svc.alive(), "service still up")
        sys.exit(h.finish())


if __name__ == "__main__":
    main()
