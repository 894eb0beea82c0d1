"""The package's docstrings: numpydoc sections on every public class, function and method, and
their examples run, as doctests of the installed package."""

import dataclasses
import doctest
import importlib
import inspect
import pkgutil

import pytest

import tarvix
from tarvix.configuration import FIELD_DOCS, Config

MODULES = sorted(
    info.name
    for info in pkgutil.walk_packages(tarvix.__path__, "tarvix.")
    if info.name != "tarvix._columns"
) + ["tarvix"]
PUBLIC_MODULES = [m for m in MODULES if not any(p.startswith("_") for p in m.split("."))]


def public_objects():
    """(name, object) of every public class, function and method defined in a public module."""
    for module_name in PUBLIC_MODULES:
        module = importlib.import_module(module_name)
        for name, obj in vars(module).items():
            if name.startswith("_") or getattr(obj, "__module__", None) != module_name:
                continue
            if inspect.isfunction(obj):
                yield f"{module_name}.{name}", obj
            elif inspect.isclass(obj):
                yield f"{module_name}.{name}", obj
                for attribute, member in vars(obj).items():
                    if not attribute.startswith("_") and (
                        inspect.isfunction(member) or isinstance(member, classmethod)
                    ):
                        yield f"{module_name}.{name}.{attribute}", getattr(obj, attribute)


OBJECTS = dict(public_objects())


def takes_parameters(obj) -> bool:
    """Whether `obj` (a class: its constructor) takes named parameters."""
    target = obj.__init__ if inspect.isclass(obj) else obj
    try:
        parameters = inspect.signature(target).parameters.values()
    except (TypeError, ValueError):
        return False
    named = (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD)
    return any(p.name not in ("self", "cls") and p.kind not in named for p in parameters) or (
        inspect.isfunction(obj) and any(p.kind is inspect.Parameter.VAR_KEYWORD for p in parameters)
    )


@pytest.mark.parametrize("name", sorted(OBJECTS))
def test_numpydoc_sections(name):
    obj = OBJECTS[name]
    doc = inspect.getdoc(obj) or ""
    sections = {"Examples"}
    if takes_parameters(obj):
        sections.add("Parameters")
    if inspect.isfunction(obj) or inspect.ismethod(obj):
        returns = inspect.signature(obj).return_annotation
        if returns not in (None, "None", inspect.Signature.empty):
            sections.add("Returns")
    missing = [s for s in sorted(sections) if f"\n{s}\n" + "-" * len(s) not in doc]
    assert not missing, f"{name} lacks {missing}"


@pytest.mark.parametrize("module", MODULES)
def test_examples_run(module):
    finder = doctest.DocTestFinder()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    for test in finder.find(importlib.import_module(module)):
        runner.run(test)
    failed, _ = runner.summarize(verbose=False)
    assert failed == 0


def test_every_configuration_field_is_documented_on_config():
    assert list(FIELD_DOCS) == [field.name for field in dataclasses.fields(Config)]
    assert all(FIELD_DOCS.values())
    assert all(f"{name} :" in Config.__doc__ for name in FIELD_DOCS)
