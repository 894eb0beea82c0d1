"""The record of one run as Series and frames."""

# Stub: to be built.


class Result:
    pass


def read_result(directory):
    raise NotImplementedError
