#!/usr/bin/env python3
"""Many clients reading the same message page at once.

For each of several messages, 50 threads each open a connection, wait at a common gate, and then
all send GET /m/<uid> together. Expected: exactly one of them gets the message's text, every
other one gets the page with the not-found text, all with status 200; afterwards the message is
gone. The confirmation page is also asked for concurrently with the readers; it must not change
the outcome (it only looks).

The short form reads 8 messages, the long form 40.
"""
import http.client
import sys
import threading

from harness import Harness, NOT_FOUND_TEXT, html_escape, message_text, parse_args

READERS = 50
CONFIRMERS = 5


def read_at_gate(port, path, gate, results, index):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
    try:
        conn.connect()
        gate.wait(15)
        conn.request("GET", path)
        resp = conn.getresponse()
        results[index] = (resp.status, resp.read())
    except (OSError, http.client.HTTPException) as e:
        results[index] = (None, f"{type(e).__name__}: {e}".encode())
    finally:
        conn.close()


def main():
    args = parse_args(__doc__.splitlines()[0])
    messages = 8 if args.short else 40

    with Harness("same_message", 60 if args.short else 180) as h:
        redis = h.redis()
        svc = h.service(args.exe, redis.port)
        for n in range(1, messages + 1):
            text = f"only one reader may see this <{n}> & 'that' \"one\"".encode()
            status, uid, _, _ = svc.create(text, "1h")
            if not h.check(status == 200 and uid, f"message {n}: created"):
                continue
            gate = threading.Barrier(READERS + CONFIRMERS + 1)
            results = {}
            threads = [threading.Thread(target=read_at_gate, daemon=True,
                                        args=(svc.port, f"/m/{uid}", gate, results, i))
                       for i in range(READERS)]
            threads += [threading.Thread(target=read_at_gate, daemon=True,
                                         args=(svc.port, f"/r/{uid}", gate, results, f"r{i}"))
                        for i in range(CONFIRMERS)]
            for t in threads:
                t.start()
            gate.wait(15)
            for t in threads:
                t.join(20)

            readers = [results.get(i, (None, b"missing")) for i in range(READERS)]
            with_text = [r for r in readers
                         if r[0] == 200 and message_text(r[1]) == html_escape(text)]
            not_found = [r for r in readers
                         if r[0] == 200 and NOT_FOUND_TEXT in r[1] and message_text(r[1]) is None]
            other = len(readers) - len(with_text) - len(not_found)
            confirm_ok = all(results.get(f"r{i}", (None,))[0] == 200 for i in range(CONFIRMERS))
            print(f"  message {n}: {len(with_text)} got the text, {len(not_found)} not found, "
                  f"{other} other")
            for status, body in [r for r in readers if r not in with_text and r not in
                                 not_found][:3]:
                print(f"    other answer: {status} {body[:120]!r}")
            h.check(len(with_text) == 1 and len(not_found) == READERS - 1,
                    f"message {n}: exactly one reader got the text")
            h.check(confirm_ok, f"message {n}: concurrent confirmation pages answered 200")
            status, page, _ = svc.request("GET", f"/m/{uid}")
            h.check(status == 200 and NOT_FOUND_TEXT in page, f"message {n}: gone afterwards")
        h.check(redis.dbsize() == 0, "no key left behind")
        sys.exit(h.finish())


if __name__ == "__main__":
    main()
