#!/usr/bin/env bash
# Installs what is missing, builds Tovalo and runs it in the foreground.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh
build="${TOVALO_BUILD_DIR:-build/release}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVALO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"

"$build/tovalo" run --help
