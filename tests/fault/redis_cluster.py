"""A Redis Cluster on loopback for the fault scenarios, and the small tools they share.

start_cluster() starts 3 masters with one replica each (cluster-node-timeout 1000), made with
`redis-cli --cluster create`, and waits, bounded, until every node says cluster_state:ok. The
nodes are Harness redis-servers: the Harness stops them by PID. Resp is a tiny RESP client for
the scenarios that send many cluster commands (resharding), where a redis-cli per command would
be too slow. Only the standard library is used.
"""
import socket
import subprocess
import time

from harness import free_port, start_on_free_ports

SLOTS = 16384


def crc16(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def key_slot(key):
    key = key.encode()
    start = key.find(b"{")
    if start >= 0:
        end = key.find(b"}", start + 1)
        if end > start + 1:
            key = key[start + 1:end]
    return crc16(key) % SLOTS


def cluster_node(h, port=None):
    """One redis-server in cluster mode (not yet part of a cluster); without `port`, on free
    ports, other ones should its bus port be taken."""
    def start():
        return h.redis(port=port, extra_args=["--cluster-enabled", "yes", "--cluster-node-timeout",
                                              "1000", "--cluster-port", str(free_port()),
                                              "--appendonly", "no"])
    return start() if port else start_on_free_ports(start)


def create_cluster(nodes, replicas=1):
    addresses = [f"127.0.0.1:{n.port}" for n in nodes]
    subprocess.run(["redis-cli", "--cluster", "create", *addresses, "--cluster-replicas",
                    str(replicas), "--cluster-yes"], capture_output=True, timeout=30, check=True)
    wait_ok(nodes)


def start_cluster(h, masters=3, replicas=1, spare=0):
    """Starts and creates the cluster; returns (its nodes, `spare` more nodes outside it)."""
    nodes = [cluster_node(h) for _ in range(masters * (replicas + 1) + spare)]
    extra = nodes[len(nodes) - spare:]
    nodes = nodes[:len(nodes) - spare]
    create_cluster(nodes, replicas)
    return nodes, extra


def start_cluster_losing_one(h):
    """Starts the cluster, plus a seventh node that gives one master (the one to lose) a second
    replica, so that its promoted replica still has one. Returns (every node, that master)."""
    nodes, (extra,) = start_cluster(h, spare=1)
    victim = next(n for n in nodes if n.cli("role").startswith("master"))
    victim_id = victim.cli("cluster", "myid")
    subprocess.run(["redis-cli", "--cluster", "add-node", f"127.0.0.1:{extra.port}",
                    f"127.0.0.1:{victim.port}", "--cluster-slave", "--cluster-master-id",
                    victim_id], capture_output=True, timeout=30, check=True)
    nodes.append(extra)
    wait_ok(nodes)
    wait_replicas(victim, 2)
    return nodes, victim


def wait_ok(nodes, limit=30):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if all("cluster_state:ok" in n.cli("cluster", "info") for n in nodes):
            return
        time.sleep(0.1)
    raise RuntimeError("the cluster is not ok")


def wait_replicas(master, count, limit=30):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if master.cli("info", "replication").count("state=online") >= count:
            return
        time.sleep(0.1)
    raise RuntimeError("the replicas did not catch up")


def masters_of(nodes):
    return [n for n in nodes if n.cli("role").startswith("master")]


def slots_of(node):
    """The slots that `node` serves as a master, from CLUSTER SLOTS seen by itself."""
    out = node.cli("cluster", "slots").split("\n")
    owned = set()
    # redis-cli prints each range as start, end, host, port, id, ... one value per line.
    for i in range(len(out) - 3):
        if out[i + 2] == "127.0.0.1" and out[i + 3] == str(node.port) and \
                out[i].isdigit() and out[i + 1].isdigit():
            owned.update(range(int(out[i]), int(out[i + 1]) + 1))
    return owned


class RedisError(Exception):
    pass


class Resp:
    """One connection to one node; command() sends a command and reads its reply."""

    def __init__(self, port, timeout=10.0):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def close(self):
        self.sock.close()

    def command(self, *args):
        out = [f"*{len(args)}\r\n".encode()]
        for a in args:
            a = a if isinstance(a, bytes) else str(a).encode()
            out.append(f"${len(a)}\r\n".encode() + a + b"\r\n")
        self.sock.sendall(b"".join(out))
        return self._reply()

    def _line(self):
        while b"\r\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("the node closed the connection")
            self.buf += data
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _exactly(self, n):
        while len(self.buf) < n + 2:
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("the node closed the connection")
            self.buf += data
        data, self.buf = self.buf[:n], self.buf[n + 2:]
        return data

    def _reply(self):
        line = self._line()
        kind, rest = line[:1], line[1:]
        if kind == b"+":
            return rest.decode()
        if kind == b"-":
            raise RedisError(rest.decode())
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            return None if n < 0 else self._exactly(n)
        if kind == b"*":
            n = int(rest)
            return None if n < 0 else [self._reply() for _ in range(n)]
        raise RedisError(f"unexpected reply {line!r}")
