#!/usr/bin/env bash
# Formats every C++ file of the project with the repository's .clang-format.
#   bash scripts/format.sh           rewrites the files that differ
#   bash scripts/format.sh --check   changes nothing; lists the files that
#                                    differ and fails when there is one
# One formatter version for everyone: Debian 12's clang-format (14); another
# version can format the same file differently.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

formatter="${CLANG_FORMAT:-clang-format-14}"
if ! command -v "$formatter" >/dev/null 2>&1; then
  echo "format: $formatter not found (bash scripts/install-deps.sh installs it)" >&2
  exit 2
fi

mapfile -t files < <(git ls-files '*.h' '*.cpp' '*.h.in')
if [ "${1:-}" = "--check" ]; then
  differ=()
  for f in "${files[@]}"; do
    if ! "$formatter" --dry-run -Werror "$f" >/dev/null 2>&1; then differ+=("$f"); fi
  done
  if [ "${#differ[@]}" -gt 0 ]; then
    echo "format: ${#differ[@]} file(s) differ from .clang-format (bash scripts/format.sh rewrites them):" >&2
    printf '  %s\n' "${differ[@]}" >&2
    exit 1
  fi
  echo "format: all ${#files[@]} files match .clang-format"
else
  "$formatter" -i "${files[@]}"
fi
