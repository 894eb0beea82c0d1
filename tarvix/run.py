"""Running a backtest from pandas objects."""

# Stub: to be built.


def backtest(market, targets, config=None, **options):
    raise NotImplementedError


def targets_from_weights(weights, market, capital, *, lot_size=1, band=0.0):
    raise NotImplementedError
