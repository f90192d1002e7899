#!/usr/bin/env bash
# Many pipelines on one machine: what a crowd of pipelines due at the same
# instants gets, and what one small run costs. Sets itself up in one command:
# builds the release binary and the tools, starts tools/demo_source and
# tools/sendaro_receiver on free loopback ports, and prints one table:
#
# - for 1,000 and 10,000 pipelines on an aligned schedule (every 5 s and
#   every minute), and 1,000 every second with --max-runs 32: the pipelines
#   that ran in each whole round (fewest and most) and at all, the runs
#   skipped, the
#   service's CPU per run, p50/p99 of the run's duration and of its wait for
#   a slot, the most threads, descriptors and resident memory seen;
# - 100 pipelines every second over http + ws, and 25 over https + wss with
#   the servers resuming TLS sessions and with servers that refuse to
#   (`sendaro_receiver --tls-resumption no`, a source without session
#   tickets): CPU per run with and without resumption (root only: the
#   service trusts a CA made for the run through a mount namespace);
# - the best of 5 durations of one small run through `tovalo once`, over
#   ws + http and over wss + https (a certificate made for the run);
# - in the same run, the Node.js peer of one run (../shared/peers/run_peer.js,
#   set up with `npm ci` in a scratch copy): its CPU per run at 64 at a time
#   and its median duration one at a time.
#
# Every run carries the demo's prices.json (0.5 KB). Not part of CI: a full
# run takes about 8 minutes; TOVALO_SCALE_QUICK=1 skips the rounds of a
# minute (about 2 minutes). The machine's other load shows in every figure:
# compare rows of one run, not runs of different days.
#
#   bash bench/scale.sh
#
# Uses the release build in ${TOVALO_BUILD_DIR:-build/release}. Traffic stays
# on 127.0.0.1; everything it starts is stopped at the end.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="${TOVALO_BUILD_DIR:-build/release}"
peers="${TOVALO_PEERS_DIR:-$root/../shared/peers}"
[ -d "$peers" ] || peers=/work/shared/peers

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
awaitport() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

src="$(freeport)"
"$build/tools/demo_source" --port "$src" --dir examples/demo-data >/dev/null 2>&1 &
pids+=($!)
rcv="$(freeport)"
"$build/tools/sendaro_receiver" --port "$rcv" >/dev/null 2>&1 &
pids+=($!)
awaitport "$src"
awaitport "$rcv"

# A pipeline file of COUNT pipelines on PATTERN, over SOURCE and QUEUE.
pipelines() {
  python3 - "$@" <<'PY'
import json, sys
count, pattern, source, queue = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
print(json.dumps({"pipelines": [{
    "name": f"p{i:05d}",
    "cronPattern": pattern,
    "source": source,
    "sourceType": "JSON",
    "httpMethod": "GET",
    "isMultiple": False,
    "dataPath": ["result"],
    "recordTag": "prices",
    "primaryFields": ["id", "code"],
    "sendaroUrl": queue,
    "timestampPattern": "YYYY-MM-DD",
    "datePattern": "YYYY-MM-DD",
    "timezone": "UTC",
} for i in range(count)]}))
PY
}

ticks="$(getconf CLK_TCK)"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

rows=()
# The source and queue of the scenarios, and what the service is started
# under (a command that ends by exec'ing it, so that its pid is the service's).
scenario_source="http://127.0.0.1:$src/prices.json"
scenario_queue="ws://127.0.0.1:$rcv"
launch=()
# scenario LABEL COUNT PATTERN INTERVAL_S SECONDS [ARGS...]
scenario() {
  local label="$1" count="$2" pattern="$3" interval="$4" seconds="$5"
  shift 5
  pipelines "$count" "$pattern" "$scenario_source" "$scenario_queue" >"$work/pipelines.json"
  : >"$work/tovalo.log"
  "${launch[@]}" "$build/tovalo" run -d -c "$work/pipelines.json" -l "$work/tovalo.log" \
    --log-format json "$@" &
  local service=$!
  pids+=("$service")
  for _ in $(seq 600); do
    grep -q "Started Tovalo" "$work/tovalo.log" 2>/dev/null && break
    sleep 0.1
  done
  local cpu0 t0 threads=0 fds=0 rss=0 now
  cpu0="$(cpu_ticks "$service")"
  t0="$(date +%s.%N)"
  local until=$(( $(date +%s) + seconds ))
  while [ "$(date +%s)" -lt "$until" ]; do
    sleep 1
    kill -0 "$service" 2>/dev/null || { echo "the service ended" >&2; tail -5 "$work/tovalo.log" >&2; exit 1; }
    now="$(awk '/^Threads/ {print $2}' "/proc/$service/status")"; [ "$now" -gt "$threads" ] && threads="$now"
    now="$(ls "/proc/$service/fd" | wc -l)"; [ "$now" -gt "$fds" ] && fds="$now"
    now="$(awk '/^VmRSS/ {print $2}' "/proc/$service/status")"; [ "$now" -gt "$rss" ] && rss="$now"
  done
  local cpu1 t1
  cpu1="$(cpu_ticks "$service")"
  t1="$(date +%s.%N)"
  kill -TERM "$service"
  wait "$service" || true
  rows+=("$(python3 - "$work/tovalo.log" "$count" "$interval" "$t0" "$t1" \
    "$(( cpu1 - cpu0 ))" "$ticks" "$threads" "$fds" "$rss" "$label" <<'PY'
import json, math, sys
from datetime import datetime, timezone
path, count, interval, t0, t1, cpu, ticks, threads, fds, rss, label = sys.argv[1:]
count, interval, t0, t1 = int(count), float(interval), float(t0), float(t1)
cpu = int(cpu) / int(ticks)
ran, durations, waits, skipped, failed = {}, [], [], 0, 0
ended = 0
for line in open(path):
    try:
        o = json.loads(line)
    except ValueError:
        continue
    if "outcome" not in o:
        continue
    when = datetime.strptime(o["time"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc).timestamp()
    if o["outcome"] == "skipped":
        if t0 <= when <= t1:
            skipped += 1
        continue
    ended += 1 if t0 <= when <= t1 else 0
    failed += o["outcome"] == "failure"
    due = when - (o["duration_ms"] + o["wait_ms"]) / 1000.0
    # The round of a run is the aligned instant it was due at.
    ran.setdefault(math.floor(due / interval + 1e-6), set()).add(o["pipeline"])
    durations.append(o["duration_ms"])
    waits.append(o["wait_ms"])
# Whole rounds only: due after the start, with a full interval before the end.
whole = [len(names) for r, names in ran.items() if r * interval >= t0 and (r + 1) * interval <= t1 - 1]
def pct(values, p):
    if not values:
        return "-"
    values = sorted(values)
    return str(values[min(len(values) - 1, int(p / 100.0 * len(values)))])
per_run = f"{cpu / ended * 1000:.3f}" if ended else "-"
rounds = f"{min(whole)}-{max(whole)} of {count} ({len(whole)} rounds)" if whole else "no whole round"
everyone = len(set().union(*ran.values())) if ran else 0
print(f"| {label} | {rounds} | {everyone} | {skipped} | {failed} | {per_run} | {pct(durations, 50)} / {pct(durations, 99)} "
      f"| {pct(waits, 50)} / {pct(waits, 99)} | {threads} | {fds} | {int(rss) // 1024} |")
PY
  )")
}

scenario "1,000 every 5 s" 1000 "*/5 * * * * * *" 5 32
scenario "10,000 every 5 s" 10000 "*/5 * * * * * *" 5 32
scenario "1,000 every 1 s, --max-runs 32" 1000 "* * * * * * *" 1 25 --max-runs 32
scenario "100 every 1 s, http + ws" 100 "* * * * * * *" 1 20
if [ -z "${TOVALO_SCALE_QUICK:-}" ]; then
  scenario "1,000 every minute" 1000 "0 * * * * * *" 60 125
  scenario "10,000 every minute" 10000 "0 * * * * * *" 60 125
fi

# One small run through `once`, best of 5: figures: ... duration_ms N.
best_once() {
  local best=""
  for _ in 1 2 3 4 5; do
    local ms
    ms="$("$@" 2>&1 >/dev/null | sed -n 's/.*duration_ms \([0-9]*\).*/\1/p' | head -1)"
    [ -n "$ms" ] || { echo "-"; return; }
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best="$ms"; fi
  done
  echo "$best"
}
pipelines 1 "@every 1h" "http://127.0.0.1:$src/prices.json" "ws://127.0.0.1:$rcv" >"$work/once.json"
plain="$(best_once "$build/tovalo" once p00000 --config "$work/once.json")"

# The same over TLS: a CA and a server certificate for 127.0.0.1 made here,
# an https source and a wss receiver. The service trusts the system's roots
# only, so it runs in a mount namespace of its own where the system's bundle
# is the made CA (root only; otherwise the row says so).
tls="-"
if [ "$(id -u)" = 0 ] && command -v openssl >/dev/null && command -v unshare >/dev/null; then
  (
    cd "$work"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
      -subj "/CN=tovalo bench CA" >/dev/null 2>&1
    openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr \
      -subj "/CN=127.0.0.1" >/dev/null 2>&1
    printf 'subjectAltName=IP:127.0.0.1\n' >ext.cnf
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
      -days 2 -extfile ext.cnf >/dev/null 2>&1
  )
  # An https source; with "no", it never lets a client resume a session.
  https_source() {
    python3 - "$1" "$work/server.pem" "$work/server.key" "$root/examples/demo-data" "$2" <<'PY' &
import http.server, ssl, sys, functools
port, cert, key, folder, resumption = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
class Quiet(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), functools.partial(Quiet, directory=folder))
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
if resumption == "no":
    context.options |= ssl.OP_NO_TICKET
    context.num_tickets = 0
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
PY
    pids+=($!)
  }
  tsrc="$(freeport)"
  https_source "$tsrc" yes
  trcv="$(freeport)"
  "$build/tools/sendaro_receiver" --port "$trcv" --tls-cert "$work/server.pem" \
    --tls-key "$work/server.key" >/dev/null 2>&1 &
  pids+=($!)
  nsrc="$(freeport)"
  https_source "$nsrc" no
  nrcv="$(freeport)"
  "$build/tools/sendaro_receiver" --port "$nrcv" --tls-cert "$work/server.pem" \
    --tls-key "$work/server.key" --tls-resumption no >/dev/null 2>&1 &
  pids+=($!)
  awaitport "$tsrc"
  awaitport "$trcv"
  awaitport "$nsrc"
  awaitport "$nrcv"
  # CPU per run over TLS, with sessions resumed and with servers that refuse
  # to resume them (every connection a full handshake).
  launch=(unshare --mount sh -c \
    "mount --bind '$work/ca.pem' /etc/ssl/certs/ca-certificates.crt && exec \"\$0\" \"\$@\"")
  scenario_source="https://127.0.0.1:$tsrc/prices.json"
  scenario_queue="wss://127.0.0.1:$trcv"
  scenario "25 every 1 s, https + wss, sessions resumed" 25 "* * * * * * *" 1 20
  scenario_source="https://127.0.0.1:$nsrc/prices.json"
  scenario_queue="wss://127.0.0.1:$nrcv"
  scenario "25 every 1 s, https + wss, no resumption" 25 "* * * * * * *" 1 20
  launch=()
  pipelines 1 "@every 1h" "https://127.0.0.1:$tsrc/prices.json" "wss://127.0.0.1:$trcv" \
    >"$work/once_tls.json"
  tls="$(best_once unshare --mount sh -c \
    "mount --bind '$work/ca.pem' /etc/ssl/certs/ca-certificates.crt && exec '$build/tovalo' once p00000 --config '$work/once_tls.json'")"
fi

# The Node.js peer, in a scratch copy of its folder.
peer_cpu="-"
peer_median="-"
if command -v node >/dev/null && command -v npm >/dev/null && [ -f "$peers/run_peer.js" ]; then
  cp -r "$peers" "$work/peers"
  rm -rf "$work/peers/node_modules"
  if (cd "$work/peers" && npm ci --silent >/dev/null 2>&1); then
    peer_cpu="$(cd "$work/peers" && node run_peer.js "http://127.0.0.1:$src/prices.json" \
      "ws://127.0.0.1:$rcv" 2000 64 2>&1 | tr '\n' ' ')"
    peer_median="$(cd "$work/peers" && node run_peer.js "http://127.0.0.1:$src/prices.json" \
      "ws://127.0.0.1:$rcv" 200 1 2>&1 | tr '\n' ' ')"
  fi
fi

echo "bench/scale.sh on $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(uname -r)"
echo
echo "| pipelines, schedule | ran in each whole round | ran at all | skipped | failed | CPU ms per run | duration p50 / p99 ms | wait p50 / p99 ms | threads | descriptors | RSS MB |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
for row in "${rows[@]}"; do echo "$row"; done
echo
echo "| one run of the 0.5 KB body through \`once\` | best of 5 |"
echo "|---|---|"
echo "| ws + http | ${plain} ms |"
echo "| wss + https (local CA) | ${tls} ms |"
echo
echo "Node.js peer, 2,000 runs 64 at a time: ${peer_cpu}"
echo "Node.js peer, 200 runs one at a time: ${peer_median}"
