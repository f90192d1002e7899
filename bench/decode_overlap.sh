#!/usr/bin/env bash
# Memory when large runs overlap: PIPELINES pipelines due every second fetch
# a gzip JSON body of MIB MiB (decoded) each, so that their decoding
# overlaps; the decode memory ceiling (--max-decode-memory CEILING) is what
# bounds the process. Samples the resident memory and its peak (VmHWM) every
# few seconds, with the runs that waited out their share. Then, with
# SINGLE_MIB set, one `once` run of a body of that many MiB under
# /usr/bin/time, for the peak of a single body. Not part of CI.
#
#   bash bench/decode_overlap.sh [SECONDS] [PIPELINES] [MIB] [CEILING]
#   SINGLE_MIB=512 bash bench/decode_overlap.sh 0
#   SINGLE_MIB=512 SINGLE_ORDER=shuffled bash bench/decode_overlap.sh 0
#
# The single body's records come in the order of their keys, or with
# SINGLE_ORDER=shuffled in an order of no relation to them (so that keying
# them has to sort them).
#
# Uses the release build in ${TOVALO_BUILD_DIR:-build/release}, building what
# is missing. Traffic stays on 127.0.0.1; everything it starts is stopped at
# the end.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
seconds="${1:-50}"
count="${2:-1}"
mib="${3:-64}"
ceiling="${4:-2GiB}"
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
receiver_port="$(free_port)"

# Bodies: a list of small records, gzip-coded once, served as they are.
make_body() {  # MiB FILE [sorted|shuffled]
  python3 - "$1" "$2" "${3:-sorted}" <<'PY'
import gzip, random, sys
size, path, order = int(sys.argv[1]) << 20, sys.argv[2], sys.argv[3]
record = b'{"id":"%08d","name":"name of record %08d","price":%d.25,"tags":["a","b","c"]},'
parts, total, i = [b"["], 1, 0
while total < size - 200:
    r = record % (i, i, i % 1000)
    parts.append(r)
    total += len(r)
    i += 1
if order == "shuffled":
    records = parts[1:]
    random.Random(1).shuffle(records)
    parts[1:] = records
parts.append(b'{"id":"last"}]')
with gzip.open(path, "wb", compresslevel=1) as out:
    out.write(b"".join(parts))
PY
}
mkdir -p "$work/www"
make_body "$mib" "$work/www/body.json.gz"
[ -n "${SINGLE_MIB:-}" ] && make_body "$SINGLE_MIB" "$work/www/single.json.gz" "${SINGLE_ORDER:-sorted}"

python3 - "$source_port" "$work/www" <<'PY' &
import http.server, sys, os
root = sys.argv[2]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        path = os.path.join(root, self.path.lstrip("/") + ".gz")
        with open(path, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
PY
pids+=($!)
"$build/tools/sendaro_receiver" --port "$receiver_port" --max-message-bytes 2147483647 \
  >/dev/null 2>&1 &
pids+=($!)

pipelines() {  # COUNT PATH
  python3 - "$1" "$source_port" "$receiver_port" "$2" <<'PY'
import json, sys
count, source, receiver, path = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
print(json.dumps({"pipelines": [{
    "name": f"large{i:02d}", "cronPattern": "* * * * * * *",
    "source": f"http://127.0.0.1:{source}/{path}", "sourceType": "JSON", "httpMethod": "GET",
    "isMultiple": False, "primaryFields": ["id"], "sendaroUrl": f"ws://127.0.0.1:{receiver}",
    "timestampPattern": "YYYY-MM-DD", "datePattern": "YYYY-MM-DD", "timezone": "UTC",
} for i in range(count)]}, indent=1))
PY
}

for port in "$source_port" "$receiver_port"; do
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
    sleep 0.1
  done
done

if [ "$seconds" -gt 0 ]; then
  pipelines "$count" body.json >"$work/pipelines.json"
  "$build/tovalo" run -d -c "$work/pipelines.json" -l "$work/tovalo.log" \
    --max-decode-memory "$ceiling" &
  service=$!
  pids+=("$service")
  echo "pipelines=$count, bodies of $mib MiB every second, --max-decode-memory $ceiling"
  start_s=$(date +%s)
  while [ $(( $(date +%s) - start_s )) -lt "$seconds" ]; do
    sleep 5
    kill -0 "$service" 2>/dev/null || { echo "the service ended"; tail -5 "$work/tovalo.log"; exit 1; }
    printf '+%-4ss rss=%8d KiB  peak=%8d KiB  ok=%4d  no_room=%4d  other_errors=%d\n' \
      "$(( $(date +%s) - start_s ))" "$(awk '/^VmRSS/ {print $2}' "/proc/$service/status")" \
      "$(awk '/^VmHWM/ {print $2}' "/proc/$service/status")" \
      "$(grep -c "Successfully ran" "$work/tovalo.log" || true)" \
      "$(grep -c "no room to decode" "$work/tovalo.log" || true)" \
      "$(grep " error: " "$work/tovalo.log" | grep -vc "no room to decode" || true)"
  done
  kill -TERM "$service" || true
fi

if [ -n "${SINGLE_MIB:-}" ]; then
  pipelines 1 single.json >"$work/single.json"
  # `once` has the default ceiling: half the machine's memory.
  /usr/bin/time -v "$build/tovalo" once large00 -c "$work/single.json" \
    2>"$work/time.txt" >"$work/once.txt" || true
  peak_kib="$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")"
  grep -hE "error|Success" "$work/once.txt" "$work/time.txt" | cut -c1-300 | head -3 || true
  echo "single body of $SINGLE_MIB MiB (${SINGLE_ORDER:-sorted}): peak RSS $peak_kib KiB" \
    "($(python3 -c "print(round($peak_kib * 1024 / ($SINGLE_MIB << 20), 2))")x the body)"
fi
