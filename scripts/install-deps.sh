#!/usr/bin/env bash
# Installs every Debian package velmix needs to build, test and run.
# Idempotent: packages already present are left alone. Works as root or through sudo.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libavdevice-dev ffmpeg
  libaubio-dev libfftw3-dev libeigen3-dev
  libsqlite3-dev sqlite3
  libmpdclient-dev mpd
  libcpp-httplib-dev
  nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-format socat
  chromium chromium-driver python3-selenium
  bash-completion
  dpkg-dev file lintian
)
# Extra packages asked for by the caller (the demo and the benchmarks need a music corpus).
PACKAGES+=("$@")

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
# The mpd package starts a system-wide server on install; the tests start their own.
if command -v systemctl >/dev/null 2>&1; then
  $SUDO systemctl disable --now mpd.service mpd.socket >/dev/null 2>&1 || true
fi
