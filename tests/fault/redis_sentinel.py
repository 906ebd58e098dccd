"""A master, its replicas and three sentinels on loopback, for the fault scenarios.

start_group() starts a master and `replicas` replicas (Harness redis-servers, which the Harness
stops by PID), then `sentinels` sentinels (`redis-server <config> --sentinel`, each with its own
writable config file, down-after-milliseconds 1000, failover-timeout 3000, quorum 2), and waits,
bounded, until every sentinel knows the master, its replicas and the other sentinels. Only the
standard library is used.
"""
import os
import subprocess
import time

from harness import Redis, free_port, start_on_free_ports, stop_process, wait_port
from redis_cluster import wait_replicas

MASTER_NAME = "mymaster"
DOWN_AFTER_MS = 1000
FAILOVER_TIMEOUT_MS = 3000


class Sentinel(Redis):
    """A Harness Redis (cli, kill) started in sentinel mode from a config file of its own."""

    def __init__(self, harness, port, master_port, replicas):
        super().__init__(harness, port, os.path.join(harness.work, f"sentinel-{port}"), [])
        os.makedirs(self.dir, exist_ok=True)
        self.config = os.path.join(self.dir, "sentinel.conf")
        with open(self.config, "w") as f:
            f.write(f"port {port}\nbind 127.0.0.1\ndir {self.dir}\n"
                    f"sentinel monitor {MASTER_NAME} 127.0.0.1 {master_port} 2\n"
                    f"sentinel down-after-milliseconds {MASTER_NAME} {DOWN_AFTER_MS}\n"
                    f"sentinel failover-timeout {MASTER_NAME} {FAILOVER_TIMEOUT_MS}\n"
                    f"sentinel parallel-syncs {MASTER_NAME} {replicas}\n")

    def start(self):
        # The config file, written by the sentinel as it learns, keeps what it knew across a stop.
        self.proc = subprocess.Popen(["redis-server", self.config, "--sentinel", "--logfile",
                                      os.path.join(self.dir, "sentinel.log")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.harness.processes.append(self.proc)
        wait_port(self.port, proc=self.proc, log_path=os.path.join(self.dir, "sentinel.log"))
        return self

    def stop(self):
        stop_process(self.proc)

    def master_address(self):
        """'host:port' of the master as this sentinel names it now, or None."""
        out = self.cli("sentinel", "get-master-addr-by-name", MASTER_NAME).split()
        return f"{out[0]}:{out[1]}" if len(out) == 2 else None


def start_group(h, replicas=2, sentinels=3):
    """Returns (master, [replicas], [sentinels]), all running and known to each other."""
    master = h.redis(extra_args=["--appendonly", "no"])
    copies = [h.redis(extra_args=["--appendonly", "no", "--replicaof", "127.0.0.1",
                                  str(master.port)]) for _ in range(replicas)]
    wait_replicas(master, replicas)
    watchers = [start_on_free_ports(lambda: Sentinel(h, free_port(), master.port, replicas).start())
                for _ in range(sentinels)]
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        ready = True
        for s in watchers:
            info = s.cli("sentinel", "master", MASTER_NAME).split("\n")
            fields = dict(zip(info[0::2], info[1::2]))
            if fields.get("num-slaves") != str(replicas) or \
                    fields.get("num-other-sentinels") != str(sentinels - 1):
                ready = False
        if ready:
            return master, copies, watchers
        time.sleep(0.2)
    raise RuntimeError("the sentinels did not learn the group in 30 s")


def sentinel_env(watchers, wait_replicas_setting=0):
    return {"REDIS_SENTINELS": ",".join(f"127.0.0.1:{s.port}" for s in watchers),
            "REDIS_SENTINEL_MASTER": MASTER_NAME,
            "REDIS_WAIT_REPLICAS": str(wait_replicas_setting)}


def writes_seen(node):
    """The "set" and "getdel" calls that `node` has run (from INFO commandstats)."""
    total = 0
    for line in node.cli("info", "commandstats").splitlines():
        if line.startswith(("cmdstat_set:", "cmdstat_getdel:")):
            total += int(line.split("calls=", 1)[1].split(",", 1)[0])
    return total
