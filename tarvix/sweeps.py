"""Parameter sweeps and walk-forward analysis."""

# Stub: to be built.


class Sweep:
    pass


class WalkForward:
    pass


def sweep(strategy, grid, market, config=None, **options):
    raise NotImplementedError


def walk_forward(strategy, grid, market, config=None, **options):
    raise NotImplementedError
