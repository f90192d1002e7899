#!/usr/bin/env bash
# Installs what is missing, builds Tovalo and runs it in the foreground on the
# bundled demo: a local source serving JSON, XML and CSV answers, a local
# Sendaro-compatible receiver that prints every message it gets, and three
# example pipelines that run every five seconds. Stop it with Ctrl-C.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh
build="${TOVALO_BUILD_DIR:-build/release}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVALO_BUILD_TESTS=OFF \
  -DTOVALO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

"$build/tools/demo_source" --port 8766 --dir examples/demo-data >/dev/null &
pids+=($!)
"$build/tools/sendaro_receiver" --port 8765 &
pids+=($!)

echo
echo "Demo: source on http://127.0.0.1:8766, receiver on ws://127.0.0.1:8765."
echo "Pipelines: examples/demo/tovaloConfig.json (every 5 seconds). Ctrl-C stops it."
echo

if [ -t 0 ]; then
  # An interactive start asks the app service for a newer version first; the
  # stand-in announces this very version, so no question is asked.
  version="$("$build/tovalo" version | sed -n '1s/.* v//p')"
  python3 tests/servers/app_service.py --port 8089 --name "$version" >/dev/null 2>&1 &
  pids+=($!)
  sleep 0.5
  "$build/tovalo" run --config examples/demo/tovaloConfig.json
else
  # Without a terminal there is no interactive start: run as a daemon and
  # show the log here.
  "$build/tovalo" run --daemon --config examples/demo/tovaloConfig.json --log -
fi
