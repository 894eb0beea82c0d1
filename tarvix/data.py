"""Market data: prices on one time index and one ordered list of symbols."""

# Stub: to be built.


class Market:
    pass


def read_csv(path, **options):
    raise NotImplementedError


def read_parquet(path, **options):
    raise NotImplementedError
