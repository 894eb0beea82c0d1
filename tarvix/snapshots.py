"""Snapshots on disk."""

# Stub: to be built.


def save_snapshot(snapshot, path):
    raise NotImplementedError


def load_snapshot(path):
    raise NotImplementedError
