"""Everything tarvix writes, in one convention: snapshots, results, and the pieces that the
configuration's dict form and a sweep's checkpoint share.

May import: `tarvix._engine`, `tarvix._exact`, `tarvix._optional`, `tarvix._times`.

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
  the target, so a crash never leaves half a file under the name. A symlink is written through
  to the file it names; a path that is a directory, FIFO, device or socket is refused.
- Symbols are JSON strings or integers, so "1" and 1 stay apart; a symbol of any other type
  cannot be written.

A snapshot file holds one object::

    {
     "format": "tarvix.snapshot",
     "version": 2,
     "sha256": "<64 lowercase hex digits>",
     "symbols": ["AAA", "BBB", "CCC"],
     "time": "2024-01-03T00:00:00+00:00",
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
digits. "symbols" are the symbols of the market the snapshot was taken on, in column order, and
"time" the time of the last row it ran (ISO 8601, UTC); a run resumed from it checks both
against its market. Both are null for a snapshot that does not record them.

A result directory holds one Parquet file per curve, history and record list and
"result.json", a document of format "tarvix.result" with the rest and the SHA-256 of every
other file, written last (see `write_result_files`). The directory is written beside its place
under a temporary name and swapped into it whole, so a failure leaves the old result or the new
one, never a mix; a reader refuses a file whose checksum does not match.
"""

from __future__ import annotations

import contextlib
import ctypes
import errno
import functools
import hashlib
import io as io_module
import json
import os
import shutil
import stat
import sys
import uuid
from collections.abc import Iterable, Mapping
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from tarvix import _engine
from tarvix._exact import decode_float, encode_float, to_bool, to_int
from tarvix._optional import import_optional
from tarvix._times import listed, to_ns

SNAPSHOT_FORMAT, SNAPSHOT_VERSION = "tarvix.snapshot", 2
RESULT_FORMAT, RESULT_VERSION = "tarvix.result", 2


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


_NOT_REGULAR = (
    (stat.S_ISDIR, "a directory"),
    (stat.S_ISFIFO, "a FIFO"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISSOCK, "a socket"),
)


def regular_file(path: str | os.PathLike[str]) -> str:
    """The file a write to `path` replaces: `path`, or the file at the end of its symlinks.

    Parameters
    ----------
    path : str or os.PathLike
        A file, existing or not, or a symlink to one.

    Returns
    -------
    str
        The absolute path of the file, symlinks resolved.

    Raises
    ------
    ValueError
        When the path exists and is no regular file (a directory, FIFO, device or socket):
        replacing it would lose it, and reading a FIFO or device may never end.

    Examples
    --------
    >>> import os, pathlib, tempfile
    >>> from tarvix import io
    >>> folder = pathlib.Path(tempfile.mkdtemp())
    >>> os.symlink(folder / "book.json", folder / "latest.json")
    >>> io.regular_file(folder / "latest.json") == str(folder.resolve() / "book.json")
    True
    >>> io.regular_file(folder)
    Traceback (most recent call last):
    ValueError: ... is a directory, not a regular file: give the path of a file
    """
    path = os.fspath(path)
    target = os.path.realpath(path)
    try:
        mode = os.stat(target).st_mode
    except FileNotFoundError:
        return target
    if stat.S_ISREG(mode):
        return target
    kind = next((name for test, name in _NOT_REGULAR if test(mode)), "not a file")
    raise ValueError(f"{path} is {kind}, not a regular file: give the path of a file")


def write_atomically(path: str | os.PathLike[str], data: bytes) -> None:
    """Writes a file whole or not at all: beside it under a temporary name, flushed to disk
    and renamed over it.

    A symlink is written through: the file it names is replaced and the link stays.

    Parameters
    ----------
    path : str or os.PathLike
        The file; an existing one is replaced.
    data : bytes
        Its content.

    Raises
    ------
    ValueError
        When `path` is a directory, FIFO, device or socket (see `regular_file`).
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
    folder, name = os.path.split(regular_file(path))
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
        os.replace(temporary, os.path.join(folder, name))
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    _sync_folder(folder)


def _sync_folder(folder: str | os.PathLike[str]) -> None:
    """Makes the renames in a folder reach the disk; not every platform can."""
    with contextlib.suppress(OSError):
        descriptor = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(descriptor)
        finally:
            os.close(descriptor)


def symbols_to_json(symbols: Iterable[Any]) -> list[str | int]:
    """Symbols as JSON values: text as strings, integers as numbers, so each reads back as it
    was.

    Parameters
    ----------
    symbols : iterable
        The symbols (a market's, in column order).

    Returns
    -------
    list of str or int
        One value per symbol.

    Raises
    ------
    TypeError
        When a symbol is neither text nor an integer (a bool, float, tuple, time, ...): it
        would not read back as the same symbol.

    Examples
    --------
    >>> import numpy as np
    >>> from tarvix import io
    >>> io.symbols_to_json(["AAA", np.int64(7), "7"])
    ['AAA', 7, '7']
    """
    out: list[str | int] = []
    for symbol in symbols:
        if isinstance(symbol, str):
            out.append(str(symbol))
        elif isinstance(symbol, (int, np.integer)) and not isinstance(symbol, (bool, np.bool_)):
            out.append(int(symbol))
        else:
            raise TypeError(
                "only text or integer symbols can be written to files, not "
                f"{symbol!r} ({type(symbol).__name__}); rename the market's symbols"
            )
    return out


def symbols_from_json(values: object, what: str) -> list[str | int]:
    """The symbols of `symbols_to_json`, checked: a list of unique strings and integers.

    Parameters
    ----------
    values : object
        The JSON value read.
    what : str
        Where it was read, for messages.

    Returns
    -------
    list of str or int
        The symbols.

    Raises
    ------
    ValueError
        When `values` is not such a list.

    Examples
    --------
    >>> from tarvix import io
    >>> io.symbols_from_json(["A", 1, "1"], "symbols")
    ['A', 1, '1']
    >>> io.symbols_from_json(["A", "A"], "symbols")
    Traceback (most recent call last):
    ValueError: symbols must be a list of unique text or integer symbols, got ['A', 'A']
    """
    good = isinstance(values, list) and all(
        isinstance(v, str) or (isinstance(v, int) and not isinstance(v, bool)) for v in values
    )
    if not good or len({(type(v), v) for v in values}) != len(values):
        raise ValueError(f"{what} must be a list of unique text or integer symbols, got {values!r}")
    return list(values)


def _zone_names(tz: Any) -> list[str]:
    """Names a time zone may go by, the most specific first: a zone key, a dateutil zone file
    under its zone name (pandas's "dateutil/" prefix), its text."""
    names = [tz] if isinstance(tz, str) else []
    names += [value for a in ("key", "zone") if isinstance(value := getattr(tz, a, None), str)]
    filename = getattr(tz, "_filename", None)  # dateutil keeps the zone file it read
    if isinstance(filename, str):
        names.append("dateutil/" + filename.rpartition("zoneinfo/")[2])
    names.append(str(tz))
    return names


def time_zone_name(tz: Any, timestamps: np.ndarray) -> str | None:
    """A name of `tz` that reads back as the same zone on these times.

    Parameters
    ----------
    tz : str, tzinfo or None
        The time zone times are shown in.
    timestamps : numpy.ndarray
        Int64 nanoseconds since the epoch, UTC: the times the name must show alike.

    Returns
    -------
    str or None
        The name (None for None): times converted to it have the same dtype and the same wall
        clock times as in `tz`.

    Raises
    ------
    ValueError
        When no name of `tz` reads back as it (a zone built from a file outside the zone
        database, the local zone of this machine, ...).

    Examples
    --------
    >>> import datetime, numpy as np
    >>> from tarvix import io
    >>> io.time_zone_name(datetime.timezone(datetime.timedelta(hours=1)), np.zeros(1, np.int64))
    'UTC+01:00'
    """
    if tz is None:
        return None
    shown = pd.DatetimeIndex(np.asarray(timestamps, np.int64).view("M8[ns]"))
    shown = shown.tz_localize("UTC").tz_convert(tz)
    wall = shown.tz_localize(None).asi8
    for name in _zone_names(tz):
        try:
            back = shown.tz_convert(name)
        except Exception:  # a name pandas does not know is simply not this one
            continue
        if back.dtype == shown.dtype and np.array_equal(back.tz_localize(None).asi8, wall):
            return name
    raise ValueError(
        f"the time zone {tz!r} has no name that reads back as the same zone; build the market "
        "on a zone given by name, such as 'America/New_York'"
    )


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
        ``{"format": "tarvix.snapshot", "version": 2, "symbols": [...], "time": "...",
        "fields": {...}}``; the module docstring lists the fields. ``json.dumps(d,
        allow_nan=False)`` works on it.

    Raises
    ------
    TypeError
        When `snapshot` is not a native snapshot, or records symbols of a type that cannot be
        written (see `symbols_to_json`).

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
    symbols, time = _engine.snapshot_labels(snapshot)
    labels = {
        "symbols": None if symbols is None else symbols_to_json(symbols),
        "time": None if time is None else pd.Timestamp(time, tz="UTC").isoformat(),
    }
    return document(SNAPSHOT_FORMAT, SNAPSHOT_VERSION, {**labels, "fields": fields})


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


_SNAPSHOT_KEYS = ("symbols", "time", "fields")


def _snapshot(d: Any, *, checksum_required: bool) -> Any:
    body = check_document(d, SNAPSHOT_FORMAT, SNAPSHOT_VERSION, "snapshot")
    verify(d, "snapshot", required=checksum_required)
    extra = sorted(set(body) - set(_SNAPSHOT_KEYS))
    if extra:
        raise ValueError(f"unknown snapshot keys: {', '.join(map(repr, extra))}")
    missing = [key for key in _SNAPSHOT_KEYS if key not in body]
    if missing:
        raise ValueError(f"snapshot lacks the keys {', '.join(map(repr, missing))}")
    symbols = body["symbols"]
    if symbols is not None:
        symbols = symbols_from_json(symbols, "snapshot symbols")
    time = body["time"]
    if time is not None:
        if not isinstance(time, str):
            raise ValueError(f"snapshot time must be an ISO 8601 time or null, got {time!r}")
        time = to_ns(time, "snapshot time")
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
    if symbols is not None and len(symbols) != lengths["positions"]:
        raise ValueError(
            f"snapshot has {len(symbols)} symbols but {lengths['positions']} columns of fields"
        )
    if symbols is None and time is None:
        return _engine.snapshot_from_values(values)
    return _engine.label_snapshot(_engine.snapshot_from_values(values), symbols, time)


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

# The (rows, symbols) tables and their element types; a result without "high" and "low" (one
# written before they were kept) reads them as the close.
_MATRICES = {
    "positions": np.int64,
    "close": np.float64,
    "high": np.float64,
    "low": np.float64,
    "adjustment_factors": np.float64,
}
# The record frames: every result has these, and "exits" when a run fired exits on positions.
_FRAMES = (*_engine.RECORD_LISTS, "exits")
_OPTIONAL = frozenset({"high.parquet", "low.parquet", "exits.parquet"})
_RESULT_FILES = frozenset(
    {"result.json", "curves.parquet", *(f"{name}.parquet" for name in (*_MATRICES, *_FRAMES))}
)
# The categorical columns of the record frames: `symbol` (over the result's symbols) and these.
_CATEGORICAL = {
    "symbol": None,
    **_engine.ENUMERATION_DTYPES,
    "kind": pd.CategoricalDtype(list(_engine.EXIT_KINDS)),
}


def write_result_files(
    directory: str | Path,
    index: pd.DatetimeIndex,
    columns: dict[str, np.ndarray],
    frames: Mapping[str, pd.DataFrame],
    meta: Mapping[str, Any],
) -> Path:
    """Writes a result directory whole or not at all (extra `parquet`); `Result.to_parquet`
    calls it.

    The files go into a new folder beside `directory`, flushed to disk, and that folder takes
    the place of `directory` in one step where the system can (Linux), else in two renames
    with the old result put back on failure: a failure leaves the old result as it was or the
    new one complete.

    Parameters
    ----------
    directory : str or pathlib.Path
        Made when missing, with its parents. An existing one must hold a result (or nothing):
        it is replaced whole. A symlink is written through.
    index : pandas.DatetimeIndex
        The rows' times.
    columns : dict of str to numpy.ndarray
        "equity" and "cash" (rows), written to curves.parquet; "positions", "close",
        "adjustment_factors" and, when given, "high" and "low" (rows, symbols), each to its own
        file, with columns "0", "1", ... in symbol order.
    frames : dict of str to pandas.DataFrame
        The record frames ("fills", "ledger", "events" and, when a run fired some, "exits"),
        each to its own file; the categorical columns (`symbol` over the symbols of `meta`,
        `type`, `order_type`, `kind`) are written as their codes.
    meta : dict
        The rest: "symbols" (see `symbols_to_json`) and what else the result keeps (time
        zone, totals, initial equity, configuration, snapshot), JSON-safe. Written to
        result.json, a document of format "tarvix.result" that also holds the SHA-256 of each
        Parquet file under "files", with its own checksum, last.

    Returns
    -------
    pathlib.Path
        The directory.

    Raises
    ------
    ValueError
        When `directory` is a file, or a directory holding files other than a result's.
    ImportError
        When pyarrow is not installed.

    Examples
    --------
    >>> import pathlib, tempfile, numpy as np, pandas as pd
    >>> from tarvix import io
    >>> index = pd.date_range("2024-01-01", periods=2, tz="UTC")
    >>> columns = {"equity": np.ones(2), "cash": np.ones(2), "positions": np.zeros((2, 1)),
    ...            "close": np.ones((2, 1)), "adjustment_factors": np.ones((2, 1))}
    >>> frames = {name: pd.DataFrame({"symbol": pd.Categorical([], ["A"])})
    ...           for name in ("fills", "ledger", "events")}
    >>> folder = io.write_result_files(pathlib.Path(tempfile.mkdtemp()) / "run", index, columns,
    ...                                frames, {"symbols": ["A"]})
    >>> sorted(p.name for p in folder.iterdir())
    ['adjustment_factors.parquet', 'close.parquet', 'curves.parquet', 'events.parquet',
     'fills.parquet', 'ledger.parquet', 'positions.parquet', 'result.json']
    """
    import_optional("pyarrow", "parquet")
    target = _result_place(directory)
    target.parent.mkdir(parents=True, exist_ok=True)
    tables = {
        "curves": pd.DataFrame({"equity": columns["equity"], "cash": columns["cash"]}, index=index)
    }
    for name in (name for name in _MATRICES if name in columns):
        values = columns[name]
        names = [str(i) for i in range(values.shape[1])]
        tables[name] = pd.DataFrame(values, index=index, columns=names)
    for name, frame in frames.items():
        # Categorical columns as their codes: Parquet keeps neither integer nor mixed symbols,
        # nor the categories of an empty column, as they were.
        codes = {c: frame[c].cat.codes for c in frame.columns if c in _CATEGORICAL}
        tables[name] = frame.assign(**codes) if codes else frame
    temporary = target.with_name(f".{target.name}.{uuid.uuid4().hex}.tmp")
    temporary.mkdir()
    try:
        files = {}
        for name, table in tables.items():
            file = temporary / f"{name}.parquet"
            table.to_parquet(file)
            files[file.name] = _synced_digest(file)
        content = sealed(document(RESULT_FORMAT, RESULT_VERSION, {**meta, "files": files}))
        data = json.dumps(content, indent=1, allow_nan=False).encode()
        with open(temporary / "result.json", "xb") as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        _sync_folder(temporary)
        _move_into_place(temporary, target)
    except BaseException:
        shutil.rmtree(temporary, ignore_errors=True)
        raise
    _sync_folder(target.parent)
    return Path(directory)


def _result_place(directory: str | Path) -> Path:
    """Where a result directory goes (symlinks resolved); refuses a place holding anything
    but a result, which replacing it would lose."""
    given = os.fspath(directory)
    target = Path(os.path.realpath(given))
    if not os.path.lexists(target):
        return target
    if not target.is_dir():
        raise ValueError(f"{given} is not a directory: give a directory to write the result into")
    others = sorted(path.name for path in target.iterdir() if path.name not in _RESULT_FILES)
    if others:
        raise ValueError(
            f"{given} holds files that are not a tarvix result's ({listed(others)}): give a "
            "new or empty directory to write the result into"
        )
    return target


def _synced_digest(file: Path) -> str:
    with open(file, "rb") as handle:
        os.fsync(handle.fileno())
        return hashlib.file_digest(handle, "sha256").hexdigest()


_AT_FDCWD, _RENAME_EXCHANGE = -100, 2


@functools.cache
def _renameat2() -> Any:
    """Linux's renameat2, which swaps two paths in one step; None where there is none."""
    if not sys.platform.startswith("linux"):
        return None
    try:
        function = ctypes.CDLL(None, use_errno=True).renameat2
    except (AttributeError, OSError):
        return None
    function.argtypes = [
        ctypes.c_int,
        ctypes.c_char_p,
        ctypes.c_int,
        ctypes.c_char_p,
        ctypes.c_uint,
    ]
    function.restype = ctypes.c_int
    return function


def _exchange(a: Path, b: Path) -> bool:
    """Swaps the paths `a` and `b` in one step; False where the system or file system cannot."""
    function = _renameat2()
    if function is None:
        return False
    if function(_AT_FDCWD, os.fsencode(a), _AT_FDCWD, os.fsencode(b), _RENAME_EXCHANGE) == 0:
        return True
    code = ctypes.get_errno()
    if code in (errno.ENOSYS, errno.EINVAL, errno.EOPNOTSUPP):
        return False
    raise OSError(code, os.strerror(code), os.fspath(b))


def _move_into_place(new: Path, target: Path) -> None:
    """Puts the complete directory `new` at `target`; the old one there is deleted after."""
    if not os.path.lexists(target):
        try:
            os.rename(new, target)
            return
        except OSError as error:  # made meanwhile by someone else: replace it as below
            if error.errno not in (errno.EEXIST, errno.ENOTEMPTY):
                raise
    if _exchange(new, target):
        shutil.rmtree(new, ignore_errors=True)  # now the old result
        return
    aside = new.with_name(new.name.removesuffix(".tmp") + ".old")
    os.rename(target, aside)
    try:
        os.rename(new, target)
    except BaseException:
        os.rename(aside, target)
        raise
    shutil.rmtree(aside, ignore_errors=True)


# The keys of result.json besides the format, the version and the checksum, and the JSON types
# of their values.
_RESULT_META = {
    "symbols": list,
    "tz": (str, type(None)),
    "totals": dict,
    "initial_equity": (int, float, str),
    "config": dict,
    "snapshot": dict,
    "files": dict,
}


def read_result_files(
    directory: str | Path,
) -> tuple[pd.DatetimeIndex, dict[str, np.ndarray], dict[str, pd.DataFrame], dict[str, Any]]:
    """What `write_result_files` wrote, each file checked against its checksum (extra
    `parquet`); `tarvix.read_result` calls it.

    Parameters
    ----------
    directory : str or pathlib.Path
        The directory.

    Returns
    -------
    tuple
        The index, the arrays, the record frames (their `symbol` columns categorical over the
        symbols again) and the meta data (symbols checked, "files" taken out).

    Raises
    ------
    ValueError
        When the directory holds no result, or anything in it is missing, altered, damaged,
        of another format or version; the message names the file.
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
    pyarrow = import_optional("pyarrow", "parquet")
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
        for key, kinds in _RESULT_META.items():
            if key not in meta:
                raise ValueError(f"the key {key!r} is missing")
            if not isinstance(meta[key], kinds) or isinstance(meta[key], bool):
                raise ValueError(f"{key!r} holds {meta[key]!r}, of the wrong type")
        meta["symbols"] = symbols_from_json(meta["symbols"], "'symbols'")
        files = meta.pop("files")
        listed_files = set(files)
        if not (_RESULT_FILES - _OPTIONAL - {"result.json"} <= listed_files < _RESULT_FILES):
            raise ValueError(f"'files' lists {sorted(files)}, not the files of a result")
    except ValueError as error:
        raise ValueError(f"{where}: {error}") from None
    cols = len(meta["symbols"])

    def table(name: str, columns: list[str] | None) -> pd.DataFrame:
        file = path / f"{name}.parquet"
        try:
            data = file.read_bytes()
        except FileNotFoundError:
            raise ValueError(f"{file} is missing: the result directory is incomplete") from None
        if hashlib.sha256(data).hexdigest() != files[file.name]:
            raise ValueError(f"{file}: checksum mismatch: the file was altered or damaged")
        try:
            frame = pd.read_parquet(io_module.BytesIO(data))
        except (pyarrow.ArrowException, ValueError, TypeError, OSError) as error:
            raise ValueError(f"{file}: not a table of a tarvix result ({error})") from None
        if columns is not None and list(frame.columns) != columns:
            raise ValueError(f"{file} has the columns {list(frame.columns)}, not {columns}")
        return frame

    curves = table("curves", ["equity", "cash"])
    rows = len(curves)
    if not isinstance(curves.index, pd.DatetimeIndex):
        raise ValueError(f"{path / 'curves.parquet'} is not indexed by time")
    columns = {name: curves[name].to_numpy(dtype=np.float64) for name in ("equity", "cash")}
    for name, dtype in _MATRICES.items():
        if f"{name}.parquet" not in files:
            continue
        matrix = table(name, [str(i) for i in range(cols)])
        if len(matrix) != rows:
            raise ValueError(f"{path / f'{name}.parquet'} has {len(matrix)} rows, not {rows}")
        columns[name] = np.ascontiguousarray(matrix.to_numpy(dtype=dtype).reshape(rows, cols))
    frames = {}
    dtypes = {**_CATEGORICAL, "symbol": pd.CategoricalDtype(pd.Index(meta["symbols"]))}
    for name in (name for name in _FRAMES if f"{name}.parquet" in files):
        frame = table(name, None)
        for column in frame.columns.intersection(list(dtypes)):
            dtype = dtypes[column]
            codes = frame[column].to_numpy()
            if (
                codes.dtype.kind != "i"
                or not ((codes >= -1) & (codes < len(dtype.categories))).all()
            ):
                raise ValueError(f"{path / f'{name}.parquet'}: {column} codes outside its values")
            frame[column] = pd.Categorical.from_codes(codes, dtype=dtype)
        frames[name] = frame
    return curves.index, columns, frames, meta
