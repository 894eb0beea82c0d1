"""Fixtures shared by the native core's tests."""

import pytest

from book import MODES


@pytest.fixture(params=MODES, ids=MODES)
def mode(request):
    """How the rows of a book run pass the order flow (see book.run_book): lifecycle steps
    must act the same in every mode."""
    return request.param
