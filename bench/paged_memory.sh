#!/usr/bin/env bash
# Memory of one paged run: `once` of a pipeline whose source answers PAGES
# pages of RECORDS records each (about 87 bytes a record of JSON under the
# data path "items", linked by Link headers), under /usr/bin/time, for the
# peak resident memory against the pages' bodies together. Not part of CI.
#
#   bash bench/paged_memory.sh [PAGES] [RECORDS]
#
# Uses the release build in ${TOVALO_BUILD_DIR:-build/release}, building what
# is missing. Traffic stays on 127.0.0.1; everything it starts is stopped at
# the end.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
pages="${1:-48}"
records="${2:-100000}"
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

python3 - "$source_port" "$pages" "$records" "$work/bytes" <<'PY' &
import http.server, sys, urllib.parse
port, pages, per, total = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
record = '{"id":"%08d","name":"name of record %08d","price":%d.25,"tags":["a","b","c"]}'
def body(page):
    items = ",".join(record % (i, i, i % 1000) for i in range((page - 1) * per, page * per))
    return ('{"items":[' + items + '],"page":%d}' % page).encode()
# The pages' bodies together, for the ratio.
open(total, "w").write(str(sum(len(body(p)) for p in range(1, pages + 1))))
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))  # a GET carries "{}"
        page = int(urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query).get("page", ["1"])[0])
        data = body(page)
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        if page < pages:
            self.send_header("Link", '<http://127.0.0.1:%d/items?page=%d>; rel="next"' % (port, page + 1))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
PY
pids+=($!)
"$build/tools/sendaro_receiver" --port "$receiver_port" --max-message-bytes 2147483647 \
  >/dev/null 2>&1 &
pids+=($!)
for port in "$source_port" "$receiver_port"; do
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
    sleep 0.1
  done
done
for _ in $(seq 600); do [ -s "$work/bytes" ] && break; sleep 0.1; done

cat >"$work/paged.json" <<JSON
{"pipelines": [{"name": "paged", "cronPattern": "@every 1h",
  "source": "http://127.0.0.1:$source_port/items", "sourceType": "JSON", "httpMethod": "GET",
  "isMultiple": false, "dataPath": ["items"], "primaryFields": ["id"],
  "pagination": {"type": "linkHeader", "maxPages": $pages},
  "sendaroUrl": "ws://127.0.0.1:$receiver_port",
  "timestampPattern": "YYYY-MM-DD", "datePattern": "YYYY-MM-DD", "timezone": "UTC"}]}
JSON
/usr/bin/time -v "$build/tovalo" once paged -c "$work/paged.json" \
  2>"$work/time.txt" >"$work/once.txt" || true
peak_kib="$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")"
bytes="$(cat "$work/bytes")"
grep -h "figures:" "$work/once.txt" | cut -c1-200 || true
echo "$pages pages, $bytes bytes of bodies: peak RSS $peak_kib KiB" \
  "($(python3 -c "print(round($peak_kib * 1024 / $bytes, 2))")x the bodies)"
