#!/usr/bin/env bash
# Installs, from Debian 12 packages, what a task needs. Idempotent: installs only what is
# missing. Needs root (apt-get).
#
# usage: scripts/deps.sh [--test] [--bench] [--package]
#   (none)   what building and running the program needs (scripts/start.sh)
#   --test   also what the tests need: the test framework, the clang build's compiler and
#            clang-tidy, the Windows cross build and wine, the window, browser and screenshot
#            tests, and the benchmark library the linux preset builds with its tests
#            (scripts/test.sh)
#   --bench  also what the benchmarks need, their compared peers included (scripts/bench.sh)
#   --package  also what making the packages needs: the Windows cross build, wixl for the MSI,
#            dpkg-dev and lintian for the Debian package (scripts/package.sh; --test has it too)
set -euo pipefail

test=0
bench=0
package=0
for arg in "$@"; do
  case "$arg" in
    --test) test=1 ;;
    --bench) bench=1 ;;
    --package) package=1 ;;
    *) echo "usage: scripts/deps.sh [--test] [--bench] [--package]" >&2; exit 2 ;;
  esac
done

packages=(
  # build
  cmake ninja-build g++ pkg-config
  # libraries the program is built from (Boost headers) and links (GTK 3, for its window)
  libboost1.81-dev libgtk-3-dev
)
if ((test || bench)); then
  packages+=(
    # tests and benchmarks of the linux preset
    python3 googletest libgtest-dev libgmock-dev libbenchmark-dev
  )
fi
if ((test || package)); then
  packages+=(
    # Windows cross build; the MSI, the Debian package and its check
    g++-mingw-w64-x86-64-posix msitools wixl dpkg-dev lintian
  )
fi
if ((test)); then
  packages+=(
    # the Windows tests
    wine64
    # the clang build (fuzzing with libFuzzer, ThreadSanitizer, the lock analysis) and its
    # naming and format checks
    clang-19 libclang-rt-19-dev clang-tidy-19 clang-format-19
    # window, browser and screenshot tests
    xvfb xauth xdotool x11-apps imagemagick chromium
  )
fi
# The npm AMI client libraries measured beside ours need node and npm; a node installed
# otherwise (its own npm included) is used as it is.
if ((bench)) && ! { command -v node && command -v npm; } >/dev/null; then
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
