#!/usr/bin/env bash
# Sets up .venv/ with Python 3.13, the package and the extras named by the first argument
# (default: test). Re-running it rebuilds only what changed.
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

# Which extras of pyproject.toml to install (default: test, which includes every other extra).
extras=${1:-test}

# Requirements, all declared in pyproject.toml, are installed again only when it or the extras
# change: the build requirements first, since the package is built without isolation.
stamp=.venv/.tarvix-requirements
wanted="$(sha256sum pyproject.toml | cut -d' ' -f1) $extras"
if [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
    .venv/bin/python -m pip install --quiet --upgrade pip
    mapfile -t build_requires < <(.venv/bin/python -c '
import tomllib
with open("pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["build-system"]["requires"]))')
    .venv/bin/python -m pip install --quiet "${build_requires[@]}"
    deps=()
else
    deps=(--no-deps)
fi

# No build isolation: the persistent build tree under build/ then stays valid between runs.
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} \
    .venv/bin/python -m pip install --quiet --no-build-isolation "${deps[@]}" ".[$extras]"
echo "$wanted" >"$stamp"

# The report tests open each report in a real headless browser. Install it where this script
# can (root with apt-get); otherwise say what to install.
browser=chromium-headless-shell
if [[ ",$extras," == *,test,* ]] && ! command -v "$browser" >/dev/null 2>&1; then
    missing="note: the report tests need $browser, which is not installed"
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "installing $browser for the report tests"
        apt-get install -y -q "$browser" >/dev/null ||
            { apt-get update -q >/dev/null && apt-get install -y -q "$browser" >/dev/null; } ||
            echo "$missing: apt-get could not install it" >&2
    else
        echo "$missing (as root: apt-get install $browser)" >&2
    fi
fi
