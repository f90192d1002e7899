#!/usr/bin/env bash
# Installs every Debian 12 package Tovalo needs to build, test and run its demo
# (promtool of prometheus checks the alert rules; python3-yaml reads the
# Kubernetes manifests; lintian, for the opt-in package test, is not here).
# Safe to run again: packages already present are left as they are.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git ca-certificates tzdata
  libcurl4-openssl-dev libboost1.81-dev libssl-dev libabsl-dev libre2-dev
  libexpat1-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 clang libclang-rt-14-dev clang-16 libclang-rt-16-dev hyperfine nginx-light tmux
  dpkg-dev python3-prometheus-client python3-jsonschema clang-format
  prometheus python3-yaml
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Node.js and npm run the independent WebSocket peer in the tests. Many machines
# ship their own Node.js; only install Debian's when there is none at all.
if ! command -v node >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
echo "install-deps: all packages present"
