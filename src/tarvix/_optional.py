"""Optional dependencies, imported where they are used.

May import: nothing of the package.
"""

import importlib
from types import ModuleType


def import_optional(module: str, extra: str) -> ModuleType:
    """Imports `module`, or raises an ImportError naming the extra that installs it."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise ImportError(
            f"{module} is needed for this; install it with: pip install 'tarvix[{extra}]'"
        ) from error
