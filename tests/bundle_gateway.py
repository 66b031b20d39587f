"""Bundles for the data gateway's tests, built on the per-table writers.

`write_bundle_with_dividends` writes the standard test bundle with another
dividend table; `reference_all_instruments` is the strategy API's listing as
the interpreter would build it from the gateway.
"""
import os

import pandas as pd

import bundle_writer as bw


def write_bundle_with_dividends(path, dividends_by_id):
    """The standard bundle, its ordinary dividend table replaced by `dividends_by_id`."""
    bw.write_bundle(path, public_funds=False)
    bw.write_dividends(os.path.join(path, "original_dividends.bcolz"), dividends_by_id)
    return path


def reference_all_instruments(gateway, trading_dt, type=None, date=None):
    """The listing as the interpreter would build it, step by step."""
    when = trading_dt
    if date is not None:
        when = pd.Timestamp(date).to_pydatetime()
        if trading_dt < when:
            when = trading_dt
    types = None
    if type is not None:
        types = set()
        for t in [type] if isinstance(type, str) else type:
            types.update({"Stock": ["CS"], "Fund": ["ETF", "LOF", "SF", "FenjiA", "FenjiB", "FenjiMu"]}.get(t, [t]))
    kept = [ins for ins in gateway.all_instruments(types, when)
            if ins.type != "CS" or not gateway.is_suspended(ins.order_book_id, when)]
    if types is not None and len(types) == 1:
        return pd.DataFrame([ins.__dict__ for ins in kept])
    return pd.DataFrame([[ins.order_book_id, ins.symbol, ins.type, ins.listed_date, ins.de_listed_date]
                         for ins in kept], columns=["order_book_id", "symbol", "type", "listed_date", "de_listed_date"])
