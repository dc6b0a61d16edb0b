#!/usr/bin/env bash
# Builds the daemon and runs it in the foreground with the demonstration configuration
# (made once in ./run/ by scripts/demo-config.sh). Ctrl-C stops it cleanly. Extra
# arguments are passed on to zentraild (for example -mrs:30 or -loglevel:3).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/build.sh >/dev/null
config=$(bash scripts/demo-config.sh)
exec ./build/src/app/zentraild -cfg:"$config" "$@"
