#!/usr/bin/env bash
# Sets up, builds and starts the program: with its window where there is a display (DISPLAY
# set and reachable), headless otherwise (it prints "Web Interface: http://127.0.0.1:PORT"
# and serves the page until Ctrl+C or SIGTERM).
set -euo pipefail
cd "$(dirname "$0")/.."
# Only what building and running need: the tests and benchmarks (and what they need) are
# left to scripts/test.sh, which builds them into the same folder.
scripts/deps.sh
cmake --preset linux -DBELVORAN_TESTS=OFF -DBELVORAN_BENCH=OFF >/dev/null
cmake --build --preset linux
exec build/linux/belvoran
