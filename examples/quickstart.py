"""The smallest end-to-end use of the module: build a configuration and look at it."""

import _tarvix as tx

config = tx.BacktestConfig(starting_cash=250_000.0, commission_bps=1.0, max_position=100)
print("starting_cash :", config.starting_cash)
print("commission_bps:", config.commission_bps)
print("max_position  :", config.max_position)
print("slippage_model:", config.slippage_model)
