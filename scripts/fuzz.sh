#!/usr/bin/env bash
# Runs every native fuzz driver (fuzz/) under AddressSanitizer and UndefinedBehaviorSanitizer.
# Options go to each driver; without any, each runs a short fixed budget (what CI runs):
#   bash scripts/fuzz.sh                         # 50000 inputs per driver, seed 1
#   bash scripts/fuzz.sh --seconds 1800 --seed 7 # half an hour per driver
# A failing input is saved under build/fuzz-findings/ and the command that replays it is
# printed, for example: build/sanitize/fuzz/fuzz_engine build/fuzz-findings/crash-fuzz_engine-7-123
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ $# -gt 0 ] || set -- --runs 50000 --seed 1
args=()
for a in "$@"; do
    # Saved inputs are named relative to where the script was called from.
    if [ -f "$a" ]; then args+=("$(realpath "$a")"); else args+=("$a"); fi
done
cd "$root"
[ -x .venv/bin/python ] || bash scripts/bootstrap.sh
bash scripts/sanitize_build.sh
mkdir -p build/fuzz-findings
cd build/fuzz-findings
for driver in "$root"/build/sanitize/fuzz/fuzz_*; do
    [ -x "$driver" ] || continue
    "$driver" "${args[@]}"
done
