#!/usr/bin/env bash
# The similarity figures of bench/README.md ("Similarity"): builds the
# labelled corpus (bench/timbre_corpus.sh, which installs the music packages
# it lacks), then measures velmo's two ways of comparing songs on it.
#
#   bash bench/timbre.sh [build-folder] [work-folder]
#
# The build folder must have the benchmarks (make bench makes build-bench);
# the work folder (by default a new one under $TMPDIR) keeps the corpus and
# the analysed songs, so that a second run with it only compares.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:-build-bench}
WORK=${2:-$(mktemp -d "${TMPDIR:-/tmp}/velmix-timbre.XXXXXX")}
bash "$here/timbre_corpus.sh" "$WORK"
"$BUILD/bench/timbre_measure" "$WORK/corpus.tsv" "$WORK/analysed.bin"
