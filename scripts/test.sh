#!/usr/bin/env bash
# Builds and runs the whole test suite: unit and integration tests, the tests that need a display
# (under Xvfb with a private D-Bus session), the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the fuzz targets for a fixed budget.
#
#   scripts/test.sh            everything
#   scripts/test.sh --quick    the plain build's tests only
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
QUICK=0
[ "${1:-}" = "--quick" ] && QUICK=1

bash scripts/deps.sh

JOBS=$(nproc)
WERROR=OFF
[ "${CI:-}" = "true" ] && WERROR=ON
FUZZ_SECONDS=${TOLVEK_FUZZ_SECONDS:-60}

status=0
step() { echo; echo "=== $*"; }

run_ctest() { # build dir, extra ctest args...
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS" "$@" || status=1
}

run_display_ctest() { # build dir
  local dir=$1
  # Tests that need a window run under a virtual display with a window manager and a D-Bus
  # session of their own.
  xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session --config-file="$ROOT/tests/gtk/dbus-session.conf" -- \
    bash "$ROOT/tests/gtk/with-window-manager.sh" ctest --test-dir "$dir" --output-on-failure -j 2 -L display \
    || status=1
}

step "build (warnings as errors: $WERROR)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVEK_WERROR=$WERROR >/dev/null
cmake --build build -j "$JOBS"

step "tests"
run_ctest build -LE display
step "tests with a display"
run_display_ctest build

if [ $QUICK = 0 ]; then
  step "sanitizer build (ASan + UBSan)"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVEK_SANITIZE=ON -DTOLVEK_BUILD_GUI=OFF \
    -DTOLVEK_WERROR=$WERROR >/dev/null
  cmake --build build-asan -j "$JOBS"
  step "tests under the sanitizers"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest build-asan -LE "display|nosan"

  step "fuzz targets (${FUZZ_SECONDS}s each)"
  CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVEK_FUZZ=ON \
    -DTOLVEK_BUILD_GUI=OFF -DTOLVEK_BUILD_TESTS=ON >/dev/null
  cmake --build build-fuzz -j "$JOBS" --target tolvek_fuzz_targets
  for target in build-fuzz/tests/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    corpus="build-fuzz/corpus/$name"
    mkdir -p "$corpus"
    seeds="$ROOT/tests/fuzz/seeds/$name"
    [ -d "$seeds" ] || seeds=""
    # New inputs go to the first folder (the build's corpus); the committed seeds are only read.
    echo "fuzzing $name"
    if "$target" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
        "$corpus" $seeds >"build-fuzz/$name.log" 2>&1; then
      tail -n 3 "build-fuzz/$name.log"
    else
      echo "FUZZ FAILURE in $name"; tail -n 60 "build-fuzz/$name.log"; status=1
    fi
  done
fi

echo
if [ $status = 0 ]; then echo "all test stages passed"; else echo "some test stages FAILED"; fi
exit $status
