#!/usr/bin/env bash
# Configures and builds build/sanitize: the module and the fuzz drivers, with AddressSanitizer,
# UndefinedBehaviorSanitizer and warnings as errors. Needs .venv/ (scripts/bootstrap.sh).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=build/sanitize
# The "sanitize" preset of CMakePresets.json; pybind11 is looked up where the venv has it.
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake --preset sanitize -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" >/dev/null
fi
cmake --build "$build" --parallel "$(nproc)" >/dev/null
