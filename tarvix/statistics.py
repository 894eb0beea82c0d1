"""Performance statistics of a run, in NumPy and pandas."""

# Stub: to be built.
