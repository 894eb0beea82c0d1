"""The type stubs must describe the module as it is: names, members, writability, arguments."""

import ast
from importlib import metadata
from pathlib import Path

import pytest

import _tarvix as tx

STUB = Path(__file__).resolve().parents[2] / "python" / "_tarvix.pyi"
TREE = ast.parse(STUB.read_text(encoding="utf-8"))
CLASSES = {node.name: node for node in TREE.body if isinstance(node, ast.ClassDef)}
FUNCTIONS = {node.name: node for node in TREE.body if isinstance(node, ast.FunctionDef)}


def _public(names):
    return {n for n in names if not n.startswith("_")}


def _stub_members(name):
    """Member name -> 'writable', 'readonly' or 'method', including stub-only base classes."""
    node = CLASSES[name]
    members = {}
    for base in node.bases:
        members.update(_stub_members(base.id))
    for item in node.body:
        if isinstance(item, ast.AnnAssign):
            classvar = "ClassVar" in ast.unparse(item.annotation)
            members[item.target.id] = "constant" if classvar else "writable"
        elif isinstance(item, ast.FunctionDef):
            decorators = [ast.unparse(d) for d in item.decorator_list]
            if "property" in decorators:
                members[item.name] = "readonly"
            elif any(d.endswith(".setter") for d in decorators):
                members[item.name] = "writable"
            else:
                members[item.name] = "method"
    return members


def _runtime_kind(cls, name):
    attr = vars(cls).get(name)
    if isinstance(attr, property):
        return "readonly" if attr.fset is None else "writable"
    if isinstance(attr, cls):
        return "constant"
    return "method"


def _split_top_level(text):
    """Splits an argument list on the commas that are not inside brackets."""
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch in "[(<":
            depth += 1
        elif ch in "])>":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


def _runtime_parameters(func):
    """[(name, default text or None)] from pybind11's generated signature line, without self."""
    line = func.__doc__.strip().splitlines()[0]
    inner = line[line.index("(") + 1 : line.rindex(") ->")]
    params = []
    for part in _split_top_level(inner):
        name, _, rest = part.partition(":")
        default = rest.split(" = ", 1)[1] if " = " in rest else None
        if name.strip() != "self":
            params.append((name.strip(), default))  # "*" marks where keyword-only ones begin
    return params


def _stub_parameters(node):
    args = [a for a in node.args.args if a.arg != "self"]
    defaults = [None] * (len(args) - len(node.args.defaults)) + list(node.args.defaults)
    params = [(a.arg, d) for a, d in zip(args, defaults, strict=True)]
    if node.args.kwonlyargs:
        params.append(("*", None))
        keywords = zip(node.args.kwonlyargs, node.args.kw_defaults, strict=True)
        params += [(a.arg, d) for a, d in keywords]
    return params


def _callables():
    """(id, runtime callable, stub node) of each function, method and constructor with arguments."""
    found = [(name, getattr(tx, name), node) for name, node in FUNCTIONS.items()]
    for cls_name, cls_node in CLASSES.items():
        for item in cls_node.body:
            if (
                isinstance(item, ast.FunctionDef)
                and not item.decorator_list
                and not cls_name.startswith("_")
            ):
                if item.name == "__init__" and len(item.args.args) == 1:
                    continue
                found.append(
                    (f"{cls_name}.{item.name}", getattr(getattr(tx, cls_name), item.name), item)
                )
    return found


def test_stub_names_match_module():
    assert _public(n for n in list(CLASSES) + list(FUNCTIONS)) == _public(dir(tx))


@pytest.mark.parametrize("name", sorted(_public(CLASSES)))
def test_stub_class_members_match(name):
    cls = getattr(tx, name)
    stub = {k: v for k, v in _stub_members(name).items() if not k.startswith("_")}
    runtime = {k: _runtime_kind(cls, k) for k in _public(dir(cls))}
    assert stub == runtime


@pytest.mark.parametrize("name, func, node", _callables(), ids=[c[0] for c in _callables()])
def test_stub_arguments_match(name, func, node):
    runtime = _runtime_parameters(func)
    stub = _stub_parameters(node)
    assert [n for n, _ in stub] == [n for n, _ in runtime]
    for (arg, stub_default), (_, runtime_default) in zip(stub, runtime, strict=True):
        assert (stub_default is None) == (runtime_default is None), arg
        if stub_default is not None and ast.unparse(stub_default) != "...":
            assert ast.literal_eval(stub_default) == ast.literal_eval(runtime_default), arg


def test_stubs_are_installed_with_the_package():
    # Read from the installed distribution's file list rather than next to the imported module,
    # which may be a development build elsewhere.
    files = {str(f): f for f in metadata.distribution("tarvix").files}
    text = STUB.read_text(encoding="utf-8")
    for name in ("_tarvix.pyi", "_tarvix-stubs/__init__.pyi"):
        assert files[name].read_text(encoding="utf-8") == text
    assert files["_tarvix-stubs/py.typed"].locate().exists()
