#!/usr/bin/env bash
# Configures and builds into a build folder: build/ by default, build-asan/ with
# SANITIZE=1 (AddressSanitizer and UndefinedBehaviorSanitizer), build-tsan/ with
# SANITIZE=thread (ThreadSanitizer). BUILD_TARGETS names the targets to build
# (default: all). LINE_TABLES_ONLY=1 builds with line tables for debug information (CI:
# enough for stack traces, and faster). Runs the dependency set-up first (a no-op when
# it is done).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
prefix=$(bash scripts/setup-deps.sh | tail -n 1)
case "${SANITIZE:-0}" in
  1)
    dir=${BUILD_DIR:-build-asan}
    extra=(-DZT_SANITIZE=ON -DZT_BUILD_BENCH=OFF) ;;
  thread)
    dir=${BUILD_DIR:-build-tsan}
    extra=(-DZT_SANITIZE=thread -DZT_BUILD_BENCH=OFF) ;;
  *)
    dir=${BUILD_DIR:-build}
    extra=() ;;
esac
if [ "${LINE_TABLES_ONLY:-0}" = 1 ]; then extra+=(-DZT_LINE_TABLES_ONLY=ON); else extra+=(-DZT_LINE_TABLES_ONLY=OFF); fi
# Objects are cached beside the OpenSSL build, keyed on paths relative to the work tree,
# so a fresh clone, another build folder or CI reuses what was compiled before.
cache=${CCACHE_DIR:-$(dirname "$prefix")/ccache}
if command -v ccache >/dev/null && mkdir -p "$cache" 2>/dev/null && [ -w "$cache" ]; then
  export CCACHE_DIR=$cache
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$here}
  export CCACHE_NOHASHDIR=1
  extra+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
targets=()
for t in ${BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake -S . -B "$dir" -DZT_OPENSSL_ROOT="$prefix" "${extra[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)" "${targets[@]}"
