#!/usr/bin/env bash
# Builds the Debian package of Tovalo: a release build in build/package with
# the package's defaults (/etc/tovalo, /var/log/tovalo), then cpack. Prints
# the path of the .deb as its last line.
#
#   bash scripts/package.sh
#
# TOVALO_APP_SERVICE_BASE_URL, when set, names the app service that the
# packaged program asks about new versions (see docs/app-service.md); without
# it the build's default is kept. TOVALO_PACKAGE_BUILD_DIR names another build
# folder to package from (e.g. an existing release build, build/release): it is
# configured with the package's options, and only what they change is rebuilt.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

for tool in cmake ninja cpack dpkg-shlibdeps python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "package.sh: $tool is missing; run scripts/install-deps.sh" >&2
    exit 1
  fi
done

build="${TOVALO_PACKAGE_BUILD_DIR:-build/package}"
options=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
  -DTOVALO_BUILD_TESTS=OFF -DTOVALO_BUILD_BENCH=OFF
  -DTOVALO_DEBIAN_PACKAGE=ON -DTOVALO_DEFAULT_CONFIG_DIR=/etc/tovalo
  -DTOVALO_DEFAULT_LOG_DIR=/var/log/tovalo
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON)
# Debian's hardening, as its own packages are built: fortified functions,
# stack protector, read-only relocations bound at start.
if command -v dpkg-buildflags >/dev/null 2>&1; then
  # No debug information: the package strips it anyway.
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP=-g
  options+=("-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
    "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)")
fi
if command -v ccache >/dev/null 2>&1; then
  options+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [ -n "${TOVALO_APP_SERVICE_BASE_URL:-}" ]; then
  options+=("-DTOVALO_APP_SERVICE_BASE_URL=${TOVALO_APP_SERVICE_BASE_URL}")
fi
# Only the program, its man page and its changelog go into the package: build
# those targets alone, and let cpack install without building the tools first.
cmake -S . -B "$build" "${options[@]}" >/dev/null
cmake --build "$build" --target tovalo man_page debian_changelog -j"${TOVALO_JOBS:-$(nproc)}"

rm -f "$build"/tovalo_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb="$(ls "$build"/tovalo_*.deb)"
echo "$root/$deb"
