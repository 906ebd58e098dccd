#!/usr/bin/env python3
"""Benchmarks the service against its ceilings in one run and prints one table.

Starts a throwaway redis-server, the release build of the service and an nginx serving the same
style sheet, all on free loopback ports; then, alternating, for several rounds and at each
concurrency: wrk on five workloads of the service, wrk on nginx, redis-benchmark set and get.
Reports medians (requests/s, p50, p99, errors, and the service's CPU time per request: user +
system from /proc, divided by the requests served), the service's peak resident memory, and the
ratios with their targets. Everything started here is stopped by its PID.

With --variant (twice or more), compares builds or settings instead: each variant is its own
service instance on the same Redis, and every round runs each workload on each variant in turn,
so that the machine's drift hits them alike. The table gives each variant's median rate, its
ratio to the first variant, and the service's CPU time per request (user + system, from /proc).
  bench/run.py --variant before=/tmp/old/sablenote --variant after=build/sablenote
  bench/run.py --variant plain=build/sablenote --variant metrics=build/sablenote,METRICS_PORT=0
--workload (once or more) keeps only the workloads named:
  bench/run.py --variant a=build/sablenote --variant b=build/sablenote,CREATE_RATE=1000000/s \
               --workload creation --rounds 5 --seconds 3 --conns 32

A variant with REDIS_CLUSTER_NODES=cluster runs against a Redis Cluster that the bench starts
(3 masters, each with a replica). --cluster is the comparison of one server, the cluster, and the
cluster with REDIS_WAIT_REPLICAS=1, on the workloads that reach Redis:
  bench/run.py --cluster --rounds 3 --seconds 3
"""
import argparse, os, re, shutil, statistics, subprocess, sys, tempfile, time
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # no __pycache__ beside the fault scenarios
sys.path.insert(0, os.path.join(ROOT, "tests", "fault"))
from harness import free_port, stop_process, wait_port  # noqa: E402


def parse_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s|m)$", text)
    if not m:
        raise RuntimeError(f"unreadable latency {text!r}")
    value, unit = float(m.group(1)), m.group(2)
    return value * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


def wrk(url, conns, seconds, script=None):
    threads = min(2, conns)
    cmd = ["wrk", f"-t{threads}", f"-c{conns}", f"-d{seconds}s", "--latency", "--timeout", "10s"]
    if script:
        cmd += ["-s", os.path.join(ROOT, "bench", script)]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, timeout=seconds + 60).stdout
    if "Requests/sec" not in out or "50%" not in out:
        raise RuntimeError(f"wrk gave no figures for {url}:\n{out}")
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = parse_ms(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
    p99 = parse_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    errors = 0
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        errors += int(m.group(1))
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        errors += sum(int(x) for x in m.groups())
    return {"rps": rps, "p50": p50, "p99": p99, "errors": errors}


def redis_benchmark(port, test, conns, requests):
    out = subprocess.run(["redis-benchmark", "-h", "127.0.0.1", "-p", str(port), "-c", str(conns),
                          "-n", str(requests), "-t", test, "-q", "-d", "100"],
                         capture_output=True, text=True, timeout=300).stdout
    return float(re.findall(r"([\d.]+) requests per second", out)[-1])


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    """User + system CPU time of a process so far, from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start_redis(work, procs):
    """A throwaway redis-server on a free loopback port, added to `procs`; returns its port."""
    port = free_port()
    procs.append(subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1",
                                   "--save", "", "--appendonly", "no", "--dir", work],
                                  stdout=subprocess.DEVNULL))
    wait_port(port)
    return port


def start_cluster(work, procs, masters=3):
    """A Redis Cluster of `masters` masters, each with a replica, on free loopback ports, its
    servers added to `procs`; returns its seed list for REDIS_CLUSTER_NODES."""
    ports = []
    for _ in range(masters * 2):
        port = free_port()
        folder = os.path.join(work, f"cluster-{port}")
        os.makedirs(folder)
        procs.append(subprocess.Popen(
            ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", folder, "--cluster-enabled", "yes",
             "--cluster-node-timeout", "1000", "--cluster-port", str(free_port())],
            stdout=subprocess.DEVNULL))
        wait_port(port)
        ports.append(port)
    seeds = [f"127.0.0.1:{p}" for p in ports]
    subprocess.run(["redis-cli", "--cluster", "create", *seeds, "--cluster-replicas", "1",
                    "--cluster-yes"], capture_output=True, timeout=60, check=True)
    deadline = time.monotonic() + 60
    while not all("cluster_state:ok" in subprocess.run(
            ["redis-cli", "-p", str(p), "cluster", "info"], capture_output=True, text=True,
            timeout=10).stdout for p in ports):
        if time.monotonic() > deadline:
            raise RuntimeError("the bench's cluster is not ok after 60 s")
        time.sleep(0.1)
    return ",".join(seeds)


def parse_variant(text):
    """name=exe[,KEY=VALUE...] -> (name, exe, {KEY: VALUE})."""
    name, _, rest = text.partition("=")
    exe, *pairs = rest.split(",")
    extra = dict(p.split("=", 1) for p in pairs)
    return name, os.path.abspath(exe), extra


def start_service(exe, work, redis_port, extra):
    """Starts one service instance in its own folder; returns (process, base URL)."""
    port = free_port()
    folder = tempfile.mkdtemp(dir=work)
    env = {"PATH": os.environ.get("PATH", ""), "APP_PORT": str(port),
           "REDIS_HOST": "127.0.0.1", "REDIS_PORT": str(redis_port)}
    for k, v in extra.items():
        env[k] = str(free_port()) if k.endswith("_PORT") and v == "0" else v
    app = subprocess.Popen([exe], cwd=folder, env=env, stderr=subprocess.DEVNULL)
    wait_port(port)
    return app, f"http://127.0.0.1:{port}"


def create_message(base):
    """A message without expiry; tried for up to 30 s (a new cluster's replicas may still be
    syncing, and with REDIS_WAIT_REPLICAS the creation waits for them)."""
    req = urllib.request.Request(base + "/create", data=b"textarea=bench&expiration=-1h",
                                 headers={"Content-Type": "application/x-www-form-urlencoded"})
    deadline = time.monotonic() + 30
    while True:
        try:
            with urllib.request.urlopen(req) as r:
                return re.search(rb'"uid":"([^"]+)"', r.read()).group(1).decode()
        except urllib.error.HTTPError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def compare(args, conns_list):
    variants = [parse_variant(v) for v in args.variant]
    work = tempfile.mkdtemp(prefix="sablenote-bench-")
    procs = []
    try:
        redis_port = start_redis(work, procs)
        seeds = None
        if any(extra.get("REDIS_CLUSTER_NODES") == "cluster" for _, _, extra in variants):
            seeds = start_cluster(work, procs)
        services = {}
        for name, exe, extra in variants:
            if extra.get("REDIS_CLUSTER_NODES") == "cluster":
                extra = dict(extra, REDIS_CLUSTER_NODES=seeds)
            app, base = start_service(exe, work, redis_port, extra)
            procs.append(app)
            services[name] = (app, base, create_message(base))
        workloads = {
            "home page": ("/", None),
            "static file": ("/public/css/style.css", None),
            "creation": ("/create", "create.lua"),
            "create-then-read": ("", "cycle.lua"),
            "confirmation page": (None, None),  # /r/<the variant's own message>
        }
        if args.cluster:  # only what reaches Redis
            workloads = {w: workloads[w] for w in ("creation", "confirmation page",
                                                    "create-then-read")}
        if args.workload:
            unknown = [w for w in args.workload if w not in workloads]
            if unknown:
                raise SystemExit(f"--workload: no workload {unknown[0]!r}; "
                                 f"there are {', '.join(map(repr, workloads))}")
            workloads = {w: workloads[w] for w in args.workload}
        rates = {}
        cpu = {}
        for rnd in range(args.rounds):
            for c in conns_list:
                for wname, (path, script) in workloads.items():
                    for vname, (app, base, uid) in services.items():
                        url = base + (path if path is not None else "/r/" + uid)
                        before = cpu_seconds(app.pid)
                        r = wrk(url, c, args.seconds, script)
                        spent = cpu_seconds(app.pid) - before
                        rates.setdefault((wname, c, vname), []).append(r)
                        cpu.setdefault((wname, c, vname), []).append(
                            spent / max(1.0, r["rps"] * args.seconds) * 1e6)
            print(f"round {rnd + 1}/{args.rounds} done", file=sys.stderr)
        med = statistics.median
        names = [v[0] for v in variants]
        head = f"{'workload':<20}{'conns':>6}"
        for n in names:
            head += f"{n + ' req/s':>18}{'us/req':>8}{'p99 ms':>8}"
        for n in names[1:]:
            head += f"{'  ' + n + '/' + names[0]:>16}"
        print("\n" + head)
        for wname in workloads:
            for c in conns_list:
                line = f"{wname:<20}{c:>6}"
                for n in names:
                    runs = rates[(wname, c, n)]
                    line += (f"{med([r['rps'] for r in runs]):>18.0f}{med(cpu[(wname, c, n)]):>8.1f}"
                             f"{med([r['p99'] for r in runs]):>8.2f}")
                first = med([r["rps"] for r in rates[(wname, c, names[0])]])
                for n in names[1:]:
                    line += f"{med([r['rps'] for r in rates[(wname, c, n)]]) / first:>16.3f}"
                print(line)
        errors = sum(r["errors"] for runs in rates.values() for r in runs)
        print(f"\nfailed requests: {errors}")
        for vname, (app, _, _) in services.items():
            print(f"peak resident memory of {vname}: {peak_rss_kib(app.pid) / 1024:.1f} MiB")
    finally:
        for p in reversed(procs):
            stop_process(p)
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--variant", action="append", default=[],
                    help="name=exe[,KEY=VALUE...]; twice or more to compare (a *_PORT=0 gets a free port)")
    ap.add_argument("--cluster", action="store_true",
                    help="one server, the cluster, and the cluster with REDIS_WAIT_REPLICAS=1")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--conns", default="32,256")
    ap.add_argument("--exe", default=os.path.join(ROOT, "build", "sablenote"))
    ap.add_argument("--workload", action="append", default=[],
                    help="with --variant: run only this workload (\"creation\"...); once or more")
    args = ap.parse_args()
    args.exe = os.path.abspath(args.exe)
    conns_list = [int(c) for c in args.conns.split(",")]
    if args.cluster and not args.variant:
        args.variant = [f"one-server={args.exe}", f"cluster={args.exe},REDIS_CLUSTER_NODES=cluster",
                        f"wait1={args.exe},REDIS_CLUSTER_NODES=cluster,REDIS_WAIT_REPLICAS=1"]
    if args.variant:
        if len(args.variant) < 2:
            ap.error("--variant: give two or more to compare")
        compare(args, conns_list)
        return

    work = tempfile.mkdtemp(prefix="sablenote-bench-")
    os.chmod(work, 0o755)  # nginx workers run as an unprivileged user
    procs = []
    try:
        redis_port = start_redis(work, procs)

        app_port = free_port()
        env = {"PATH": os.environ.get("PATH", ""), "APP_PORT": str(app_port),
               "REDIS_HOST": "127.0.0.1", "REDIS_PORT": str(redis_port)}
        app = subprocess.Popen([args.exe], cwd=work, env=env, stderr=subprocess.DEVNULL)
        procs.append(app)
        wait_port(app_port)
        base = f"http://127.0.0.1:{app_port}"

        nginx_port = free_port()
        os.makedirs(os.path.join(work, "www", "public", "css"))
        with urllib.request.urlopen(base + "/public/css/style.css") as r:
            open(os.path.join(work, "www", "public", "css", "style.css"), "wb").write(r.read())
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""worker_processes 2; pid {work}/nginx.pid; error_log {work}/nginx.err;
events {{ worker_connections 4096; }}
http {{ access_log off; sendfile on; tcp_nopush on; keepalive_requests 1000000;
  types {{ text/css css; }}
  server {{ listen 127.0.0.1:{nginx_port}; root {work}/www; }} }}
""")
        nginx = subprocess.Popen(["nginx", "-c", conf, "-p", work, "-g", "daemon off;"],
                                 stderr=subprocess.DEVNULL)
        procs.append(nginx)
        wait_port(nginx_port)

        # A stored message without expiry for the confirmation page.
        req = urllib.request.Request(base + "/create", data=b"textarea=bench&expiration=-1h",
                                     headers={"Content-Type": "application/x-www-form-urlencoded"})
        with urllib.request.urlopen(req) as r:
            uid = re.search(rb'"uid":"([^"]+)"', r.read()).group(1).decode()

        workloads = {
            "home page": (base + "/", None),
            "static file": (base + "/public/css/style.css", None),
            "creation": (base + "/create", "create.lua"),
            "create-then-read": (base, "cycle.lua"),
            "confirmation page": (base + "/r/" + uid, None),
            "nginx static": (f"http://127.0.0.1:{nginx_port}/public/css/style.css", None),
        }
        results = {(w, c): [] for w in workloads for c in conns_list}
        cpu = {(w, c): [] for w in workloads for c in conns_list}  # the service's us per request
        redis_rates = {(t, c): [] for t in ("set", "get") for c in conns_list}
        for rnd in range(args.rounds):
            for c in conns_list:
                for name, (url, script) in workloads.items():
                    before = cpu_seconds(app.pid)
                    r = wrk(url, c, args.seconds, script)
                    spent = cpu_seconds(app.pid) - before
                    results[(name, c)].append(r)
                    if name != "nginx static":
                        cpu[(name, c)].append(spent / max(1.0, r["rps"] * args.seconds) * 1e6)
                for t in ("set", "get"):
                    redis_rates[(t, c)].append(redis_benchmark(redis_port, t, c, 100000))
            print(f"round {rnd + 1}/{args.rounds} done", file=sys.stderr)
        rss_mib = peak_rss_kib(app.pid) / 1024

        med = lambda xs: statistics.median(xs)
        print(f"\n{'workload':<20}{'conns':>6}{'req/s':>11}{'p50 ms':>9}{'p99 ms':>9}{'errors':>8}"
              f"{'us/req':>8}")
        for (name, c), runs in results.items():
            # The service's user + system CPU per request; not measured for nginx.
            us = f"{med(cpu[(name, c)]):>8.1f}" if cpu[(name, c)] else f"{'-':>8}"
            print(f"{name:<20}{c:>6}{med([r['rps'] for r in runs]):>11.0f}"
                  f"{med([r['p50'] for r in runs]):>9.2f}{med([r['p99'] for r in runs]):>9.2f}"
                  f"{sum(r['errors'] for r in runs):>8}{us}")
        for (t, c), rates in redis_rates.items():
            print(f"{'redis-benchmark ' + t:<20}{c:>6}{med(rates):>11.0f}")
        print(f"\npeak resident memory of the service: {rss_mib:.1f} MiB (target <= 16)")

        print(f"\n{'ratio':<44}{'conns':>6}{'value':>8}{'target':>8}  met")
        def ratio(label, num, den, c, target):
            v = num / den
            print(f"{label:<44}{c:>6}{v:>8.2f}{target:>8.2f}  {'yes' if v >= target else 'NO'}")
        for c in conns_list:
            rps = lambda w: med([r["rps"] for r in results[(w, c)]])
            ratio("static file / nginx", rps("static file"), rps("nginx static"), c, 0.9)
            ratio("creation / redis-benchmark set", rps("creation"), med(redis_rates[("set", c)]), c, 0.55)
            ratio("creation / home page", rps("creation"), rps("home page"), c, 0.5)
            ratio("confirmation page / redis-benchmark get", rps("confirmation page"),
                  med(redis_rates[("get", c)]), c, 0.55)
            ratio("create-then-read / redis-benchmark set", rps("create-then-read"),
                  med(redis_rates[("set", c)]), c, 0.45)
        worst = max(med([r["p99"] for r in results[(w, max(conns_list))]]) for w in workloads
                    if w != "nginx static")
        print(f"\nworst p99 at {max(conns_list)} connections: {worst:.2f} ms (target <= 10)")
    finally:
        for p in reversed(procs):
            stop_process(p)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
