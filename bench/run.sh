#!/usr/bin/env bash
# Runs every benchmark of the build; see bench/README.md for the figures.
set -euo pipefail
BUILD=${1:-build}
# The analysis benchmark decodes and analyses a real music corpus: the Ogg
# files of Debian's extremetuxracer-data (not needed by the tests).
bash "$(dirname "$0")/../scripts/install-deps.sh" extremetuxracer-data
for b in "$BUILD"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $b"
  "$b"
done
