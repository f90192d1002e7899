#!/usr/bin/env bash
# Soak: 100 pipelines due every second against a local source and a local
# receiver, for N minutes (default 10). Reports the service's resident memory,
# open file descriptors and threads at the start and the end (and every
# minute between), the runs that were due, the runs logged, and the failures.
# Not part of CI.
#
#   bash bench/soak.sh [MINUTES] [PIPELINES]
#
# Uses the release build in ${TOVALO_BUILD_DIR:-build/release}, building what
# is missing. Traffic stays on 127.0.0.1; everything it starts is stopped at
# the end.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
minutes="${1:-10}"
count="${2:-100}"
build="${TOVALO_BUILD_DIR:-build/release}"

if [ ! -x "$build/tovalo" ] || [ ! -x "$build/tools/demo_source" ] ||
   [ ! -x "$build/tools/sendaro_receiver" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVALO_BUILD_TESTS=OFF \
    -DTOVALO_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j2 --target tovalo demo_source sendaro_receiver
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
source_port="$(free_port)"
receiver_port="$(free_port)"

mkdir -p "$work/data"
cat >"$work/data/prices.json" <<'JSON'
{"result": {"prices": [
  {"id": 1, "code": "EUR", "region": "west", "price": 101.25},
  {"id": 2, "code": "USD", "region": "west", "price": 98.5},
  {"id": 3, "code": "JPY", "region": "east", "price": 0.675},
  {"id": 4, "code": "INR", "region": "east", "price": 1.2}
]}}
JSON

"$build/tools/demo_source" --port "$source_port" --dir "$work/data" >/dev/null 2>&1 &
pids+=($!)
"$build/tools/sendaro_receiver" --port "$receiver_port" >/dev/null 2>&1 &
pids+=($!)

python3 - "$count" "$source_port" "$receiver_port" >"$work/pipelines.json" <<'PY'
import json, sys
count, source, receiver = int(sys.argv[1]), sys.argv[2], sys.argv[3]
pipelines = [{
    "name": f"soak{i:03d}",
    "cronPattern": "@every 1s",
    "source": f"http://127.0.0.1:{source}/prices.json",
    "sourceType": "JSON",
    "httpMethod": "GET",
    "isMultiple": True,
    "groupBy": "region",
    "dataPath": ["result"],
    "recordTag": "prices",
    "primaryFields": ["id", "code"],
    "separator": "-",
    "queryParams": {"from": "NOW - 1D", "to": "NOW"},
    "sendaroUrl": f"ws://127.0.0.1:{receiver}",
    "sendaroAuthData": {"client": "soak"},
    "timestampPattern": "YYYY-MM-DDThh:mm:sszz",
    "datePattern": "YYYY-MM-DD",
    "timezone": "UTC",
} for i in range(count)]
print(json.dumps({"pipelines": pipelines}, indent=1))
PY

# Let the servers come up.
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$source_port") 2>/dev/null &&
     (exec 3<>"/dev/tcp/127.0.0.1/$receiver_port") 2>/dev/null; then break; fi
  sleep 0.1
done

"$build/tovalo" run -d -c "$work/pipelines.json" -l "$work/tovalo.log" &
service=$!
pids+=("$service")

sample() {
  local rss fds threads
  rss="$(awk '/^VmRSS/ {print $2}' "/proc/$service/status")"
  threads="$(awk '/^Threads/ {print $2}' "/proc/$service/status")"
  fds="$(ls "/proc/$service/fd" | wc -l)"
  printf '%-8s rss=%6d KiB  fds=%4d  threads=%4d  logged=%7d  failures=%d\n' "$1" "$rss" "$fds" \
    "$threads" "$(grep -c -e "Successfully ran" -e " error: " "$work/tovalo.log" || true)" \
    "$(grep -c " error: " "$work/tovalo.log" || true)"
}

# Warm-up: the first minute's figures include the allocator's growth to its
# working size; the start figures are taken after it.
sleep 20
start_s=$(date +%s)
start_logged="$(grep -c -e "Successfully ran" -e " error: " "$work/tovalo.log" || true)"
sample start
end_s=$((start_s + minutes * 60))
while [ "$(date +%s)" -lt "$end_s" ]; do
  left=$((end_s - $(date +%s)))
  sleep $((left < 60 ? left : 60))
  kill -0 "$service" 2>/dev/null || { echo "the service ended"; exit 1; }
  sample "+$(( ($(date +%s) - start_s) / 60 ))m"
done
sample end
elapsed=$(($(date +%s) - start_s))
logged=$(( $(grep -c -e "Successfully ran" -e " error: " "$work/tovalo.log" || true) - start_logged ))
failures="$(grep -c " error: " "$work/tovalo.log" || true)"
echo "pipelines=$count seconds=$elapsed due=$((count * elapsed)) runs_logged=$logged failures=$failures"
grep " error: " "$work/tovalo.log" | sed 's/^[0-9/: ]*//' | sort | uniq -c | sort -rn | head -5 || true
