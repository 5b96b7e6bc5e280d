#!/usr/bin/env bash
# Installs everything the build, the tests and the program need, from Debian 12 packages.
# Idempotent: does nothing when every package is already installed. Needs root (apt-get).
# usage: scripts/deps.sh [--bench]   (--bench: also what the benchmarks' compared peers need)
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ python3
  # libraries
  libboost1.81-dev googletest libgtest-dev libgmock-dev libbenchmark-dev libgtk-3-dev
  # Windows cross build and its tests
  g++-mingw-w64-x86-64-posix wine64
  # fuzzing (clang with libFuzzer)
  clang-19 libclang-rt-19-dev
  # window, browser and screenshot tests
  xvfb xauth xdotool x11-apps imagemagick chromium
  # packages (scripts/package.sh): the MSI, the Debian package and its check
  msitools wixl dpkg-dev lintian
)
# The npm AMI client libraries measured beside ours need node and npm; a node installed
# otherwise (its own npm included) is used as it is.
if [ "${1:-}" = --bench ] && ! { command -v node && command -v npm; } >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi
