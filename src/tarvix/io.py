"""Snapshots on disk: the state of a book, to resume a run later or elsewhere.

A snapshot file is UTF-8 JSON text holding one object::

    {
     "format": "tarvix.snapshot",
     "version": 1,
     "sha256": "<64 lowercase hex digits>",
     "fields": {
      "next_row": 3,
      "cash": 998990.0,
      ...
      "pending_limit_prices": ["nan", 101.5],
      ...
     }
    }

"fields" holds every field of `_tarvix.EngineSnapshot` under its own name:

=============================================== ============================================
field                                           JSON value
=============================================== ============================================
next_row                                        integer in [0, 2**64)
cash, peak_equity, total_fees,                  float
total_borrow_cost, total_cash_yield, turnover
submitted_orders, filled_orders,                integer in [-2**63, 2**63)
rejected_orders, next_parent_order_id,
next_child_order_id, next_ledger_sequence
halted_by_risk                                  true or false
positions, pending_parent_order_ids,            list of integers in [-2**63, 2**63)
pending_target_positions,
pending_remaining_quantities
pending_limit_prices                            list of floats
pending_order_types                             list of integers in [-128, 127]
pending_ready_indices                           list of integers in [0, 2**64)
pending_active                                  list of integers in [0, 255]
=============================================== ============================================

The lists have one element per column, so they all have the same length. Floats are written
exactly (Python's shortest round-trip form); JSON has no NaN or infinity, so those are the
strings "nan", "inf" and "-inf" (a NaN with other bits than the usual quiet NaN is "nan:0x" and
its 16 hex digits). An empty order slot has a NaN limit price.

"sha256" is the SHA-256 of the object without its "sha256" key in canonical form: the UTF-8
bytes of ``json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=True,
allow_nan=False)``. Whitespace and key order in the file are free; any change to a value makes
the file fail to load. Files are written to a temporary file in the same folder and renamed over
the target, so a crash never leaves half a file under the name.
"""

import contextlib
import hashlib
import json
import os
import uuid
from collections.abc import Mapping
from typing import Any

import _tarvix
from tarvix._exact import INT64, UINT64, decode_float, encode_float, to_bool, to_int

FORMAT = "tarvix.snapshot"
VERSION = 1

_FLOAT, _BOOL = "float", "bool"
_INT8, _UINT8 = (-(2**7), 2**7 - 1), (0, 2**8 - 1)

# Field -> (kind, is a per-column list); kind is float, bool or the bounds of an integer.
_FIELDS: dict[str, tuple[Any, bool]] = {
    "next_row": (UINT64, False),
    "cash": (_FLOAT, False),
    "peak_equity": (_FLOAT, False),
    "total_fees": (_FLOAT, False),
    "total_borrow_cost": (_FLOAT, False),
    "total_cash_yield": (_FLOAT, False),
    "turnover": (_FLOAT, False),
    "submitted_orders": (INT64, False),
    "filled_orders": (INT64, False),
    "rejected_orders": (INT64, False),
    "next_parent_order_id": (INT64, False),
    "next_child_order_id": (INT64, False),
    "next_ledger_sequence": (INT64, False),
    "halted_by_risk": (_BOOL, False),
    "positions": (INT64, True),
    "pending_parent_order_ids": (INT64, True),
    "pending_target_positions": (INT64, True),
    "pending_remaining_quantities": (INT64, True),
    "pending_limit_prices": (_FLOAT, True),
    "pending_order_types": (_INT8, True),
    "pending_ready_indices": (UINT64, True),
    "pending_active": (_UINT8, True),
}


def copy_snapshot(snapshot: _tarvix.EngineSnapshot) -> _tarvix.EngineSnapshot:
    """A snapshot of its own with every field of `snapshot`: one read from a result refers into
    that result and keeps it alive."""
    copy = _tarvix.EngineSnapshot()
    for name in _FIELDS:
        setattr(copy, name, getattr(snapshot, name))
    return copy


def snapshot_to_dict(snapshot: _tarvix.EngineSnapshot) -> dict[str, Any]:
    """Every field of `snapshot` as JSON-safe values, exact, with a format name and version."""
    if not isinstance(snapshot, _tarvix.EngineSnapshot):
        raise TypeError(
            f"snapshot must be a _tarvix.EngineSnapshot, got {type(snapshot).__name__}"
        )
    fields: dict[str, Any] = {}
    for name, (kind, many) in _FIELDS.items():
        value = getattr(snapshot, name)
        if kind == _FLOAT:
            value = [encode_float(v) for v in value] if many else encode_float(value)
        fields[name] = value
    return {"format": FORMAT, "version": VERSION, "fields": fields}


def _value(kind: Any, value: object, name: str) -> object:
    if kind == _FLOAT:
        return decode_float(value, name)
    if kind == _BOOL:
        return to_bool(value, name)
    return to_int(value, name, kind)


def snapshot_from_dict(d: Mapping[str, Any]) -> _tarvix.EngineSnapshot:
    """The `EngineSnapshot` of a dict from `snapshot_to_dict` (or a whole snapshot file's
    object, whose checksum is then verified)."""
    return _snapshot(d, checksum_required=False)


def _snapshot(d: Mapping[str, Any], *, checksum_required: bool) -> _tarvix.EngineSnapshot:
    if not isinstance(d, Mapping) or d.get("format") != FORMAT:
        form = d.get("format") if isinstance(d, Mapping) else type(d).__name__
        raise ValueError(f"not a tarvix snapshot (format {form!r}, expected {FORMAT!r})")
    version = d.get("version")
    if type(version) is not int or version != VERSION:
        raise ValueError(
            f"snapshot version {version!r} is not supported; this tarvix reads version {VERSION}"
        )
    if checksum_required and "sha256" not in d:
        raise ValueError("no sha256 checksum")
    if "sha256" in d:
        content = {k: v for k, v in d.items() if k != "sha256"}
        if d["sha256"] != _checksum(content):
            raise ValueError("checksum mismatch: the snapshot was altered or damaged")
        d = content
    extra = sorted(set(d) - {"format", "version", "fields"})
    if extra:
        raise ValueError(f"unknown snapshot keys: {', '.join(map(repr, extra))}")
    fields = d.get("fields")
    if not isinstance(fields, Mapping):
        raise ValueError("snapshot has no 'fields' object")
    missing = [name for name in _FIELDS if name not in fields]
    unknown = [name for name in fields if name not in _FIELDS]
    if missing or unknown:
        raise ValueError(
            "snapshot fields do not match: "
            + "; ".join(
                f"{label} {', '.join(names)}"
                for label, names in (("missing", missing), ("unknown", unknown))
                if names
            )
        )

    snapshot = _tarvix.EngineSnapshot()
    lengths = {}
    for name, (kind, many) in _FIELDS.items():
        value = fields[name]
        if many:
            if not isinstance(value, (list, tuple)):
                raise TypeError(f"snapshot field {name} must be a list, got {value!r}")
            value = [_value(kind, v, f"{name}[{i}]") for i, v in enumerate(value)]
            lengths[name] = len(value)
        else:
            value = _value(kind, value, name)
        setattr(snapshot, name, value)
    if len(set(lengths.values())) > 1:
        sizes = ", ".join(f"{name} {n}" for name, n in lengths.items())
        raise ValueError(f"snapshot lists must have one element per column each, got {sizes}")
    return snapshot


def _checksum(content: Mapping[str, Any]) -> str:
    canonical = json.dumps(
        content, sort_keys=True, separators=(",", ":"), ensure_ascii=True, allow_nan=False
    )
    return hashlib.sha256(canonical.encode("utf-8")).hexdigest()


def _text(content: Mapping[str, Any]) -> str:
    """The file's text: one top-level key and one field per line."""

    def entry(key: str, value: object, indent: str) -> str:
        return f"{indent}{json.dumps(key)}: {json.dumps(value, allow_nan=False)}"

    head = [entry(k, v, " ") for k, v in content.items() if k != "fields"]
    fields = [entry(k, v, "  ") for k, v in content["fields"].items()]
    return "{\n" + ",\n".join([*head, ' "fields": {\n' + ",\n".join(fields) + "\n }"]) + "\n}\n"


def save_snapshot(snapshot: _tarvix.EngineSnapshot, path: str | os.PathLike[str]) -> None:
    """Writes `snapshot` to the file `path` (format in this module's documentation).

    The file is replaced whole or not at all: written beside it under a temporary name, flushed
    to disk and renamed over it.
    """
    content = snapshot_to_dict(snapshot)
    document = {
        "format": content["format"],
        "version": content["version"],
        "sha256": _checksum(content),
        "fields": content["fields"],
    }
    _write_atomically(os.fspath(path), _text(document).encode("utf-8"))


def _write_atomically(path: str, data: bytes) -> None:
    folder, name = os.path.split(os.path.abspath(path))
    temporary = os.path.join(folder, f".{name}.{uuid.uuid4().hex}.tmp")
    # os.open with mode 0o666 leaves the permissions to the umask, like a plain open().
    try:
        descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    except OSError as error:
        # Named after the file asked for, not the temporary one.
        raise type(error)(error.errno, error.strerror, path) from error
    try:
        with os.fdopen(descriptor, "wb") as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    # The rename itself reaches the disk once the folder is synced; not every platform can.
    with contextlib.suppress(OSError):
        folder_descriptor = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(folder_descriptor)
        finally:
            os.close(folder_descriptor)


def _refuse_constant(name: str) -> None:
    raise ValueError(f"{name} is not a JSON number")


def _unique_keys(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    keys = [key for key, _ in pairs]
    twice = sorted({key for key in keys if keys.count(key) > 1})
    if twice:
        raise ValueError(f"duplicate keys {', '.join(map(repr, twice))}")
    return dict(pairs)


def load_snapshot(path: str | os.PathLike[str]) -> _tarvix.EngineSnapshot:
    """Reads a snapshot written by `save_snapshot`.

    A truncated, altered, wrong-version or non-snapshot file is a ValueError naming `path`.
    """
    path = os.fspath(path)
    with open(path, "rb") as file:
        data = file.read()
    try:
        try:
            document = json.loads(
                data.decode("utf-8"),
                parse_constant=_refuse_constant,
                object_pairs_hook=_unique_keys,
            )
        except UnicodeDecodeError:
            raise ValueError("not UTF-8 text") from None
        except json.JSONDecodeError as error:
            raise ValueError(f"truncated or not JSON ({error})") from None
        return _snapshot(document, checksum_required=True)
    except (TypeError, ValueError) as error:
        raise ValueError(f"cannot load snapshot file {path!r}: {error}") from error
