#!/usr/bin/env bash
# Sets up .venv/ with Python 3.13, the build and test requirements and the package.
# Re-running it rebuilds only what changed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

is_313() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; }

find_python() {
    if command -v python3.13 >/dev/null 2>&1 && is_313 python3.13; then
        command -v python3.13
        return
    fi
    local pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
    if command -v pyenv >/dev/null 2>&1; then
        pyenv_root=$(pyenv root)
    fi
    local candidate
    for candidate in "$pyenv_root"/versions/3.13*/bin/python3.13; do
        if [ -x "$candidate" ] && is_313 "$candidate"; then
            echo "$candidate"
            return
        fi
    done
    echo "error: no Python 3.13 found; looked for 'python3.13' on the PATH and for" \
        "$pyenv_root/versions/3.13*/bin/python3.13" >&2
    exit 1
}

if [ ! -x .venv/bin/python ] || ! is_313 .venv/bin/python; then
    python=$(find_python)
    echo "creating .venv with $python"
    rm -rf .venv
    "$python" -m venv .venv
fi

# Requirements are installed again only when pyproject.toml changes.
stamp=.venv/.tarvix-requirements
wanted=$(sha256sum pyproject.toml | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
    .venv/bin/python -m pip install --quiet --upgrade pip
    .venv/bin/python -m pip install --quiet "scikit-build-core>=0.10" "pybind11>=3,<4" \
        "numpy>=2" "pytest>=8" "hypothesis>=6"
    echo "$wanted" >"$stamp"
fi

# No build isolation: the persistent build tree under build/ then stays valid between runs.
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} \
    .venv/bin/python -m pip install --quiet --no-build-isolation --no-deps .
