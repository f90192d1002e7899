#!/usr/bin/env bash
# Whole-process comparison of the transform with its peers on the same bodies,
# in one run: throughput with hyperfine, peak resident memory with
# /usr/bin/time -v. Writes the raw results under OUT.
#
#   bash bench/transform_peers.sh PEERS_COPY DATA_DIR OUT_DIR
#
# PEERS_COPY is a writable copy of the peers folder with `npm ci` done in it;
# DATA_DIR holds records.json, records.csv and records.xml from its gen.py;
# the release build must be in build/release.
set -euo pipefail
peers="$1"; data="$2"; out="$3"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tool="$root/build/release/tools/tovalo_transform"
mkdir -p "$out" "$peers/bin"
# simdjson is a peer of this comparison only; the program does not use it, so
# scripts/install-deps.sh does not install it.
if ! [ -f /usr/include/simdjson.h ]; then
  echo "transform_peers: the simdjson peer needs libsimdjson-dev (apt-get install libsimdjson-dev)" >&2
  exit 1
fi
[ -x "$peers/bin/count_simdjson" ] ||
  g++ -O2 -std=c++17 "$peers/count_simdjson.cpp" -lsimdjson -o "$peers/bin/count_simdjson"

run() {  # name, format, command...
  local name="$1" format="$2"; shift 2
  /usr/bin/time -v "$@" >/dev/null 2>"$out/time-$name.txt" || true
  awk -v n="$name" '/Maximum resident/ {print n, $6}' "$out/time-$name.txt" >>"$out/rss.txt"
}

: >"$out/rss.txt"
hyperfine -N --warmup 1 --runs 3 --export-json "$out/json.json" \
  "$tool $data/records.json" \
  "$peers/bin/count_simdjson $data/records.json" \
  "node $peers/json_node.js $data/records.json" | tee "$out/json.txt"
hyperfine -N --warmup 1 --runs 3 --export-json "$out/csv.json" \
  "$tool $data/records.csv" \
  "node $peers/csv_papa.js $data/records.csv" | tee "$out/csv.txt"
hyperfine -N --warmup 1 --runs 3 --export-json "$out/xml.json" \
  "$tool $data/records.xml" \
  "node $peers/xml_node.js $data/records.xml" | tee "$out/xml.txt"

run tovalo-json json "$tool" "$data/records.json"
run simdjson-count json "$peers/bin/count_simdjson" "$data/records.json"
run node-json json node "$peers/json_node.js" "$data/records.json"
run tovalo-csv csv "$tool" "$data/records.csv"
run node-papaparse csv node "$peers/csv_papa.js" "$data/records.csv"
run tovalo-xml xml "$tool" "$data/records.xml"
run node-fast-xml-parser xml node "$peers/xml_node.js" "$data/records.xml"
cat "$out/rss.txt"
