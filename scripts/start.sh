#!/usr/bin/env bash
# Sets up, builds and starts the program (with its window where there is a display,
# headless otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux
if [ ! -x build/linux/belvoran ]; then
  echo "The program entry is not built yet; the libraries and tests are."
  exit 0
fi
exec build/linux/belvoran
