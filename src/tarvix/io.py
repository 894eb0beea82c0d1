"""Everything tarvix writes, in one convention: snapshots, results, and the pieces that the
configuration's dict form and a sweep's checkpoint share.

May import: `tarvix._engine`, `tarvix._exact`, `tarvix._optional`.

The convention:

- A document is a JSON object whose "format" names what it holds ("tarvix.config",
  "tarvix.snapshot", "tarvix.result", "tarvix.checkpoint") and whose "version" is an integer;
  a reader refuses another format and any version it does not know, saying which it reads.
- JSON numbers are exact: floats as Python's shortest round-trip form, integers in full;
  non-finite floats are the strings "nan", "inf" and "-inf" (`tarvix._exact`).
- A file carries a checksum: "sha256", the SHA-256 of the document without that key in
  canonical form (the UTF-8 bytes of ``json.dumps(obj, sort_keys=True, separators=(",", ":"),
  ensure_ascii=True, allow_nan=False)``), so whitespace and key order are free and any change
  to a value makes the file fail to load. (A checkpoint, written a line at a time, checks each
  line instead.)
- A file is written to a temporary file in the same folder, flushed to disk and renamed over
  the target, so a crash never leaves half a file under the name.

A snapshot file holds one object::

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

The lists have one element per column, so they all have the same length. An empty order slot
has a NaN limit price. A NaN with other bits than the usual quiet NaN is "nan:0x" and its 16 hex
digits.

A result directory holds one Parquet file per curve, history and record list and
"result.json", a document of format "tarvix.result" with the rest (see `write_result_files`).
"""

from __future__ import annotations

import contextlib
import hashlib
import json
import os
import uuid
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from tarvix import _engine
from tarvix._exact import decode_float, encode_float, to_bool, to_int
from tarvix._optional import import_optional

SNAPSHOT_FORMAT, SNAPSHOT_VERSION = "tarvix.snapshot", 1
RESULT_FORMAT, RESULT_VERSION = "tarvix.result", 1


# ---- the convention ----


def document(format_name: str, version: int, body: Mapping[str, Any]) -> dict[str, Any]:
    """A document: `body` under a format name and a version.

    Parameters
    ----------
    format_name : str
        What the document holds ("tarvix.snapshot", ...).
    version : int
        The version of that format.
    body : dict
        The content.

    Returns
    -------
    dict
        The format and version keys first, then `body`.

    Examples
    --------
    >>> from tarvix import io
    >>> io.document("tarvix.example", 1, {"a": 1})
    {'format': 'tarvix.example', 'version': 1, 'a': 1}
    """
    return {"format": format_name, "version": version, **body}


def check_document(
    value: object,
    format_name: str,
    version: int,
    what: str,
    *,
    where: str | None = None,
    defaults: bool = False,
) -> dict[str, Any]:
    """The body of a document of a given format and version.

    Parameters
    ----------
    value : object
        The document read.
    format_name : str
        The format it must have.
    version : int
        The version this tarvix reads.
    what : str
        What the format holds, for messages ("snapshot", ...).
    where : str, optional
        Where it was read, for messages.
    defaults : bool
        Take a missing format or version as the expected one (for dicts written by hand).

    Returns
    -------
    dict
        Everything but the format, the version and the checksum.

    Raises
    ------
    ValueError
        When `value` is not a dict of that format and version.

    Examples
    --------
    >>> from tarvix import io
    >>> io.check_document({"format": "tarvix.example", "version": 1, "a": 1},
    ...                   "tarvix.example", 1, "example")
    {'a': 1}
    >>> io.check_document({"format": "tarvix.example", "version": 2}, "tarvix.example", 1,
    ...                   "example")
    Traceback (most recent call last):
    ValueError: tarvix example version 2 is not supported; this tarvix reads version 1
    """
    prefix = "" if where is None else f"{where} is "
    if not isinstance(value, Mapping):
        raise ValueError(f"{prefix}not a tarvix {what} (a {type(value).__name__})")
    form = value.get("format", format_name if defaults else None)
    if form != format_name:
        raise ValueError(f"{prefix}not a tarvix {what} (format {form!r}, expected {format_name!r})")
    found = value.get("version", version if defaults else None)
    if type(found) is not int or found != version:
        raise ValueError(
            f"{'' if where is None else where + ': '}tarvix {what} version {found!r} is not "
            f"supported; this tarvix reads version {version}"
        )
    return {k: v for k, v in value.items() if k not in ("format", "version", "sha256")}


def checksum(content: Mapping[str, Any]) -> str:
    """The SHA-256 of a document in canonical JSON.

    Parameters
    ----------
    content : dict
        JSON-safe values.

    Returns
    -------
    str
        64 lowercase hex digits; key order and whitespace do not change it.

    Examples
    --------
    >>> from tarvix import io
    >>> io.checksum({"b": 1, "a": 2}) == io.checksum({"a": 2, "b": 1})
    True
    """
    canonical = json.dumps(
        content, sort_keys=True, separators=(",", ":"), ensure_ascii=True, allow_nan=False
    )
    return hashlib.sha256(canonical.encode("utf-8")).hexdigest()


def sealed(content: Mapping[str, Any]) -> dict[str, Any]:
    """A document with its checksum.

    Parameters
    ----------
    content : dict
        A document (see `document`).

    Returns
    -------
    dict
        The same keys and "sha256", after the format and the version.

    Examples
    --------
    >>> from tarvix import io
    >>> list(io.sealed(io.document("tarvix.example", 1, {"a": 1})))
    ['format', 'version', 'sha256', 'a']
    """
    head = {k: content[k] for k in ("format", "version")}
    rest = {k: v for k, v in content.items() if k not in head}
    return {**head, "sha256": checksum(content), **rest}


def verify(document: Mapping[str, Any], what: str, *, required: bool = True) -> None:
    """Refuses a document whose checksum is missing or does not match.

    Parameters
    ----------
    document : dict
        The document read.
    what : str
        What it holds, for the message.
    required : bool
        Whether a document without a checksum is refused.

    Raises
    ------
    ValueError
        When the checksum is missing (and required) or does not match.

    Examples
    --------
    >>> from tarvix import io
    >>> sealed = io.sealed(io.document("tarvix.example", 1, {"a": 1}))
    >>> io.verify(sealed, "example")
    >>> io.verify({**sealed, "a": 2}, "example")
    Traceback (most recent call last):
    ValueError: checksum mismatch: the example was altered or damaged
    """
    if "sha256" not in document:
        if required:
            raise ValueError("no sha256 checksum")
        return
    content = {k: v for k, v in document.items() if k != "sha256"}
    if document["sha256"] != checksum(content):
        raise ValueError(f"checksum mismatch: the {what} was altered or damaged")


def write_atomically(path: str | os.PathLike[str], data: bytes) -> None:
    """Writes a file whole or not at all: beside it under a temporary name, flushed to disk
    and renamed over it.

    Parameters
    ----------
    path : str or os.PathLike
        The file; an existing one is replaced.
    data : bytes
        Its content.

    Raises
    ------
    OSError
        When the file cannot be written (named after `path`, not the temporary file).

    Examples
    --------
    >>> import pathlib, tempfile
    >>> from tarvix import io
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "a.json"
    >>> io.write_atomically(path, b"{}")
    >>> path.read_bytes(), sorted(p.name for p in path.parent.iterdir())
    (b'{}', ['a.json'])
    """
    path = os.fspath(path)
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


def parse_json(data: bytes) -> Any:
    """Strict JSON of UTF-8 bytes: no NaN or Infinity constants, no key given twice.

    Parameters
    ----------
    data : bytes
        The file's bytes.

    Returns
    -------
    object
        The JSON value.

    Raises
    ------
    ValueError
        When the bytes are not UTF-8, not JSON (or cut short), or repeat a key.

    Examples
    --------
    >>> from tarvix import io
    >>> io.parse_json(b'{"a": 1}')
    {'a': 1}
    >>> io.parse_json(b'{"a": 1, "a": 2}')
    Traceback (most recent call last):
    ValueError: duplicate keys 'a'
    """
    try:
        return json.loads(
            data.decode("utf-8"), parse_constant=_refuse_constant, object_pairs_hook=_unique_keys
        )
    except UnicodeDecodeError:
        raise ValueError("not UTF-8 text") from None
    except json.JSONDecodeError as error:
        raise ValueError(f"truncated or not JSON ({error})") from None


# ---- snapshots ----

_FLOAT, _BOOL = "float", "bool"


def snapshot_to_dict(snapshot: Any) -> dict[str, Any]:
    """Every field of a snapshot as JSON-safe values, exact, with its format and version.

    Parameters
    ----------
    snapshot : _tarvix.EngineSnapshot
        The book to write, as `Result.snapshot` gives it.

    Returns
    -------
    dict
        ``{"format": "tarvix.snapshot", "version": 1, "fields": {...}}``; the module docstring
        lists the fields. ``json.dumps(d, allow_nan=False)`` works on it.

    Raises
    ------
    TypeError
        When `snapshot` is not a native snapshot.

    Examples
    --------
    >>> import pandas as pd, tarvix
    >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0]},
    ...     index=pd.date_range("2024-01-01", periods=2)))
    >>> result = tarvix.backtest(market, pd.DataFrame({"A": [1, 1]}, index=market.index))
    >>> d = tarvix.io.snapshot_to_dict(result.snapshot)
    >>> d["format"], d["fields"]["positions"]
    ('tarvix.snapshot', [1])
    """
    fields: dict[str, Any] = {}
    for name, value in _engine.snapshot_values(snapshot).items():
        kind, many = _engine.SNAPSHOT_FIELDS[name]
        if kind == _FLOAT:
            value = [encode_float(v) for v in value] if many else encode_float(value)
        fields[name] = value
    return document(SNAPSHOT_FORMAT, SNAPSHOT_VERSION, {"fields": fields})


def _snapshot_value(kind: Any, value: object, name: str) -> object:
    if kind == _FLOAT:
        return decode_float(value, name)
    if kind == _BOOL:
        return to_bool(value, name)
    return to_int(value, name, kind)


def snapshot_from_dict(d: Mapping[str, Any]) -> Any:
    """The snapshot of a dict from `snapshot_to_dict`.

    A whole snapshot file's object works too; its checksum is then verified.

    Parameters
    ----------
    d : dict
        The dict form, as `snapshot_to_dict` gives it.

    Returns
    -------
    _tarvix.EngineSnapshot
        The book, ready to resume from (``tarvix.backtest(..., snapshot=...)``).

    Raises
    ------
    ValueError
        When `d` is not a tarvix snapshot, of another version, altered, or its fields do not
        match the snapshot's.
    TypeError
        When a field holds a value of the wrong type.

    Examples
    --------
    >>> import pandas as pd, tarvix
    >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0]},
    ...     index=pd.date_range("2024-01-01", periods=2)))
    >>> result = tarvix.backtest(market, pd.DataFrame({"A": [1, 1]}, index=market.index))
    >>> book = tarvix.io.snapshot_from_dict(tarvix.io.snapshot_to_dict(result.snapshot))
    >>> book.positions, book.cash == result.snapshot.cash
    ([1], True)
    """
    return _snapshot(d, checksum_required=False)


def _snapshot(d: Any, *, checksum_required: bool) -> Any:
    body = check_document(d, SNAPSHOT_FORMAT, SNAPSHOT_VERSION, "snapshot")
    verify(d, "snapshot", required=checksum_required)
    extra = sorted(set(body) - {"fields"})
    if extra:
        raise ValueError(f"unknown snapshot keys: {', '.join(map(repr, extra))}")
    fields = body.get("fields")
    if not isinstance(fields, Mapping):
        raise ValueError("snapshot has no 'fields' object")
    kinds = _engine.SNAPSHOT_FIELDS
    missing = [name for name in kinds if name not in fields]
    unknown = [name for name in fields if name not in kinds]
    if missing or unknown:
        raise ValueError(
            "snapshot fields do not match: "
            + "; ".join(
                f"{label} {', '.join(names)}"
                for label, names in (("missing", missing), ("unknown", unknown))
                if names
            )
        )
    values = {}
    lengths = {}
    for name, (kind, many) in kinds.items():
        value = fields[name]
        if many:
            if not isinstance(value, (list, tuple)):
                raise TypeError(f"snapshot field {name} must be a list, got {value!r}")
            value = [_snapshot_value(kind, v, f"{name}[{i}]") for i, v in enumerate(value)]
            lengths[name] = len(value)
        else:
            value = _snapshot_value(kind, value, name)
        values[name] = value
    if len(set(lengths.values())) > 1:
        sizes = ", ".join(f"{name} {n}" for name, n in lengths.items())
        raise ValueError(f"snapshot lists must have one element per column each, got {sizes}")
    return _engine.snapshot_from_values(values)


def _snapshot_text(content: Mapping[str, Any]) -> str:
    """A snapshot file's text: one top-level key and one field per line."""

    def entry(key: str, value: object, indent: str) -> str:
        return f"{indent}{json.dumps(key)}: {json.dumps(value, allow_nan=False)}"

    head = [entry(k, v, " ") for k, v in content.items() if k != "fields"]
    fields = [entry(k, v, "  ") for k, v in content["fields"].items()]
    return "{\n" + ",\n".join([*head, ' "fields": {\n' + ",\n".join(fields) + "\n }"]) + "\n}\n"


def save_snapshot(snapshot: Any, path: str | os.PathLike[str]) -> None:
    """Writes a snapshot to a file, whole or not at all.

    The file is a document of format "tarvix.snapshot" with its checksum (see the module
    docstring), written beside `path` under a temporary name, flushed to disk and renamed over
    it.

    Parameters
    ----------
    snapshot : _tarvix.EngineSnapshot
        The book to write, as `Result.snapshot` gives it.
    path : str or os.PathLike
        The file to write; an existing one is replaced.

    Raises
    ------
    TypeError
        When `snapshot` is not a native snapshot.
    OSError
        When the file cannot be written (named after `path`).

    Examples
    --------
    >>> import pathlib, tempfile, pandas as pd, tarvix
    >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0]},
    ...     index=pd.date_range("2024-01-01", periods=2)))
    >>> result = tarvix.backtest(market, pd.DataFrame({"A": [1, 1]}, index=market.index))
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "book.json"
    >>> tarvix.save_snapshot(result.snapshot, path)
    >>> tarvix.load_snapshot(path).positions
    [1]
    """
    write_atomically(path, _snapshot_text(sealed(snapshot_to_dict(snapshot))).encode("utf-8"))


def load_snapshot(path: str | os.PathLike[str]) -> Any:
    """Reads a snapshot written by `save_snapshot`.

    Parameters
    ----------
    path : str or os.PathLike
        The file to read.

    Returns
    -------
    _tarvix.EngineSnapshot
        The book, ready to resume from (``tarvix.backtest(..., snapshot=...)``).

    Raises
    ------
    ValueError
        When the file is truncated, altered, of another version or not a snapshot; the
        message names `path`.
    OSError
        When the file cannot be read.

    Examples
    --------
    >>> import pathlib, tempfile, pandas as pd, tarvix
    >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 12.0]},
    ...     index=pd.date_range("2024-01-01", periods=3)))
    >>> targets = pd.DataFrame({"A": [1, 1, 0]}, index=market.index)
    >>> first = tarvix.backtest(market, targets, end=1)
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "book.json"
    >>> tarvix.save_snapshot(first.snapshot, path)
    >>> rest = tarvix.backtest(market, targets, snapshot=tarvix.load_snapshot(path))
    >>> rest.positions["A"].tolist()
    [1, 0]
    """
    path = os.fspath(path)
    with open(path, "rb") as file:
        data = file.read()
    try:
        return _snapshot(parse_json(data), checksum_required=True)
    except (TypeError, ValueError) as error:
        raise ValueError(f"cannot load snapshot file {path!r}: {error}") from error


# ---- result directories ----


_MATRICES = ("positions", "close", "high", "low", "adjustment_factors")


def write_result_files(
    directory: str | Path,
    index: pd.DatetimeIndex,
    columns: dict[str, np.ndarray],
    frames: Mapping[str, pd.DataFrame],
    meta: Mapping[str, Any],
) -> Path:
    """Writes a result directory (extra `parquet`); `Result.to_parquet` calls it.

    Parameters
    ----------
    directory : str or pathlib.Path
        Made when missing.
    index : pandas.DatetimeIndex
        The rows' times.
    columns : dict of str to numpy.ndarray
        "equity" and "cash" (rows), written to curves.parquet; "positions", "close",
        "adjustment_factors" and, when given, "high" and "low" (rows, symbols), each to its own
        file, with columns "0", "1", ... in symbol order.
    frames : dict of str to pandas.DataFrame
        The record frames, each to its own file (fills.parquet, ...).
    meta : dict
        The rest (symbols, time zone, totals, initial equity, configuration, snapshot), to
        result.json, a document of format "tarvix.result" with its checksum, written last, so
        a directory with a result.json is complete.

    Returns
    -------
    pathlib.Path
        The directory.

    Raises
    ------
    ImportError
        When pyarrow is not installed.

    Examples
    --------
    >>> import pathlib, tempfile, numpy as np, pandas as pd
    >>> from tarvix import io
    >>> index = pd.date_range("2024-01-01", periods=2, tz="UTC")
    >>> columns = {"equity": np.ones(2), "cash": np.ones(2), "positions": np.zeros((2, 1)),
    ...            "close": np.ones((2, 1)), "adjustment_factors": np.ones((2, 1))}
    >>> folder = io.write_result_files(pathlib.Path(tempfile.mkdtemp()), index, columns, {},
    ...                                {"symbols": ["A"]})
    >>> sorted(p.name for p in folder.iterdir())
    ['adjustment_factors.parquet', 'close.parquet', 'curves.parquet',
     'positions.parquet', 'result.json']
    """
    import_optional("pyarrow", "parquet")
    path = Path(directory)
    path.mkdir(parents=True, exist_ok=True)
    pd.DataFrame({"equity": columns["equity"], "cash": columns["cash"]}, index=index).to_parquet(
        path / "curves.parquet"
    )
    for name in _MATRICES:
        if name not in columns:
            continue
        values = columns[name]
        names = [str(i) for i in range(values.shape[1])]
        pd.DataFrame(values, index=index, columns=names).to_parquet(path / f"{name}.parquet")
    for name, frame in frames.items():
        frame.to_parquet(path / f"{name}.parquet")
    content = sealed(document(RESULT_FORMAT, RESULT_VERSION, meta))
    write_atomically(path / "result.json", json.dumps(content, indent=1, allow_nan=False).encode())
    return path


def read_result_files(
    directory: str | Path,
) -> tuple[pd.DatetimeIndex, dict[str, np.ndarray], dict[str, pd.DataFrame], dict[str, Any]]:
    """What `write_result_files` wrote (extra `parquet`); `tarvix.read_result` calls it.

    Parameters
    ----------
    directory : str or pathlib.Path
        The directory.

    Returns
    -------
    tuple
        The index, the arrays, the record frames and the meta data.

    Raises
    ------
    ValueError
        When the directory has no result.json, or it is altered, of another format or
        version.
    ImportError
        When pyarrow is not installed.

    Examples
    --------
    >>> import tempfile
    >>> from tarvix import io
    >>> io.read_result_files(tempfile.mkdtemp())
    Traceback (most recent call last):
    ValueError: ... holds no tarvix result (result.json is missing)
    """
    import_optional("pyarrow", "parquet")
    path = Path(directory)
    where = path / "result.json"
    try:
        data = where.read_bytes()
    except FileNotFoundError:
        raise ValueError(f"{path} holds no tarvix result (result.json is missing)") from None
    try:
        content = parse_json(data)
    except ValueError as error:
        raise ValueError(f"{where}: {error}") from None
    meta = check_document(content, RESULT_FORMAT, RESULT_VERSION, "result", where=str(where))
    try:
        verify(content, "result")
    except ValueError as error:
        raise ValueError(f"{where}: {error}") from None
    curves = pd.read_parquet(path / "curves.parquet")
    rows, cols = len(curves), len(meta["symbols"])

    def matrix(name: str, dtype: Any) -> np.ndarray:
        values = pd.read_parquet(path / f"{name}.parquet").to_numpy(dtype=dtype)
        return np.ascontiguousarray(values.reshape(rows, cols))

    columns = {
        "equity": curves["equity"].to_numpy(dtype=np.float64),
        "cash": curves["cash"].to_numpy(dtype=np.float64),
        "positions": matrix("positions", np.int64),
        "close": matrix("close", np.float64),
        "adjustment_factors": matrix("adjustment_factors", np.float64),
    }
    # Results written before highs and lows were kept have none.
    for name in ("high", "low"):
        if (path / f"{name}.parquet").exists():
            columns[name] = matrix(name, np.float64)
    frames = {name: pd.read_parquet(path / f"{name}.parquet") for name in _engine.RECORD_LISTS}
    # A run that fired exits on positions wrote them too.
    if (path / "exits.parquet").exists():
        frames["exits"] = pd.read_parquet(path / "exits.parquet")
    return curves.index, columns, frames, meta
