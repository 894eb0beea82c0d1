"""Research on a strategy: parameter sweeps, searches, Monte Carlo runs and walk-forward
analysis, run serially, on local processes, Ray, Dask or any concurrent.futures.Executor.

May import: `tarvix._engine`, `tarvix._optional`, `tarvix.configuration`, `tarvix.io`,
`tarvix.market`, `tarvix.result`, `tarvix.run`, `tarvix.statistics`. Inside, from the bottom
up: `_backends` (where tasks run) and `_checkpoint` (a sweep's finished rows on disk); `_grid`
(the grid and one task of it) and `_overfitting` (the deflated Sharpe ratio);
`_sensitivity` (the points and table of a sensitivity run); `sweep`; `search` and
`monte_carlo`; `walk_forward`.
"""
