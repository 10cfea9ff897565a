#!/usr/bin/env bash
# Runs every benchmark of the build; see bench/README.md for the figures.
set -euo pipefail
BUILD=${1:-build}
for b in "$BUILD"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $b"
  "$b"
done
