"""Run configuration from plain values; events given by symbol and time."""

# Stub: to be built.


class Config:
    pass


def config(**fields):
    raise NotImplementedError


def config_to_dict(cfg):
    raise NotImplementedError


def config_from_dict(d):
    raise NotImplementedError


def split(symbol, when, ratio):
    raise NotImplementedError


def dividend(symbol, when, amount):
    raise NotImplementedError


def spinoff(symbol, when, amount):
    raise NotImplementedError


def delisting(symbol, when):
    raise NotImplementedError


def future_roll(from_symbol, to_symbol, when, slippage_bps=0.0):
    raise NotImplementedError


def option(symbol, kind, strike, expiry, *, underlying=None, margin_ratio=0.0):
    raise NotImplementedError


def future(symbol, *, margin_ratio=0.0):
    raise NotImplementedError


def fx_forward(symbol, *, margin_ratio=0.0):
    raise NotImplementedError
