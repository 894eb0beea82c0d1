"""Plots of a run (extra `plot`)."""

# Stub: to be built.
