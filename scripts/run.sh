#!/usr/bin/env bash
# Builds the daemon and runs it in the foreground.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/build.sh >/dev/null
exec ./build/src/app/zentraild "${@:---version}"
