#!/usr/bin/env python3
"""Large messages read at once, slowly, or left halfway: each is shown to its reader or stays.

1. Memory: with MAX_BODY_MEMORY = 64 MiB, 12 messages of a 7 MiB text (14 MiB sealed) are made
   one at a time, then read all at once. Each reader gets its page (200) or 503 with Retry-After,
   and a message whose reader got 503 is still stored: read again later, one at a time, every text
   is shown exactly once. The peak resident memory (VmHWM) stays below the budget + 64 MiB.
2. With the default budget, a slow reader (128 KiB/s, a small receive buffer) of a large message
   gets the whole page.
3. A reader that leaves after 64 KiB of an 8 MiB page: the page is cut before its text was written,
   the message goes back to the store, and a line says so (naming neither message nor text).

Forms:
- long: the memory round also read at 64 KiB/s; the slow reader reads a 6 MiB message.
- short: readers as fast as they can; the slow reader reads a 2 MiB message.
"""
import socket
import sys
import threading
import time

from harness import Harness, message_text, parse_args

BUDGET = 64 << 20
MARGIN = 64 << 20
READERS = 12
BIG_TEXT = 7 * 1024 * 1024
CHUNK = 16 * 1024


def text_of(size, seed):
    """A text of `size` bytes that escaping leaves as it is, different for each seed."""
    unit = f"ligne {seed} du message, rien a echapper\n".encode()
    return (unit * (size // len(unit) + 1))[:size]


def read_page(port, path, rate=None, stop_after=None, timeout=300):
    """GET `path` on a connection with a small receive buffer, at `rate` bytes a second (None: as
    fast as it comes). With `stop_after`, closes once that many bytes are in. Returns (status line,
    headers, body bytes, whether the page came whole)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
    data = b""
    start = time.monotonic()
    try:
        while True:
            chunk = s.recv(CHUNK)
            if not chunk:
                break
            data += chunk
            if stop_after is not None and len(data) >= stop_after:
                break
            if rate:
                ahead = len(data) / rate - (time.monotonic() - start)
                if ahead > 0:
                    time.sleep(ahead)
    except OSError:
        pass
    finally:
        s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower().decode()] = value.strip().decode()
    whole = "content-length" in headers and len(body) == int(headers["content-length"])
    return lines[0].decode(errors="replace"), headers, body, whole


def stored(redis, uid, wait=5.0):
    """Whether `uid` is in Redis, waiting a little for a put-back on its way."""
    deadline = time.monotonic() + wait
    while True:
        if redis.cli("exists", uid) == "1":
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)


def memory_round(h, args, redis, svc, rate):
    texts = {}
    for i in range(READERS):
        text = text_of(BIG_TEXT, i)
        status, uid, _, _ = svc.create(text, timeout=60)
        if not h.check(status == 200 and uid, f"message {i} of {BIG_TEXT >> 20} MiB created"):
            return
        texts[uid] = text
    results = {}

    def read(uid):
        results[uid] = read_page(svc.port, f"/m/{uid}", rate=rate)

    threads = [threading.Thread(target=read, args=(uid,), daemon=True) for uid in texts]
    for t in threads:
        t.start()
    for t in threads:
        t.join(400)
    shown = [uid for uid, r in results.items() if r[0].startswith("HTTP/1.1 200")]
    refused = [uid for uid, r in results.items() if r[0].startswith("HTTP/1.1 503")]
    print(f"  {READERS} readers at once{' at %d KiB/s' % (rate >> 10) if rate else ''}: "
          f"{len(shown)} x 200, {len(refused)} x 503")
    h.check(len(shown) + len(refused) == READERS, "every reader gets 200 or 503")
    h.check(all(results[u][1].get("retry-after") for u in refused), "every 503 has Retry-After")
    h.check(all(results[u][3] and message_text(results[u][2]) == texts[u] for u in shown),
            "every 200 shows its whole text")
    h.check(all(redis.cli("exists", u) == "1" for u in refused), "no refused message was taken")
    again = {u: read_page(svc.port, f"/m/{u}") for u in refused}
    h.check(all(r[0].startswith("HTTP/1.1 200") and message_text(r[2]) == texts[u]
                for u, r in again.items()), "read again one at a time, each refused text shows")
    h.check(redis.dbsize() == 0, "nothing left behind, nothing lost")


def main():
    args = parse_args(__doc__.splitlines()[0])
    with Harness("big_reads", 200 if args.short else 900) as h:
        redis = h.redis()
        svc = h.service(args.exe, redis.port, {"MAX_BODY_MEMORY": str(BUDGET)})

        memory_round(h, args, redis, svc, None)
        if not args.short:
            memory_round(h, args, redis, svc, 64 * 1024)
        peak = svc.peak_memory()
        print(f"  peak resident memory {peak / (1 << 20):.1f} MiB "
              f"(limit {(BUDGET + MARGIN) >> 20} MiB)")
        h.check(peak < BUDGET + MARGIN, "peak resident memory below the budget + 64 MiB")

        # A page larger than the kernel's buffers can take at once needs the default budget.
        svc = h.service(args.exe, redis.port)
        size = (2 if args.short else 6) << 20
        text = text_of(size, 99)
        _, uid, _, _ = svc.create(text, timeout=60)
        start = time.monotonic()
        status, _, body, whole = read_page(svc.port, f"/m/{uid}", rate=128 * 1024)
        took = time.monotonic() - start
        print(f"  a {size >> 20} MiB message read at 128 KiB/s: {status}, "
              f"{len(body)} bytes in {took:.1f} s")
        h.check(status.startswith("HTTP/1.1 200") and whole and message_text(body) == text,
                "the slow reader gets the whole page")
        h.check(not stored(redis, uid, wait=1.0), "and the message is gone")

        text = text_of(8 << 20, 100)
        _, uid, _, _ = svc.create(text, timeout=60)
        status, _, body, whole = read_page(svc.port, f"/m/{uid}", stop_after=64 * 1024)
        print(f"  a reader that leaves after {len(body)} bytes of an 8 MiB page: {status}")
        h.check(not whole, "the reader left before the end")
        h.check(stored(redis, uid), "the message went back to the store")
        time.sleep(0.5)
        log = svc.log_text()
        h.check("a message page was cut after" in log, "the cut page is logged")
        h.check(uid not in log, "no log line names the message")
        h.check(svc.alive(), "service still up")
        sys.exit(h.finish())


if __name__ == "__main__":
    main()
