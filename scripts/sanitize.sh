#!/usr/bin/env bash
# Builds the module and the fuzz drivers with AddressSanitizer and UndefinedBehaviorSanitizer
# into build/sanitize, then runs the pytest suite against that module; arguments go to pytest.
# Python itself is not instrumented, so the sanitizer runtimes are preloaded and Python's own
# allocator is bypassed. Any sanitizer report aborts the run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
[ -x .venv/bin/python ] || bash scripts/bootstrap.sh
build=build/sanitize
bash scripts/sanitize_build.sh

export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export PYTHONMALLOC=malloc
export PYTHONPATH="$root/$build:$root/scripts${PYTHONPATH:+:$PYTHONPATH}"
# Refuse to report a clean run of the wrong module.
.venv/bin/python -c "
import _tarvix, os, sys
path = os.path.realpath(_tarvix.__file__)
if not path.startswith(os.path.realpath('$build') + os.sep):
    sys.exit('sanitized module not picked up: ' + path)
"
# The package's own extension comes from $build too, put in place by a plugin (see there).
# Tests marked `cluster` start worker processes, Ray or Dask, which must not inherit the
# preloaded sanitizer runtimes; the plain run covers them.
.venv/bin/pytest -p no:cacheprovider -p sanitized_extension -m "not cluster" "$@"
