#!/usr/bin/env bash
# Builds the package in release mode (scripts/bootstrap.sh) and runs the benchmarks; every
# argument goes to benchmarks/bench.py (--smoke, --only B1,B5, --repeat N).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/bootstrap.sh"
exec "$root/.venv/bin/python" "$root/benchmarks/bench.py" "$@"
