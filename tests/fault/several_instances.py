#!/usr/bin/env python3
"""Three service instances behind an nginx round-robin upstream, all on one Redis Cluster.

The instances share nothing but the cluster and the key: each has its own APP_PORT and its own
working folder holding a copy of one .encrypt-key. nginx runs on loopback with its own config and
PID file. Checked:
  - a message created through any instance reads through any other (every ordered pair);
  - 50 concurrent readers through nginx, spread over the three instances, get a message's text
    exactly once (several rounds), and each instance answered some of them.
The short form runs 3 rounds of readers, the long form 20.
"""
import os
import re
import subprocess
import sys
import threading
import urllib.request

from harness import (Harness, NOT_FOUND_TEXT, Service, free_port, html_escape, message_text,
                     parse_args, start_on_free_ports, wait_port)
from redis_cluster import start_cluster

READERS = 50


def start_nginx(h, ports):
    work = os.path.join(h.work, "nginx")
    os.makedirs(work)
    os.chmod(h.work, 0o755)  # nginx workers may run as an unprivileged user
    os.chmod(work, 0o755)
    upstream = "".join(f"server 127.0.0.1:{p};" for p in ports)
    conf = os.path.join(work, "nginx.conf")
    log_path = os.path.join(work, "error.log")

    def start():
        port = free_port()
        with open(conf, "w") as f:
            f.write(f"""worker_processes 1; pid {work}/nginx.pid; error_log {log_path};
events {{ worker_connections 1024; }}
http {{ access_log off;
  client_body_temp_path {work}/body; proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fastcgi; uwsgi_temp_path {work}/uwsgi; scgi_temp_path {work}/scgi;
  upstream sablenote {{ {upstream} }}
  server {{ listen 127.0.0.1:{port};
    location / {{ proxy_pass http://sablenote; proxy_http_version 1.1;
                  proxy_set_header Connection ""; }} }} }}
""")
        proc = subprocess.Popen(["nginx", "-c", conf, "-p", work, "-g", "daemon off;"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        h.processes.append(proc)
        wait_port(port, proc=proc, log_path=log_path)
        return Service(h, proc, port, log_path)

    return start_on_free_ports(start)


def message_pages(metrics_port):
    """The message pages this instance answered, from its metrics."""
    with urllib.request.urlopen(f"http://127.0.0.1:{metrics_port}/metrics", timeout=10) as r:
        text = r.read().decode()
    return sum(int(float(v)) for v in re.findall(
        r'^sablenote_http_requests_total\{code="\d+",route="message"\} (\S+)$', text, re.M))


def main():
    args = parse_args(__doc__.splitlines()[0])
    rounds = 3 if args.short else 20
    with Harness("several_instances", 150 if args.short else 400) as h:
        nodes, _ = start_cluster(h)
        seeds = ",".join(f"127.0.0.1:{n.port}" for n in nodes)
        key = os.urandom(32).hex()
        instances = [h.service(args.exe, 0, {"REDIS_CLUSTER_NODES": seeds}, key=key, metrics=True)
                     for _ in range(3)]
        metrics_ports = [i.metrics_port for i in instances]
        front = start_nginx(h, [i.port for i in instances])

        pairs_ok = 0
        for a, writer in enumerate(instances):
            for b, reader in enumerate(instances):
                if a == b:
                    continue
                text = f"from {a} to {b} <&>"
                status, uid, _, _ = writer.create(text)
                if uid is None:
                    print(f"    creation through instance {a}: {status}")
                    continue
                confirm = reader.request("GET", f"/r/{uid}")[0]
                status, page, _ = reader.request("GET", f"/m/{uid}")
                again = instances[3 - a - b].request("GET", f"/m/{uid}")[1]
                if confirm == 200 and status == 200 and \
                        message_text(page) == html_escape(text.encode()) and NOT_FOUND_TEXT in again:
                    pairs_ok += 1
                else:
                    print(f"    {a} to {b}: confirmation {confirm}, message page {status}")
        h.check(pairs_ok == 6, f"a message made through one instance reads through any other, "
                               f"once ({pairs_ok} of 6 pairs)")

        before = [message_pages(m) for m in metrics_ports]
        rounds_ok = 0
        for r in range(rounds):
            text = f"round {r}"
            status, uid, _, _ = front.create(text)
            if not h.check(status == 200 and uid is not None, f"round {r}: created through nginx"):
                continue
            results = []
            lock = threading.Lock()
            gate = threading.Barrier(READERS)

            def reader():
                gate.wait(30)
                status, page, _ = front.request("GET", f"/m/{uid}", timeout=30)
                with lock:
                    results.append((status, message_text(page) if status == 200 else None,
                                    status == 200 and NOT_FOUND_TEXT in page))

            threads = [threading.Thread(target=reader, daemon=True) for _ in range(READERS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
            winners = sum(1 for s, shown, _ in results if shown == text.encode())
            not_found = sum(1 for s, _, nf in results if nf)
            if winners == 1 and not_found == READERS - 1:
                rounds_ok += 1
            else:
                print(f"    round {r}: {winners} saw the text, {not_found} saw not-found, "
                      f"answers {sorted(set(s for s, _, _ in results), key=str)}")
        spread = [message_pages(m) - b for m, b in zip(metrics_ports, before)]
        print(f"  message pages answered per instance over {rounds} rounds: {spread}")
        h.check(rounds_ok == rounds, f"{READERS} concurrent readers: the text shown exactly once "
                                     f"({rounds_ok} of {rounds} rounds)")
        h.check(all(n > 0 for n in spread), "every instance answered some of the readers")
        h.check(all(i.alive() for i in instances), "every instance is still running")
        sys.exit(h.finish())


if __name__ == "__main__":
    main()
