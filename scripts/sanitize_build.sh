#!/usr/bin/env bash
# Configures and builds build/sanitize: the module and the fuzz drivers, with AddressSanitizer,
# UndefinedBehaviorSanitizer and warnings as errors. Needs .venv/ (scripts/bootstrap.sh).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=build/sanitize
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIX_SANITIZE=ON \
        -DTARVIX_FUZZ=ON -DTARVIX_WERROR=ON -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
        -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" >/dev/null
fi
cmake --build "$build" --parallel "$(nproc)" >/dev/null
