#!/usr/bin/env bash
# Sets up, builds and runs every test: the Linux tests plain, under ASan+UBSan and under TSan
# (the clang build, which also checks the lock annotations), the naming check (clang-tidy), the
# format check (clang-format), the fuzz targets for a fixed number of runs, the Windows cross
# build and its tests under wine, and the two packages (scripts/package.sh) checked under wine
# and from an extracted root.
# Ends with one line "N passed, M failed"; exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/deps.sh --test || exit 1

results=$root/build/test-results
rm -rf "$results"
mkdir -p "$results"
failed_stages=()

stage() {  # stage NAME COMMAND...: runs one stage, records it when it fails
  local name=$1
  shift
  echo "=== $name"
  local t0=$SECONDS
  if ! "$@"; then
    failed_stages+=("$name")
    echo "=== $name FAILED"
  fi
  echo "=== $name took $((SECONDS - t0)) s"
}

build() {  # build PRESET [TARGET...]
  local preset=$1
  shift
  local targets=()
  (($#)) && targets=(--target "$@")
  cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" "${targets[@]}"
}

run_ctest() {  # run_ctest PRESET [ctest args]: gtest writes one XML per test program
  local preset=$1
  shift
  mkdir -p "$results/$preset"
  local xml_dir="$results/$preset/"
  # Windows test programs under wine see this machine's root as drive Z:.
  [ "$preset" = windows ] && xml_dir="Z:${xml_dir//\//\\}"
  GTEST_OUTPUT="xml:$xml_dir" \
    ctest --test-dir "build/$preset" --output-on-failure --output-junit "$results/$preset.junit.xml" "$@"
}

run_fuzz() {  # every fuzz target, for a fixed number of runs from its seed corpus
  local ok=0
  mkdir -p "$results/fuzz"
  for f in build/linux-fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    local name
    name=$(basename "$f")
    local work
    work=$(mktemp -d)
    local dirs=("$work")
    [ -d "$root/fuzz/corpus/${name#fuzz_}" ] && dirs+=("$root/fuzz/corpus/${name#fuzz_}")
    if "$f" -runs=200000 -max_len=4096 -timeout=10 "${dirs[@]}" >"$results/fuzz/$name.log" 2>&1; then
      echo "pass $name" >>"$results/fuzz/summary"
    else
      echo "fail $name" >>"$results/fuzz/summary"
      tail -n 30 "$results/fuzz/$name.log"
      ok=1
    fi
    rm -rf "$work"
  done
  return $ok
}

run_naming_check() {  # clang-tidy's naming check over every project source
  cmake --preset linux-tidy >/dev/null &&
    python3 scripts/naming_check.py build/linux-tidy --jobs 2 | tee "$results/naming-check.log"
}

run_format_check() {  # every C++ source as the committed .clang-format lays it out
  find src tests tools bench fuzz -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) \
    -print0 | sort -z | xargs -0 clang-format-19 --dry-run --Werror &&
    echo "format check: every source as .clang-format lays it out"
}

run_wine() {
  export WINEDEBUG=-all
  WINEPREFIX=$(mktemp -d)
  export WINEPREFIX
  # A server that stays: one ending in the idle moment before a serial test would take that
  # test's start down with it ("wine client error: recvmsg: Connection reset by peer").
  wineserver -p
  wineboot -i >/dev/null 2>&1
  run_ctest windows -j2
  local rc=$?
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
  return $rc
}

run_packages() {  # the packages package.sh wrote, as an office's IT meets them
  local ok=0
  python3 tests/packaging/package_test.py --junit "$results/packages-deb.junit.xml" \
    deb dist/belvoran_*_amd64.deb || ok=1
  python3 tests/packaging/package_test.py --junit "$results/packages-msi.junit.xml" \
    msi dist/belvoran-*-x64.msi || ok=1
  return $ok
}

stage "build linux" build linux
stage "test linux" run_ctest linux -j2
stage "build linux-asan" build linux-asan
stage "test linux-asan" run_ctest linux-asan -j2
stage "build linux-tsan" build linux-tsan
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
stage "test linux-tsan" run_ctest linux-tsan -j2
stage "naming check" run_naming_check
stage "format check" run_format_check
stage "build linux-fuzz" build linux-fuzz fuzz_message fuzz_config
stage "fuzz" run_fuzz
stage "build windows" build windows
stage "test windows (wine)" run_wine
# Builds nothing new: the program of both presets is built by now.
stage "package" bash scripts/package.sh
stage "test packages" run_packages

python3 scripts/summarize.py "$results" "${failed_stages[@]}"
