#!/usr/bin/env bash
# Runs every benchmark of the build; see bench/README.md for the figures.
set -euo pipefail
BUILD=${1:-build}
# The analysis benchmarks decode and analyse a real music corpus: the Ogg
# files of Debian's extremetuxracer-data (not needed by the tests); the init
# benchmark reads peak memory from /usr/bin/time (Debian's time package).
bash "$(dirname "$0")/../scripts/install-deps.sh" extremetuxracer-data time
for b in "$BUILD"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $b"
  "$b"
done
