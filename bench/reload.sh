#!/usr/bin/env bash
# Reloads: the service's resident memory and the time of a reload over many
# reloads that change every pipeline (SIGHUP after rewriting the file). Both
# must stay flat: the jobs a reload replaces are freed. Prints the figures at
# a few reloads along the way. Not part of CI.
#
#   bash bench/reload.sh [RELOADS] [PIPELINES] [PATTERN]
#
# 1,000 reloads of 50 pipelines by default; "1000 5000" is the large case.
# PATTERN is every pipeline's cronPattern ("@every 1h" by default, so that
# only the reloads are measured; "@every 1s" adds runs in flight across them).
# Uses the release build in ${TOVALO_BUILD_DIR:-build/release}, building what
# is missing. Traffic stays on 127.0.0.1.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
reloads="${1:-1000}"
count="${2:-50}"
pattern="${3:-@every 1h}"
build="${TOVALO_BUILD_DIR:-build/release}"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVALO_BUILD_TESTS=OFF \
    -DTOVALO_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j2 --target tovalo demo_source sendaro_receiver >/dev/null

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
freeport() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
src="$(freeport)"
"$build/tools/demo_source" --port "$src" --dir examples/demo-data >/dev/null 2>&1 &
pids+=($!)
rcv="$(freeport)"
"$build/tools/sendaro_receiver" --port "$rcv" >/dev/null 2>&1 &
pids+=($!)

# The file of generation GEN: every pipeline differs from the generation
# before in its query, so each reload changes all of them.
write_file() {
  python3 - "$count" "$pattern" "$src" "$rcv" "$1" >"$work/pipelines.json.new" <<'PY'
import json, sys
count, pattern, src, rcv, gen = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
print(json.dumps({"pipelines": [{
    "name": f"p{i:05d}",
    "cronPattern": pattern,
    "source": f"http://127.0.0.1:{src}/prices.json",
    "sourceType": "JSON",
    "httpMethod": "GET",
    "isMultiple": False,
    "dataPath": ["result"],
    "recordTag": "prices",
    "primaryFields": ["id", "code"],
    "queryParams": {"generation": gen},
    "sendaroUrl": f"ws://127.0.0.1:{rcv}",
    "timestampPattern": "YYYY-MM-DD",
    "datePattern": "YYYY-MM-DD",
    "timezone": "UTC",
} for i in range(count)]}))
PY
  mv "$work/pipelines.json.new" "$work/pipelines.json"
}

write_file 0
"$build/tovalo" run -d -c "$work/pipelines.json" -l "$work/tovalo.log" &
service=$!
pids+=("$service")
for _ in $(seq 600); do
  grep -q "Started Tovalo" "$work/tovalo.log" 2>/dev/null && break
  sleep 0.1
done

rss() { awk '/^VmRSS/ {print $2}' "/proc/$service/status"; }
echo "$count pipelines on \"$pattern\", $reloads reloads changing every one"
printf '| reload | RSS KiB | reload ms |\n|---|---|---|\n'
printf '| 0 | %s | - |\n' "$(rss)"
for gen in $(seq 1 "$reloads"); do
  write_file "$gen"
  before="$(grep -c "reloaded:" "$work/tovalo.log" || true)"
  t0="$(date +%s%N)"
  kill -HUP "$service"
  until [ "$(grep -c "reloaded:" "$work/tovalo.log" || true)" -gt "$before" ]; do sleep 0.005; done
  t1="$(date +%s%N)"
  case "$gen" in
    1 | 10 | 50 | 100 | 250 | 500 | 750 | 1000)
      printf '| %d | %s | %d |\n' "$gen" "$(rss)" $(( (t1 - t0) / 1000000 ))
      ;;
  esac
done
kill -TERM "$service"
wait "$service" || true
tail -1 "$work/tovalo.log"
