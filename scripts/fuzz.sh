#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and UBSan) into
# build-fuzz/ and runs them over their committed corpora (fuzz/corpus/<target>/).
#
#   scripts/fuzz.sh [target] [seconds]   one target, or every target one after another,
#                                         for that long each (default 60 s)
#   scripts/fuzz.sh --ci [runs]           every target for a fixed number of inputs
#                                         (default 20000) past its corpus: CI
#   scripts/fuzz.sh --list                the target names
#
# New inputs a run finds go to build-fuzz/corpus/<target>/ (not committed); a crash is
# written to build-fuzz/artifacts/<target>/ and ends the script with an error. JOBS sets
# the build's parallelism (default 3; every core with --ci).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
dir=${BUILD_DIR:-build-fuzz}
targets=(link_stream websocket udp_datagram config_file peering_file cert_store http_response url sap ssdp
         gateway mdns reports peer_requests)

mode=time
if [ "${1:-}" = --list ]; then printf '%s\n' "${targets[@]}"; exit 0; fi
if [ "${1:-}" = --ci ]; then
  mode=ci
  runs=${2:-20000}
  selected=("${targets[@]}")
else
  seconds=${2:-60}
  if [ -n "${1:-}" ]; then selected=("$1"); else selected=("${targets[@]}"); fi
fi
for t in "${selected[@]}"; do
  [[ " ${targets[*]} " == *" $t "* ]] || { echo "fuzz.sh: unknown target '$t' (see --list)" >&2; exit 2; }
done

prefix=$(bash scripts/setup-deps.sh | tail -n 1)
launcher=()
cache=${CCACHE_DIR:-$(dirname "$prefix")/ccache}
if command -v ccache >/dev/null && mkdir -p "$cache" 2>/dev/null && [ -w "$cache" ]; then
  export CCACHE_DIR=$cache CCACHE_BASEDIR=${CCACHE_BASEDIR:-$here} CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Optimised but with assertions: a broken invariant is a finding too.
CC=clang CXX=clang++ cmake -S . -B "$dir" -DZT_OPENSSL_ROOT="$prefix" -DZT_BUILD_FUZZ=ON -DZT_BUILD_TESTS=OFF \
  -DZT_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" "${launcher[@]}" >/dev/null
# CI has the machine to itself; a fuzzing session shares it.
if [ "$mode" = ci ]; then jobs=${JOBS:-$(nproc)}; else jobs=${JOBS:-3}; fi
cmake --build "$dir" -j"$jobs" --target fuzz_all

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for t in "${selected[@]}"; do
  corpus=fuzz/corpus/$t
  found=$dir/corpus/$t
  artifacts=$dir/artifacts/$t/
  mkdir -p "$found" "$artifacts" "$corpus"
  args=(-artifact_prefix="$artifacts" -timeout=20 -rss_limit_mb=2048 -max_len=40000 -print_final_stats=1)
  [ -f "fuzz/dict/$t.dict" ] && args+=(-dict="fuzz/dict/$t.dict")
  if [ "$mode" = ci ]; then
    # Slow targets get a share of the runs, so the step stays within minutes: the store
    # reader derives its key (PBKDF2) for every input, the configuration loader and
    # the report writers write a file for every input.
    case $t in
      cert_store) n=$((runs / 10)) ;;
      config_file | reports) n=$((runs / 4)) ;;
      *) n=$runs ;;
    esac
    args+=(-runs="$n" -seed=1)
  else
    args+=(-max_total_time="$seconds")
  fi
  echo "== fuzz_$t" >&2
  if ! "$dir/fuzz/fuzz_$t" "${args[@]}" "$found" "$corpus"; then
    echo "fuzz.sh: fuzz_$t failed; the input is in $artifacts" >&2
    status=1
  fi
done
exit $status
