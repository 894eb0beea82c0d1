"""A sweep's finished rows on disk, appended as they finish, so a rerun runs only the rest.

May import: `tarvix.io` (the file convention).

The file holds JSON lines, each prefixed by the CRC-32 of its JSON text (the file is written a
line at a time, so each line carries its own checksum):

    1c291ca3 {"format": "tarvix.checkpoint", "version": 1, "fingerprint": "..."}
    9a3c77f0 {"key": "...", "row": {...}, "error": null, "equity": null}

The first line names the sweep (market, configuration, strategy, what is kept); every later line
is one finished grid point, keyed by its parameters. A line cut short by a crash (no newline, or
a checksum that does not match) is dropped and its row runs again. Floats are written with
`repr`, which reads back bit for bit; NaN and infinities use JSON's common extension.
"""

from __future__ import annotations

import json
import os
import warnings
import zlib
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from tarvix import io

FORMAT, VERSION = "tarvix.checkpoint", 1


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
    """Reads what an earlier run of the same sweep finished and appends new rows."""

    def __init__(self, path: str | os.PathLike, fingerprint: str) -> None:
        self.path = Path(path)
        self.rows: dict[str, dict[str, Any]] = {}
        header = io.document(FORMAT, VERSION, {"fingerprint": fingerprint})
        lines = self.path.read_bytes().splitlines(keepends=True) if self.path.exists() else []
        first = _parse(lines[0]) if lines else None
        if first is None and len(lines) > 1:
            raise ValueError(f"checkpoint {str(self.path)!r}: unreadable first line")
        where = f"checkpoint {str(self.path)!r}"
        if first is not None and (
            io.check_document(first, FORMAT, VERSION, "checkpoint", where=where).get("fingerprint")
            != fingerprint
        ):
            raise ValueError(
                f"checkpoint {str(self.path)!r} belongs to a different sweep (market, "
                "configuration, strategy or what is kept differ): give a new path or delete it"
            )
        clean, damaged = first is not None, 0
        for n, line in enumerate(lines[1:], start=2):
            record = _parse(line)
            if record is None or not isinstance(record.get("key"), str):
                clean = False
                damaged += n < len(lines)  # only the last line may be cut short by a crash
                continue
            self.rows[record["key"]] = record
        if damaged:
            warnings.warn(
                f"checkpoint {str(self.path)!r}: {damaged} damaged line(s) skipped; their rows "
                "run again",
                RuntimeWarning,
                stacklevel=3,
            )
        if not clean:
            # Written whole, so a crash now cannot lose the rows already read.
            content = [_line(header), *(_line(record) for record in self.rows.values())]
            io.write_atomically(self.path, b"".join(content))
        self.file = open(self.path, "ab")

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
            self.file.flush()
            os.fsync(self.file.fileno())
            self.file.close()


def restore(record: dict[str, Any]) -> tuple[dict[str, Any], str | None, np.ndarray | None]:
    """A record's row, error and equity values."""
    equity = record.get("equity")
    return (
        {k: decode(v) for k, v in record["row"].items()},
        record.get("error"),
        None if equity is None else np.asarray(equity, dtype=np.float64),
    )
