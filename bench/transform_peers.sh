#!/usr/bin/env bash
# The transform beside its peers, in one run and one command: speed as ratios
# to the peers on the same ~100 MB bodies, peak resident memory per byte of
# body, and the peak of hostile bodies that decode to many times their size.
#
#   bash bench/transform_peers.sh [SCRATCH]
#
# SCRATCH (default $TOVALO_BENCH_DIR, else /tmp/tovalo-bench) receives a copy
# of the peers (../shared/peers from the repository root) with `npm ci` done
# in it, the bodies from its gen.py, the hostile bodies and the raw results;
# each is made once and reused by later runs. The release build of
# tovalo_transform goes to build/release. Prints one table; the raw hyperfine
# and /usr/bin/time outputs stay in SCRATCH/out.
#
# Settings: TOVALO_BENCH_RUNS (hyperfine runs per program after one warm-up,
# default 3; 0 skips hyperfine and takes the times of the single timed run
# that measures the memory, for a quick look on a busy machine),
# TOVALO_BENCH_HOSTILE_MB (size of each hostile body, default 64).
# Needs: hyperfine, node and npm, python3, g++, libsimdjson-dev, /usr/bin/time
# (scripts/install-deps.sh installs them).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
scratch="${1:-${TOVALO_BENCH_DIR:-/tmp/tovalo-bench}}"
runs="${TOVALO_BENCH_RUNS:-3}"
hostile_mb="${TOVALO_BENCH_HOSTILE_MB:-64}"
peers_src="$root/../shared/peers"
peers="$scratch/peers"
data="$scratch/data"
out="$scratch/out"
mkdir -p "$scratch" "$data" "$out"
say() { echo "== $*" >&2; }

# The peers: a writable copy, refreshed when the shared folder changes.
if ! diff -q "$peers_src/package-lock.json" "$peers/package-lock.json" >/dev/null 2>&1 ||
  ! diff -rq --exclude node_modules --exclude bin "$peers_src" "$peers" >/dev/null 2>&1; then
  say "copying the peers to $peers"
  rm -rf "$peers"
  cp -r "$peers_src" "$peers"
  chmod -R u+w "$peers"
fi
if [ ! -d "$peers/node_modules" ]; then
  say "npm ci in $peers"
  (cd "$peers" && npm ci --no-audit --no-fund >&2)
fi
mkdir -p "$peers/bin"
# simdjson is a peer of this comparison only; the program does not use it, so
# scripts/install-deps.sh leaves it out and this script brings it in.
if ! [ -f /usr/include/simdjson.h ]; then
  say "installing libsimdjson-dev for the simdjson peer"
  sudo_cmd=(); [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq libsimdjson-dev >/dev/null
fi
[ -x "$peers/bin/count_simdjson" ] ||
  g++ -O2 -std=c++17 "$peers/count_simdjson.cpp" -lsimdjson -o "$peers/bin/count_simdjson"

# The bodies.
if [ ! -s "$data/records.json" ] || [ ! -s "$data/records.csv" ] || [ ! -s "$data/records.xml" ]; then
  say "generating the bodies in $data"
  python3 "$peers/gen.py" --out "$data" >&2
fi
# Hostile shapes: tiny values that each cost a decoded value or member.
python3 - "$data" "$hostile_mb" <<'EOF'
import os, sys
folder, mb = sys.argv[1], int(sys.argv[2])
size = mb << 20
shapes = {
    "hostile-zeros.json": ("[0", ",0", "]"),
    "hostile-objects.json": ('{"a":{}', ',"a":{}', "}"),
    "hostile-column.csv": ("a\n", "1\n", ""),
    "hostile-empty.xml": ("<root><items>", "<item/>", "</items></root>"),
}
for name, (head, piece, tail) in shapes.items():
    path = os.path.join(folder, name)
    if os.path.exists(path) and abs(os.path.getsize(path) - size) < (1 << 20):
        continue
    count = (size - len(head) - len(tail)) // len(piece)
    with open(path, "w") as f:
        f.write(head)
        f.write(piece * count)
        f.write(tail)
EOF

# Our release build.
say "building tovalo_transform (release) in $root/build/release"
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTOVALO_BUILD_TESTS=OFF -DTOVALO_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$root/build/release" -j2 --target tovalo_transform >&2
tool="$root/build/release/tools/tovalo_transform"

say "load before the run: $(uptime)"
# Throughput: each format's programs side by side in one hyperfine call.
bench() {  # name, commands...
  local name="$1"; shift
  hyperfine -N --warmup 1 --runs "$runs" --export-json "$out/$name.json" "$@" >&2
}
if [ "$runs" -gt 0 ]; then
bench json "$tool $data/records.json" "$peers/bin/count_simdjson $data/records.json" \
  "node $peers/json_node.js $data/records.json"
bench csv "$tool $data/records.csv" "node $peers/csv_papa.js $data/records.csv"
bench xml "$tool $data/records.xml" "node $peers/xml_node.js $data/records.xml"
fi

# Peak resident memory, one run each.
: >"$out/rss.txt"
rss() {  # label, body, command...
  local label="$1" body="$2"; shift 2
  /usr/bin/time -f "%M %x %e %U %S" -o "$out/time.txt" "$@" >/dev/null 2>"$out/stderr-$label.txt" || true
  echo "$label $(stat -c %s "$body") $(cat "$out/time.txt" | tail -1)" >>"$out/rss.txt"
}
rss tovalo-json "$data/records.json" "$tool" "$data/records.json"
rss simdjson-json "$data/records.json" "$peers/bin/count_simdjson" "$data/records.json"
rss node-json "$data/records.json" node "$peers/json_node.js" "$data/records.json"
rss tovalo-csv "$data/records.csv" "$tool" "$data/records.csv"
rss papaparse-csv "$data/records.csv" node "$peers/csv_papa.js" "$data/records.csv"
rss tovalo-xml "$data/records.xml" "$tool" "$data/records.xml"
rss fast-xml-parser-xml "$data/records.xml" node "$peers/xml_node.js" "$data/records.xml"
for shape in hostile-zeros.json hostile-objects.json hostile-column.csv hostile-empty.xml; do
  rss "tovalo-$shape" "$data/$shape" "$tool" "$data/$shape"
done

python3 - "$out" "$runs" <<'EOF'
import json, os, sys
out, runs = sys.argv[1], int(sys.argv[2])
rss, timed, labels = {}, {}, {}
for line in open(os.path.join(out, "rss.txt")):
    label, body, kb, code, elapsed, user, system = line.split()
    rss[label] = (int(body), int(kb) * 1024 / int(body), int(code))
    timed[label] = (float(elapsed), float(user) + float(system))
def times(name):
    if runs == 0:
        return [timed[labels[(name, i)]] for i in range(3) if (name, i) in labels]
    with open(os.path.join(out, name + ".json")) as f:
        results = json.load(f)["results"]
    return [(r["mean"], r["user"] + r["system"]) for r in results]

rows = [
    # label, body, hyperfine group, index, peer index, ratio kind, speed goal, RSS goal
    ("tovalo_transform", "JSON", "json", 0, None, None, None, 3),
    ("simdjson parse + count (proxy)", "JSON", "json", 1, 0, "pct", 100, None),
    ("Node.js JSON.parse", "JSON", "json", 2, 0, "x", 8, None),
    ("tovalo_transform", "CSV", "csv", 0, None, None, None, 3),
    ("Node.js papaparse", "CSV", "csv", 1, 0, "x", 10, None),
    ("tovalo_transform", "XML", "xml", 0, None, None, None, 3),
    ("Node.js fast-xml-parser", "XML", "xml", 1, 0, "x", 25, None),
]
labels.update({("json", 0): "tovalo-json", ("json", 1): "simdjson-json", ("json", 2): "node-json",
          ("csv", 0): "tovalo-csv", ("csv", 1): "papaparse-csv",
          ("xml", 0): "tovalo-xml", ("xml", 1): "fast-xml-parser-xml"})
print("| program | body | mean s | user+sys s | body MB/s | ours vs this peer (goal) | peak RSS / body (goal) |")
print("|---|---|---|---|---|---|---|")
for label, body, group, i, ours, kind, goal, rss_goal in rows:
    t = times(group)
    mean, cpu = t[i]
    size, per_body, _ = rss[labels[(group, i)]]
    ratio = ""
    if kind == "x":
        ratio = "%.1fx, CPU %.1fx (>= %dx)" % (mean / t[ours][0], cpu / t[ours][1], goal)
    elif kind == "pct":
        ratio = "%.0f%%, CPU %.0f%% (>= %d%%)" % (100 * mean / t[ours][0], 100 * cpu / t[ours][1], goal)
    goal_text = " (<= %d)" % rss_goal if rss_goal else ""
    print("| %s | %s | %.2f | %.2f | %.1f | %s | %.2f%s |" % (
        label, body, mean, cpu, size / 1e6 / mean, ratio, per_body, goal_text))
print()
print("| hostile body | MiB | outcome | peak RSS / body (goal <= 8) |")
print("|---|---|---|---|")
for shape in ["hostile-zeros.json", "hostile-objects.json", "hostile-column.csv", "hostile-empty.xml"]:
    size, per_body, code = rss["tovalo-" + shape]
    with open(os.path.join(out, "stderr-tovalo-%s.txt" % shape)) as f:
        err = f.read().strip().splitlines()
    outcome = err[-1] if code != 0 and err else "exit %d" % code
    if code == 0:
        outcome = "transformed"
    print("| %s | %d | %s | %.2f |" % (shape, size >> 20, outcome.replace("|", "\\|")[:110], per_body))
EOF
