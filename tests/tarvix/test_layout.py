"""The package's shape: it imports from a checkout's root, one module crosses into the native
core, and each module says what it may import (lint-imports checks that it does)."""

import ast
import re
import subprocess
import sys
from pathlib import Path

import pytest

import tarvix

ROOT = Path(__file__).resolve().parents[2]
PACKAGE = Path(tarvix.__file__).parent
# The package's Python modules by file (its compiled extension has no source to read).
FILES = {
    ".".join(("tarvix", *path.relative_to(PACKAGE).with_suffix("").parts)): path
    for path in sorted(PACKAGE.rglob("*.py"))
}
MODULES = sorted(FILES)


def source(module: str) -> str:
    return FILES[module].read_text()


def test_the_checkout_root_does_not_shadow_the_installed_package():
    found = subprocess.run(
        [sys.executable, "-c", "import tarvix, _tarvix; print(tarvix.__file__)"],
        cwd=ROOT, capture_output=True, text=True, check=True,
    ).stdout.strip()
    assert Path(found).parent == PACKAGE and ROOT / "src" not in Path(found).parents


@pytest.mark.parametrize("module", MODULES)
def test_only_the_adapter_names_the_native_modules(module):
    names = set()
    for node in ast.walk(ast.parse(source(module))):
        if isinstance(node, ast.Import):
            names |= {alias.name for alias in node.names}
        elif isinstance(node, ast.ImportFrom):
            names |= {node.module or "", *(f"{node.module}.{a.name}" for a in node.names)}
        elif isinstance(node, ast.Constant) and isinstance(node.value, str):
            names.add(node.value)  # importlib.import_module("...")
    native = names & {"_tarvix", "tarvix._columns"}
    assert native == (set() if module != "tarvix._engine" else {"_tarvix", "tarvix._columns"})


def package_imports(module: str) -> set[str]:
    """The package's modules that `module` imports, function-local imports included."""
    found = set()
    for node in ast.walk(ast.parse(source(module))):
        if isinstance(node, ast.Import):
            found |= {alias.name for alias in node.names}
        elif isinstance(node, ast.ImportFrom) and node.module:
            names = {f"{node.module}.{alias.name}" for alias in node.names}
            found |= {node.module} | (names & set(FILES))
    return {name for name in found if name.startswith("tarvix.")} - {module}


@pytest.mark.parametrize("module", [m for m in MODULES if m != "tarvix.__init__"])
def test_each_module_says_what_it_may_import(module):
    docstring = ast.get_docstring(ast.parse(source(module))) or ""
    assert "May import:" in docstring
    named = set(re.findall(r"`(tarvix(?:\.\w+)+)`", docstring))
    parts = module.removesuffix(".__init__").split(".")
    ancestors = {".".join(parts[:i]) for i in range(1, len(parts) + 1)}
    assert package_imports(module) - ancestors <= named
