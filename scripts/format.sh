#!/usr/bin/env bash
# Formats every C++ source with the repository's .clang-format.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
[ -x .venv/bin/clang-format ] || .venv/bin/python -m pip install --quiet clang-format==18.1.8
git ls-files '*.cpp' '*.hpp' | xargs .venv/bin/clang-format -i
