#!/usr/bin/env python3
"""Bad and unusual input.

Refused input, each sent as raw bytes on its own connection: a creation body over the 10 MiB
limit (declared with Content-Length, and chunked), malformed percent-escapes or separators in the
body, the query string and the path, a path of 100 KB, and a header block over the server's
8 KiB limit. Each must get a 4xx answer (the HTTP layer answers 400/431 itself; the form
decoder's failures are 400) and store nothing: the Redis key count is the same before and after.

Unusual but valid input must be kept whole: a text of a million characters (multi-byte UTF-8,
emoji, CR LF, tabs, the five escaped characters), invalid UTF-8 bytes, NUL bytes, a body of
exactly 10 MiB, fields given only in the query string. Each is created, then read once on its
message page, where the bytes between <pre><code> and </code></pre> must be exactly the sent
bytes after the creation's escaping (& ' < > " -> &amp; &#39; &lt; &gt; &#34;); a second read
shows the not-found text.

The long form repeats the whole table three times.
"""
import random
import socket
import sys
import threading
import time
import urllib.parse

from harness import (FORM_TYPE, Harness, NOT_FOUND_TEXT, html_escape, message_text, parse_args)

LIMIT = 10485760


def exchange(port, head, body=b"", chunks=None, timeout=20):
    """Sends `head` then the body (or the `chunks` as chunked coding) from a thread while reading
    the answer. Returns (status or None, answer head or error text, seconds)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    start = time.monotonic()

    def send():
        try:
            s.sendall(head)
            if chunks is not None:
                for chunk in chunks:
                    s.sendall(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
                s.sendall(b"0\r\n\r\n")
            else:
                view = memoryview(body)
                for i in range(0, len(view), 1 << 16):
                    s.sendall(view[i:i + (1 << 16)])
        except OSError:
            pass  # the service answered and closed before taking everything: allowed

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            more = s.recv(65536)
            if not more:
                break
            data += more
    except ConnectionResetError:
        pass
    except socket.timeout:
        s.close()
        return None, "no answer (timeout)", time.monotonic() - start
    secs = time.monotonic() - start
    s.close()
    sender.join(timeout)
    if not data.startswith(b"HTTP/1."):
        return None, "closed without an answer" if not data else repr(data[:80]), secs
    return int(data.split(b" ", 2)[1]), data.split(b"\r\n\r\n")[0].decode(errors="replace"), secs


def post_create(target, body, extra=b""):
    return (b"POST " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            b"Content-Type: application/x-www-form-urlencoded\r\n" + extra +
            b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n", body)


def rejected_cases():
    over = b"textarea=" + b"a" * (LIMIT + 1 - len(b"textarea="))
    head, body = post_create(b"/create", over)
    cases = [("body over 10 MiB (Content-Length)", head, body, None)]
    chunked_head = (b"POST /create HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    b"Content-Type: application/x-www-form-urlencoded\r\n"
                    b"Transfer-Encoding: chunked\r\n\r\n")
    chunks = [b"textarea="] + [b"b" * (1 << 20)] * 10 + [b"b"]
    cases.append(("body over 10 MiB (chunked)", chunked_head, b"", chunks))
    for name, target, form in (
            ("bad escape %zz in the body", b"/create", b"textarea=%zz&expiration=1h"),
            ("truncated escape at the body's end", b"/create", b"expiration=1h&textarea=abc%2"),
            ("bad escape in a body key", b"/create", b"text%Garea=x&textarea=y"),
            ("semicolon separator in the body", b"/create", b"textarea=a;b=c"),
            ("bad escape %G1 in the query", b"/create?textarea=%G1", b"expiration=1h"),
            ("bad escape in the query, valid body", b"/create?x=%%", b"textarea=ok")):
        head, body = post_create(target, form)
        cases.append((name, head, body, None))
    cases.append(("bad escape in the path", b"GET /r/%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                  b"", None))
    cases.append(("path of 100 KB", b"GET /r/" + b"p" * 100000 +
                  b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", b"", None))
    big_headers = b"".join(b"X-Filler-%d: %s\r\n" % (i, b"h" * 1000) for i in range(30))
    head, body = post_create(b"/create", b"textarea=never+stored", big_headers)
    cases.append(("header block of 30 KB", head, body, None))
    return cases


def valid_cases():
    rng = random.Random(7)
    alphabet = ["a", "Z", "0", " ", "\t", "\r\n", "é", "€", "😀", "漢", "<", ">", "&", "'", '"',
                "\\", "%", "+", "=", ";"]
    million = "".join(rng.choice(alphabet) for _ in range(1000000))
    # "\r\n" counts as two characters: trim to exactly a million code points.
    million = million[:1000000]
    invalid_utf8 = b"bad \xff\xfe \xc3\x28 \xa0\xa1 \xe2\x28\xa1 \xf0\x90\x28\xbc \xed\xa0\x80 end"
    nul = b"\x00start\x00 <tag>\x00 & \x00\x00 end\x00"
    mixed = b"\x00\xff<&>'\"\x00\xc3"
    at_limit = b"a" * (LIMIT - len(b"textarea="))
    return [
        ("a million characters", million.encode(), "body"),
        ("invalid UTF-8 bytes", invalid_utf8, "body"),
        ("NUL bytes", nul, "body"),
        ("NUL, invalid UTF-8 and escaped characters together", mixed, "body"),
        ("body of exactly 10 MiB", at_limit, "raw"),
        ("fields only in the query string", b"query <only> & 'kept'", "query"),
    ]


def create_valid(svc, text, how):
    if how == "body":
        return svc.create(text, "1h", timeout=30)
    if how == "raw":  # no expiration, so that the body is exactly the limit
        body = b"textarea=" + text
        status, data, secs = svc.request("POST", "/create", body=body,
                                         headers={"Content-Type": FORM_TYPE}, timeout=30)
    else:
        query = urllib.parse.urlencode({"textarea": text, "expiration": "1h"})
        status, data, secs = svc.request("POST", "/create?" + query, timeout=30)
    uid = None
    if status == 200 and data.startswith(b'{"uid":"'):
        uid = data[8:data.index(b'"', 8)].decode()
    return status, uid, secs, data


def main():
    args = parse_args(__doc__.splitlines()[0])
    repeats = 1 if args.short else 3

    with Harness("bad_input", 60 if args.short else 180) as h:
        redis = h.redis()
        svc = h.service(args.exe, redis.port)
        for rep in range(1, repeats + 1):
            tag = f"[{rep}] " if repeats > 1 else ""
            for name, head, body, chunks in rejected_cases():
                before = redis.dbsize()
                status, answer, secs = exchange(svc.port, head, body, chunks)
                first = answer.splitlines()[0] if status else answer
                print(f"  {tag}{name}: {first} in {secs:.2f} s")
                h.check(status is not None and 400 <= status < 500,
                        f"{tag}{name}: answered 4xx")
                h.check(redis.dbsize() == before, f"{tag}{name}: nothing stored")
                h.check(svc.alive(), f"{tag}{name}: service still up")

            for name, text, how in valid_cases():
                status, uid, secs, _ = create_valid(svc, text, how)
                ok = h.check(status == 200 and uid is not None,
                             f"{tag}{name}: created ({len(text)} bytes, {secs:.2f} s)")
                if not ok:
                    continue
                status, page, secs = svc.request("GET", f"/m/{uid}", timeout=30)
                shown = message_text(page) if status == 200 else None
                expected = html_escape(text)
                if shown is not None and shown != expected:
                    at = next((i for i, (a, b) in enumerate(zip(shown, expected)) if a != b),
                              min(len(shown), len(expected)))
                    print(f"    first difference at byte {at}: shown {shown[at:at + 16]!r}, "
                          f"expected {expected[at:at + 16]!r} ({len(shown)} vs "
                          f"{len(expected)} bytes)")
                h.check(shown == expected,
                        f"{tag}{name}: message page shows exactly the escaped text")
                status, page, _ = svc.request("GET", f"/m/{uid}")
                h.check(status == 200 and NOT_FOUND_TEXT in page and message_text(page) is None,
                        f"{tag}{name}: gone after one read")
        h.check(redis.dbsize() == 0, "no key left behind")
        sys.exit(h.finish())


if __name__ == "__main__":
    main()
