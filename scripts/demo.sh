#!/usr/bin/env bash
# The main job. For now: show the command line.
set -euo pipefail
BUILD=${1:-build}
"$BUILD/src/velmix/cli/velmix" --help
