"""pytest plugin of scripts/sanitize.sh: the package's private extension from the sanitized build.

The installed package keeps its Python modules; only `tarvix._columns` is replaced by the
instrumented build in build/sanitize, registered before anything imports it. (A `tarvix` folder
on the path would shadow the installed package instead.)
"""

import glob
import importlib.util
import os
import sys

_root = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
_build = os.path.join(_root, "build", "sanitize")
(_path,) = glob.glob(os.path.join(_build, "_columns.*.so"))
_spec = importlib.util.spec_from_file_location("tarvix._columns", _path)
_module = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_module)
sys.modules[_spec.name] = _module
