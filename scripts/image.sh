#!/usr/bin/env bash
# Builds the container image of packaging/Dockerfile with Debian's own tools
# only: mmdebstrap makes the Debian 12 base from Debian's archive (no
# registry image is pulled), podman imports it and builds the image on it.
#
#   bash scripts/package.sh            # the .deb first
#   bash scripts/image.sh [TAG]        # default tovalo:0.0.1-alpha.3
#
# Needs root (or a user that may unshare), mmdebstrap and podman
# (apt-get install mmdebstrap podman). The base is kept as
# localhost/tovalo-base:bookworm and made only once. The build runs its RUN
# steps with chroot isolation, so it needs no OCI runtime or cgroups; running
# the image does (docker run, podman run, Kubernetes).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
tag="${1:-tovalo:0.0.1-alpha.3}"
base=localhost/tovalo-base:bookworm
context="${TOVALO_PACKAGE_BUILD_DIR:-build/package}"

for tool in mmdebstrap podman; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "image.sh: $tool is missing: apt-get install mmdebstrap podman" >&2
    exit 1
  fi
done
if ! ls "$context"/tovalo_*.deb >/dev/null 2>&1; then
  echo "image.sh: no .deb in $context: run scripts/package.sh first" >&2
  exit 1
fi

if ! podman image exists "$base"; then
  mkdir -p build/image
  # The archive the machine's apt uses, else Debian's own.
  sources=/etc/apt/sources.list.d/debian.sources
  if [ ! -f "$sources" ]; then sources=/etc/apt/sources.list; fi
  mmdebstrap --variant=apt --include=ca-certificates,tzdata,adduser bookworm \
    build/image/rootfs.tar <"$sources"
  podman import build/image/rootfs.tar "$base"
  rm -f build/image/rootfs.tar
fi
podman build --isolation chroot --network host --from "$base" \
  -f packaging/Dockerfile -t "$tag" "$context"
echo "$tag"
