"""Research on a strategy: parameter sweeps and walk-forward analysis, run serially, on local
processes, Ray, Dask or any concurrent.futures.Executor.

May import: `tarvix.configuration`, `tarvix.io`, `tarvix.market`, `tarvix.result`,
`tarvix.run`, `tarvix.statistics`, `tarvix._engine`. Inside, from the bottom up: `backends` (where
tasks run) and `checkpoint` (finished rows on disk); `grid` (the grid and one task of it);
`sweep`; `walk_forward`.
"""
