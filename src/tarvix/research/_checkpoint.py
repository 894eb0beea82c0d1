"""A sweep's finished rows on disk, appended as they finish, so a rerun runs only the rest.

May import: `tarvix.io` (the file convention).

The file holds JSON lines, each prefixed by the CRC-32 of its JSON text (the file is written a
line at a time, so each line carries its own checksum):

    1c291ca3 {"format": "tarvix.checkpoint", "version": 2, "sweep": {"market": "...", ...}}
    9a3c77f0 {"key": "...", "row": {...}, "error": null, "equity": null}

The first line names the sweep: a digest of each of what can change a row (the market, the
configuration, the strategy's code and bound values, what is kept, the benchmark) and the
version of tarvix that computes the rows. Every later line is one finished grid point, keyed by
its parameters. A line cut short by a crash (no newline, or a checksum that does not match) is
dropped and its row runs again; the first line is written whole or not at all, so a file whose
first line does not read is no checkpoint and is refused. Floats are written with `repr`, which
reads back bit for bit; NaN and infinities use JSON's common extension.

One sweep at a time writes a checkpoint: it holds an exclusive lock on "<path>.lock" (made
beside it, removed when the sweep ends) while the file is open.
"""

from __future__ import annotations

import errno
import fcntl
import json
import os
import warnings
import zlib
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from tarvix import io

FORMAT, VERSION = "tarvix.checkpoint", 2

# What each part of a sweep's fingerprint covers, for the message when a part differs.
PARTS = {
    "market": "market (its times, symbols, time zone or data)",
    "configuration": "configuration",
    "strategy": "strategy (its code, or values it reads: defaults, closures, globals)",
    "keep": "keep",
    "benchmark": "benchmark",
    "tarvix": "tarvix version (which computed its rows)",
}


def encode(value: Any) -> Any:
    """A statistic or parameter as a JSON value that `decode` turns back into an equal one."""
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, (int, np.integer)) and not isinstance(value, np.bool_):
        return int(value)
    if isinstance(value, (float, np.floating)):
        return float(value)
    if isinstance(value, np.bool_):
        return bool(value)
    if isinstance(value, pd.Timedelta):
        return {"timedelta": "NaT" if value is pd.NaT else int(value.value)}
    if value is pd.NaT:
        return {"timedelta": "NaT"}
    if isinstance(value, pd.Timestamp):
        return {"timestamp": value.isoformat()}
    if isinstance(value, (list, tuple)):
        return (
            {"tuple": [encode(v) for v in value]}
            if isinstance(value, tuple)
            else [encode(v) for v in value]
        )
    raise TypeError(f"cannot write {type(value).__name__} {value!r} to a checkpoint")


def decode(value: Any) -> Any:
    if isinstance(value, list):
        return [decode(v) for v in value]
    if isinstance(value, dict):
        if "timedelta" in value:
            ns = value["timedelta"]
            return pd.NaT if ns == "NaT" else pd.Timedelta(ns, unit="ns")
        if "timestamp" in value:
            return pd.Timestamp(value["timestamp"])
        if "tuple" in value:
            return tuple(decode(v) for v in value["tuple"])
    return value


def params_key(params: dict[str, Any]) -> str:
    """The parameters as canonical JSON: equal parameters give the same key."""
    return json.dumps({k: encode(v) for k, v in params.items()}, sort_keys=True)


def _line(record: dict[str, Any]) -> bytes:
    text = json.dumps(record, separators=(",", ":"), allow_nan=True)
    return f"{zlib.crc32(text.encode()):08x} {text}\n".encode()


def _parse(line: bytes) -> dict[str, Any] | None:
    if not line.endswith(b"\n") or len(line) < 10 or line[8:9] != b" ":
        return None
    text = line[9:-1]
    try:
        if int(line[:8], 16) != zlib.crc32(text):
            return None
        record = json.loads(text)
    except ValueError:
        return None
    return record if isinstance(record, dict) else None


class Checkpoint:
    """Reads what an earlier run of the same sweep finished and appends new rows.

    Parameters
    ----------
    path : str or os.PathLike
        The file; made when missing (its folder must exist).
    fingerprint : dict of str to str
        A digest per part of `PARTS`.

    Raises
    ------
    FileNotFoundError
        When the file's folder does not exist.
    ValueError
        When the file is no checkpoint, of another version, or of another sweep (the message
        says which part differs).
    RuntimeError
        When another sweep has the file open.
    """

    def __init__(self, path: str | os.PathLike, fingerprint: Mapping[str, str]) -> None:
        where = f"checkpoint {os.fspath(path)!r}"
        self.path = Path(io.regular_file(path))
        if not self.path.parent.is_dir():
            raise FileNotFoundError(
                errno.ENOENT, "its folder does not exist: make the folder first", os.fspath(path)
            )
        self.rows: dict[str, dict[str, Any]] = {}
        self._lock = _lock(self.path, where)
        try:
            self._read(where, dict(fingerprint))
            self.file = open(self.path, "ab")
        except BaseException:
            _unlock(self._lock, self.path)
            raise

    def _read(self, where: str, fingerprint: dict[str, str]) -> None:
        header = io.document(FORMAT, VERSION, {"sweep": fingerprint})
        lines = self.path.read_bytes().splitlines(keepends=True) if self.path.exists() else []
        if lines:
            first = _parse(lines[0])
            if first is None:
                raise ValueError(
                    f"{where}: its first line is no checkpoint header (another file, or a "
                    "damaged one): give a new path or delete the file"
                )
            sweep = io.check_document(first, FORMAT, VERSION, "checkpoint", where=where)
            differ = [
                PARTS[k] for k in PARTS if (sweep.get("sweep") or {}).get(k) != fingerprint[k]
            ]
            if differ:
                raise ValueError(
                    f"{where} belongs to a different sweep: its {' and '.join(differ)} "
                    f"{'differ' if len(differ) > 1 else 'differs'}; give a new path or delete "
                    "the file"
                )
        clean, damaged = bool(lines), 0
        for n, line in enumerate(lines[1:], start=2):
            record = _parse(line)
            if record is None or not isinstance(record.get("key"), str):
                clean = False
                damaged += n < len(lines)  # only the last line may be cut short by a crash
                continue
            self.rows[record["key"]] = record
        if damaged:
            warnings.warn(
                f"{where}: {damaged} damaged line(s) skipped; their rows run again",
                RuntimeWarning,
                stacklevel=4,
            )
        if not clean:
            # Written whole, so a crash now cannot lose the rows already read.
            content = [_line(header), *(_line(record) for record in self.rows.values())]
            io.write_atomically(self.path, b"".join(content))

    def get(self, params_key: str) -> dict[str, Any] | None:
        return self.rows.get(params_key)

    def append(
        self, params_key: str, row: dict[str, Any], error: str | None, equity: np.ndarray | None
    ) -> None:
        record = {
            "key": params_key,
            "row": {k: encode(v) for k, v in row.items()},
            "error": error,
            "equity": None if equity is None else [float(x) for x in equity],
        }
        self.file.write(_line(record))
        self.file.flush()

    def close(self) -> None:
        if not self.file.closed:
            try:
                self.file.flush()
                os.fsync(self.file.fileno())
            finally:
                self.file.close()
                _unlock(self._lock, self.path)


def _lock_path(path: Path) -> Path:
    return path.with_name(path.name + ".lock")


def _lock(path: Path, where: str) -> int:
    """An exclusive lock on the checkpoint's lock file, or a RuntimeError when another sweep
    holds it."""
    lock = _lock_path(path)
    while True:
        descriptor = os.open(lock, os.O_RDWR | os.O_CREAT, 0o666)
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(descriptor)
            raise RuntimeError(
                f"{where} is in use by another sweep (it holds {str(lock)!r}): wait for that "
                "sweep to end, or give another path"
            ) from None
        # The sweep that held the lock removes its file when it ends: a lock on a file no
        # longer under that name locks nothing, so take the new one.
        try:
            if os.path.samestat(os.fstat(descriptor), os.stat(lock)):
                return descriptor
        except FileNotFoundError:
            pass
        os.close(descriptor)


def _unlock(descriptor: int, path: Path) -> None:
    # Removed while still held, so no other sweep can lock this file once it is gone.
    try:
        os.unlink(_lock_path(path))
    except FileNotFoundError:
        pass
    finally:
        os.close(descriptor)


def restore(record: dict[str, Any]) -> tuple[dict[str, Any], str | None, np.ndarray | None]:
    """A record's row, error and equity values."""
    equity = record.get("equity")
    return (
        {k: decode(v) for k, v in record["row"].items()},
        record.get("error"),
        None if equity is None else np.asarray(equity, dtype=np.float64),
    )
