"""Shared fixtures of the package's tests."""
