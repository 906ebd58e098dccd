#!/usr/bin/env bash
# Compares the store client with redis-benchmark at 50 concurrent commands, on a private
# redis-server on a free loopback port. Usage: bench/store.sh [build-dir] [seconds]
# The build dir (default: build, the release preset's) must hold bench/store_bench:
#   cmake --preset release && cmake --build --preset release --target store_bench
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-5}
concurrency=50
bench=$build/bench/store_bench
[[ -x $bench ]] || { echo "no $bench: build the store_bench target first" >&2; exit 2; }

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
work=$(mktemp -d "${TMPDIR:-/tmp}/sablenote-store-bench.XXXXXX")
redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no --daemonize no \
  --loglevel warning --dir "$work" >/dev/null &
redis_pid=$!
trap 'kill "$redis_pid" 2>/dev/null; wait "$redis_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  redis-cli -h 127.0.0.1 -p "$port" ping >/dev/null 2>&1 && break
  sleep 0.05
done

ours=$("$bench" --port "$port" --concurrency "$concurrency" --seconds "$seconds")
echo "$ours"
# redis-benchmark: enough requests for about the same time as ours.
set_rate=$(awk '/client SET/ {print $3}' <<<"$ours")
requests=$(awk -v r="$set_rate" -v s="$seconds" 'BEGIN { n = int(r * s); print (n < 10000 ? 10000 : n) }')
theirs=$(redis-benchmark -h 127.0.0.1 -p "$port" -c "$concurrency" -n "$requests" -t set,get -q \
  | tr '\r' '\n' | grep -E '^(SET|GET): [0-9.]+ requests per second' | sed 's/, p50.*//')
echo "$theirs" | sed 's/^/redis-benchmark /'

for command in SET GET; do
  a=$(awk -v c="$command" '$2 == c":" {print $3}' <<<"$ours")
  b=$(awk -v c="$command" '$1 == c":" {print $2}' <<<"$theirs")
  awk -v c="$command" -v a="$a" -v b="$b" \
    'BEGIN { printf "ratio %s: %.2f (client %.0f / redis-benchmark %.0f requests per second)\n", c, a / b, a, b }'
done
