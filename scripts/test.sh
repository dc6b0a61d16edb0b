#!/usr/bin/env bash
# Builds everything and runs every test. SANITIZE=1 does the same in build-asan/
# under AddressSanitizer and UndefinedBehaviorSanitizer. SANITIZE=thread builds in
# build-tsan/ only the tests of the threaded parts (links, router, daemon) and runs
# them under ThreadSanitizer.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
selection=()
case "${SANITIZE:-0}" in
  1) dir=${BUILD_DIR:-build-asan} ;;
  thread)
    dir=${BUILD_DIR:-build-tsan}
    export BUILD_TARGETS=${BUILD_TARGETS:-net_tests router_tests app_tests}
    selection=(-L '^(net|router|app)$') ;;
  *) dir=${BUILD_DIR:-build} ;;
esac
bash scripts/build.sh
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# OpenSSL and libevent are not instrumented: the few reports that fall inside them are
# suppressed in this file, each with its reason. Reports in our code fail the test.
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$here/tests/tsan.supp:second_deadlock_stack=1:halt_on_error=1}
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" --timeout 300 "${selection[@]}"
