#!/usr/bin/env bash
# Runs in flight: N pipelines due every second against a local source that
# takes each request and never answers, so every run stays in flight until
# its request limit ends it. Samples the service's threads, open descriptors
# and resident memory every few seconds, with the runs skipped at the bound.
# The plateau divided by the bound gives the cost of one run in flight.
# Not part of CI.
#
#   bash bench/schedules_runs_in_flight.sh [SECONDS] [PIPELINES] [PATTERN]
#
# PATTERN is every pipeline's cronPattern, "* * * * * * *" (every second) by
# default; "@every 1MS" makes one pipeline due a thousand times a second.
# TOVALO_BENCH_CLOSE_AFTER=S makes the source drop each connection after S
# seconds instead of holding it, so that the runs in flight are replaced by
# new ones every S seconds (the turnover that shows memory kept per run).
#
# Uses the release build in ${TOVALO_BUILD_DIR:-build/release}, building what
# is missing. Traffic stays on 127.0.0.1; everything it starts is stopped at
# the end.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
seconds="${1:-60}"
count="${2:-300}"
pattern="${3:-* * * * * * *}"
build="${TOVALO_BUILD_DIR:-build/release}"

if [ ! -x "$build/tovalo" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVALO_BUILD_TESTS=OFF \
    -DTOVALO_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j2 --target tovalo
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"

# The silent source: accepts, reads, answers nothing, closes only when the
# client does (or after TOVALO_BENCH_CLOSE_AFTER seconds).
python3 - "$port" "${TOVALO_BENCH_CLOSE_AFTER:-0}" <<'PY' &
import selectors, socket, sys, time
close_after = float(sys.argv[2])
opened = {}
sel = selectors.DefaultSelector()
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", int(sys.argv[1])))
server.listen(4096)
server.setblocking(False)
sel.register(server, selectors.EVENT_READ)
while True:
    if close_after > 0:
        now = time.monotonic()
        for conn, since in list(opened.items()):
            if now - since >= close_after:
                del opened[conn]
                sel.unregister(conn)
                conn.close()
    for key, _ in sel.select(timeout=0.2 if close_after > 0 else None):
        if key.fileobj is server:
            try:
                conn, _ = server.accept()
            except OSError:
                continue
            conn.setblocking(False)
            sel.register(conn, selectors.EVENT_READ)
            if close_after > 0:
                opened[conn] = time.monotonic()
        else:
            try:
                data = key.fileobj.recv(65536)
            except OSError:
                data = b""
            if not data:
                opened.pop(key.fileobj, None)
                sel.unregister(key.fileobj)
                key.fileobj.close()
PY
pids+=($!)

python3 - "$count" "$port" "$pattern" >"$work/pipelines.json" <<'PY'
import json, sys
count, port, pattern = int(sys.argv[1]), sys.argv[2], sys.argv[3]
print(json.dumps({"pipelines": [{
    "name": f"slow{i:03d}",
    "cronPattern": pattern,
    "source": f"http://127.0.0.1:{port}/never",
    "sourceType": "JSON",
    "httpMethod": "GET",
    "isMultiple": False,
    "primaryFields": ["id"],
    "sendaroUrl": "ws://127.0.0.1:9",
    "timestampPattern": "YYYY-MM-DD",
    "datePattern": "YYYY-MM-DD",
    "timezone": "UTC",
} for i in range(count)]}, indent=1))
PY

for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.1
done

"$build/tovalo" run -d -c "$work/pipelines.json" -l "$work/tovalo.log" &
service=$!
pids+=("$service")
sleep 1
idle_threads="$(awk '/^Threads/ {print $2}' "/proc/$service/status")"

sample() {
  local rss fds threads
  rss="$(awk '/^VmRSS/ {print $2}' "/proc/$service/status")"
  threads="$(awk '/^Threads/ {print $2}' "/proc/$service/status")"
  fds="$(ls "/proc/$service/fd" | wc -l)"
  printf '%-6s rss=%7d KiB  fds=%5d  threads=%5d  skipped=%7d  other_errors=%d\n' "$1" "$rss" \
    "$fds" "$threads" "$(grep -c "run skipped" "$work/tovalo.log" || true)" \
    "$(grep " error: " "$work/tovalo.log" | grep -vc "run skipped" || true)"
}

echo "pipelines=$count, \"$pattern\"; threads at start: $idle_threads"
start_s=$(date +%s)
while [ $(( $(date +%s) - start_s )) -lt "$seconds" ]; do
  sleep 5
  kill -0 "$service" 2>/dev/null || { echo "the service ended"; tail -5 "$work/tovalo.log"; exit 1; }
  sample "+$(( $(date +%s) - start_s ))s"
done
grep " error: " "$work/tovalo.log" | sed 's/^[0-9/: ]*//; s/slow[0-9]*/slowNNN/; s/[0-9]\+ runs/N runs/' |
  sort | uniq -c | sort -rn | head -5 || true
