"""Runs every python block of docs/guide.md, so the guide cannot drift from the module.

Blocks run in order in one namespace, as a reader would paste them; test i runs blocks 0..i,
so the first failing test names the block that broke.
"""

import re
from pathlib import Path

import pytest

GUIDE = Path(__file__).resolve().parents[2] / "docs" / "guide.md"


def _blocks():
    """(section heading, code) of each python block, in document order."""
    found = []
    heading = "top"
    for match in re.finditer(
        r"^(#+ [^\n]*)$|^```python\n(.*?)^```$", GUIDE.read_text(encoding="utf-8"), re.M | re.S
    ):
        if match.group(1):
            heading = match.group(1).lstrip("#").strip()
        else:
            found.append((heading, match.group(2)))
    return found


BLOCKS = _blocks()


def test_guide_has_a_snippet_per_section():
    sections = {heading for heading, _ in BLOCKS}
    for name in (
        "Quick start with pandas",
        "Market data",
        "Configuration from plain values",
        "Results as frames",
        "Trades and a benchmark",
        "Strategies that see their own book",
        "Targets at the next open, and exits on targets",
        "First backtest",
        "Data layout",
        "Configuration",
        "Results",
        "Events and the ledger",
        "Snapshots and resumption",
        "Tick replay",
        "Engine session",
        "Extensions",
        "Signal library",
        "Errors",
    ):
        assert name in sections, name


@pytest.mark.parametrize(
    "index",
    range(len(BLOCKS)),
    ids=[f"{i:02d}-{h.split()[0].strip('`').lower()}" for i, (h, _) in enumerate(BLOCKS)],
)
def test_guide_block_runs(index):
    namespace = {"__name__": "guide"}
    for i, (_, code) in enumerate(BLOCKS[: index + 1]):
        exec(compile(code, f"{GUIDE.name}, block {i}", "exec"), namespace)
