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
# Another installation (apt, dpkg, unattended-upgrades) may hold the package system's locks
# for minutes. Say so and wait for it, rather than wait silently (which looks like a hang) or
# fail at once (apt-get's own way); apt-get itself still waits for a lock taken meanwhile.
package_locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock
               /var/cache/apt/archives/lock)
lock_holders() {  # "name (process N)" of each holder of one of the given lock files
  lslocks --noheadings --output COMMAND,PID,PATH 2>/dev/null |
    awk -v files="$*" 'BEGIN { n = split(files, f, " "); for (i = 1; i <= n; i++) want[f[i]] = 1 }
                       want[$3] { print $1 " (process " $2 ")" }' | sort -u | paste -sd, - |
    sed 's/,/, /g'
}
wait_for_locks() {  # waits until none of the given lock files is held, saying so
  local holders waited=0
  while holders=$(lock_holders "$@") && [[ -n $holders ]]; do
    if ((!waited)); then
      echo "Waiting for another package installation to finish: $holders holds the package lock"
      waited=1
    fi
    sleep 2
  done
  if ((waited)); then echo "The other package installation has finished"; fi
}
if [[ ${BASH_SOURCE[0]} != "$0" ]]; then return 0; fi  # sourced (by a test): the functions only

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  wait_for_locks "${package_locks[@]}"
  apt-get update -qq -o DPkg::Lock::Timeout=600
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 "${missing[@]}"
fi
