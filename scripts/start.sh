#!/usr/bin/env bash
# Sets up, builds and starts the program: with its window where there is a display (DISPLAY
# set and reachable), headless otherwise (it prints "Web Interface: http://127.0.0.1:PORT"
# and serves the page until Ctrl+C or SIGTERM).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux
exec build/linux/belvoran
