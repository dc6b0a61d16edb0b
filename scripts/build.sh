#!/usr/bin/env bash
# Configures and builds into a build folder: build/ by default, build-asan/ with
# SANITIZE=1. Runs the dependency set-up first (a no-op when it is done).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
prefix=$(bash scripts/setup-deps.sh | tail -n 1)
if [ "${SANITIZE:-0}" = 1 ]; then
  dir=${BUILD_DIR:-build-asan}
  extra=(-DZT_SANITIZE=ON -DZT_BUILD_BENCH=OFF)
else
  dir=${BUILD_DIR:-build}
  extra=()
fi
cmake -S . -B "$dir" -DZT_OPENSSL_ROOT="$prefix" "${extra[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)"
