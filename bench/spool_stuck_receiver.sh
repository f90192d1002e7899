#!/usr/bin/env bash
# Runs in flight with --spool and a receiver that never answers the opening
# handshake: STUCK pipelines send there, one more ("good") to an honest
# receiver, all due every PATTERN. Samples, every few seconds, the runs in
# flight (the metrics endpoint's tovalo_pipeline_runs_in_flight, summed),
# the lines of skipped runs, the good pipeline's successes and the messages
# waiting in the spool. Without the spool holding runs, the runs in flight
# stay at the stuck pipelines' first runs (each waits out the 45 s dial
# limit) and nothing is skipped. Not part of CI.
#
#   bash bench/spool_stuck_receiver.sh [SECONDS] [STUCK] [PATTERN]
#
# Uses the release build in ${TOVALO_BUILD_DIR:-build/release} (tovalo and
# tools/sendaro_receiver), building what is missing. Traffic stays on
# 127.0.0.1; everything it starts is stopped at the end.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
seconds="${1:-80}"
stuck="${2:-1}"
pattern="${3:-@every 500MS}"
build="${TOVALO_BUILD_DIR:-build/release}"

if [ ! -x "$build/tovalo" ] || [ ! -x "$build/tools/sendaro_receiver" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVALO_BUILD_TESTS=OFF \
    -DTOVALO_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j2 --target tovalo sendaro_receiver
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
silent_port="$(free_port)"
good_port="$(free_port)"
metrics_port="$(free_port)"

# The source: one small record for every request.
mkdir -p "$work/www"
echo '[{"id": "1"}]' >"$work/www/o.json"
python3 -m http.server "$source_port" --bind 127.0.0.1 --directory "$work/www" \
  >/dev/null 2>&1 &
pids+=($!)
"$build/tools/sendaro_receiver" --port "$silent_port" --mode no-answer >/dev/null 2>&1 &
pids+=($!)
"$build/tools/sendaro_receiver" --port "$good_port" >/dev/null 2>&1 &
pids+=($!)

python3 - "$stuck" "$source_port" "$silent_port" "$good_port" "$pattern" \
  >"$work/pipelines.json" <<'PY'
import json, sys
stuck, source, silent, good, pattern = int(sys.argv[1]), *sys.argv[2:5], sys.argv[5]
def pipeline(name, port):
    return {"name": name, "cronPattern": pattern,
            "source": f"http://127.0.0.1:{source}/o.json", "sourceType": "JSON",
            "httpMethod": "GET", "isMultiple": False, "primaryFields": ["id"],
            "sendaroUrl": f"ws://127.0.0.1:{port}", "timestampPattern": "YYYY-MM-DD",
            "datePattern": "YYYY-MM-DD", "timezone": "UTC"}
print(json.dumps({"pipelines": [pipeline(f"stuck{i:03d}", silent) for i in range(stuck)]
                  + [pipeline("good", good)]}, indent=1))
PY

for port in "$source_port" "$silent_port" "$good_port"; do
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
    sleep 0.1
  done
done

"$build/tovalo" run -d -c "$work/pipelines.json" -l "$work/tovalo.log" --spool "$work/spool" \
  --metrics-address "127.0.0.1:$metrics_port" &
service=$!
pids+=("$service")

metric_sum() {
  curl -s "http://127.0.0.1:$metrics_port/metrics" |
    awk -v family="$1" '$1 ~ "^"family"[{ ]" || $1 == family {sum += $2} END {print sum + 0}'
}

echo "stuck=$stuck pipelines + 1 good, \"$pattern\", --spool"
start_s=$(date +%s)
while [ $(( $(date +%s) - start_s )) -lt "$seconds" ]; do
  sleep 10
  kill -0 "$service" 2>/dev/null || { echo "the service ended"; tail -5 "$work/tovalo.log"; exit 1; }
  printf '+%-4ss in_flight=%4s  skipped=%5d  good_ok=%5d  kept=%6d  spooled=%6s  rss=%7d KiB\n' \
    "$(( $(date +%s) - start_s ))" "$(metric_sum tovalo_pipeline_runs_in_flight)" \
    "$(grep -c "run skipped" "$work/tovalo.log" || true)" \
    "$(grep -c "Successfully ran the pipeline for 'good'" "$work/tovalo.log" || true)" \
    "$(grep -c "(message kept in the spool)" "$work/tovalo.log" || true)" \
    "$(metric_sum tovalo_spool_messages)" \
    "$(awk '/^VmRSS/ {print $2}' "/proc/$service/status")"
done
stop_s=$(date +%s%N)
kill -TERM "$service"
status=0
wait "$service" || status=$?
echo "stop: exit status $status after $(( ($(date +%s%N) - stop_s) / 1000000 )) ms"
