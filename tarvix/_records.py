"""The result's record lists as DataFrames."""

# Stub: to be built.
