#!/usr/bin/env bash
# Runs every benchmark built in the given build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-bench}
status=0
for b in "$dir"/bench/*/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" || status=1
done
for s in bench/*/run.sh; do
  [ -x "$s" ] || continue
  echo "== $s"
  "$s" "$dir" || status=1
done
exit $status
