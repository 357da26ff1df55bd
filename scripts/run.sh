#!/usr/bin/env bash
# Builds the program and launches the shell. The first start installs what is missing, configures
# the build folder and builds the program; later starts only check the packages and rebuild what
# changed (the build re-runs its own configure step when a CMake file changes). The tests and
# benchmarks are left to scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
if [ ! -f build/build.ninja ] || [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build --target tolvek-desktop
exec ./build/src/main/tolvek-desktop "$@"
