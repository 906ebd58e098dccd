#!/usr/bin/env python3
"""Large creations whose text grows when it is escaped and sealed, all at once.

Each creation sends a 10 MiB body of '"' characters: escaped, each becomes "&#34;" (5 bytes), and
sealed in hex the value would be about 100 MB. With MAX_BODY_MEMORY = 64 MiB, several such
creations at once, then ordinary creations of a few MiB beside each other.
Expected: every sender gets an answer (200, 413 or 503, never a silent close); the '"' bodies,
over MAX_MESSAGE_BYTES once sealed, are never stored; the ordinary ones are stored, or get 503
with Retry-After when the budget is busy; the service stays up.

Forms:
- long: 6 '"' creations at once, three rounds, then 6 ordinary 3 MiB creations at once.
- short: the same, one round.

Threshold: the peak resident memory (VmHWM, read from /proc at the end) stays below the budget
plus 64 MiB, which covers the code, the pages, the Redis clients, and the buffers and coroutine
frames of the open connections.
"""
import socket
import sys
import threading

from harness import Harness, parse_args

BODY_SIZE = 10 * 1024 * 1024
BUDGET = 64 << 20
MARGIN = 64 << 20
PARALLEL = 6
ORDINARY_TEXT = 3 * 1024 * 1024


def send(port, body):
    """One creation with `body` (already form-encoded); the status line and Retry-After, or why
    there was no answer."""
    head = (b"POST /create HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            b"Content-Type: application/x-www-form-urlencoded\r\n"
            b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n")
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
    except OSError as e:
        return f"no connection: {e}"
    answer = b""
    try:
        try:
            s.sendall(head + body)
        except OSError:
            pass  # refused before the whole body went: the answer is waiting to be read
        while b"\r\n\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    except OSError as e:
        if not answer:
            return f"no answer: {e}"
    finally:
        s.close()
    if not answer:
        return "closed without an answer"
    status = answer.split(b"\r\n", 1)[0].decode(errors="replace")
    retry = b"\r\nRetry-After: 1\r\n" in answer
    return status + (" (Retry-After: 1)" if retry else "")


def at_once(port, bodies):
    results = [None] * len(bodies)

    def run(i):
        results[i] = send(port, bodies[i])

    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(len(bodies))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    return [r or "unfinished" for r in results]


def tally(results):
    counts = {}
    for r in results:
        counts[r] = counts.get(r, 0) + 1
    return ", ".join(f"{n} x {r}" for r, n in sorted(counts.items()))


def main():
    args = parse_args(__doc__.splitlines()[0])
    rounds = 1 if args.short else 3
    answered = ("HTTP/1.1 200", "HTTP/1.1 413", "HTTP/1.1 503")

    with Harness("big_messages", 100 if args.short else 300) as h:
        redis = h.redis()
        svc = h.service(args.exe, redis.port, {"MAX_BODY_MEMORY": str(BUDGET)})
        prefix = b"expiration=1h&textarea="
        quotes = prefix + b'"' * (BODY_SIZE - len(prefix))
        quoted = []
        for _ in range(rounds):
            quoted += at_once(svc.port, [quotes] * PARALLEL)
        print(f"  {len(quoted)} creations of a 10 MiB body of '\"': {tally(quoted)}")
        stored_after_quotes = redis.dbsize()

        ordinary = prefix + b"lorem+ipsum+" * (ORDINARY_TEXT // 12)
        plain = at_once(svc.port, [ordinary] * PARALLEL)
        print(f"  {PARALLEL} creations of a {ORDINARY_TEXT >> 20} MiB ordinary text: {tally(plain)}")
        peak = svc.peak_memory()
        print(f"  peak resident memory {peak / (1 << 20):.1f} MiB "
              f"(limit {(BUDGET + MARGIN) >> 20} MiB)")

        h.check(all(r.startswith(answered) for r in quoted + plain),
                "every sender gets 200, 413 or 503")
        h.check(all(not r.startswith("HTTP/1.1 503") or "Retry-After" in r for r in quoted + plain),
                "every 503 carries Retry-After: 1")
        h.check(any(r.startswith("HTTP/1.1 413") for r in quoted), "values over the ceiling get 413")
        h.check(stored_after_quotes == 0, "no '\"' creation stored anything")
        stored = sum(r.startswith("HTTP/1.1 200") for r in plain)
        h.check(stored > 0 and redis.dbsize() == stored, "ordinary creations stored, one key each")
        h.check(peak < BUDGET + MARGIN, "peak resident memory below the budget + 64 MiB")
        h.check(svc.alive(), "service still up")
        sys.exit(h.finish())


if __name__ == "__main__":
    main()
