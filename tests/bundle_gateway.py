"""Bundles for the data gateway's tests and benchmark, built on the per-table writers.

`write_bundle_with_dividends` writes the standard test bundle with another
dividend table; `write_large_bundle` writes a bundle of many stocks over many
days, column by column, for timing.
"""
import os

import numpy as np
import pandas as pd

import bundle_writer as bw


def write_bundle_with_dividends(path, dividends_by_id):
    """The standard bundle, its ordinary dividend table replaced by `dividends_by_id`."""
    bw.write_bundle(path, public_funds=False)
    bw.write_dividends(os.path.join(path, "original_dividends.bcolz"), dividends_by_id)
    return path


def large_ids(n_stocks):
    return ["{:06d}.XSHE".format(i + 1) for i in range(n_stocks)]


def write_large_bundle(path, n_stocks=500, n_days=2500, seed=7):
    """Every stock trades every day; each has an ex-cum factor change every
    500 days; one day in fifty is suspended (volume 0).  Returns (path, dates)."""
    os.makedirs(path, exist_ok=True)
    p = lambda name: os.path.join(path, name)  # noqa: E731
    rng = np.random.default_rng(seed)
    days = pd.bdate_range("2005-01-04", periods=n_days)
    dates = (days.year * 10000 + days.month * 100 + days.day).to_numpy().astype(np.uint32)
    ids = large_ids(n_stocks)

    rows = n_stocks * n_days
    close = (rng.uniform(5, 50, n_stocks)[:, None]
             * np.cumprod(1 + rng.normal(0, 0.01, (n_stocks, n_days)), axis=1)).ravel()
    scaled = np.round(close * bw.PRICE_SCALE).astype(np.uint32)
    volume = rng.integers(1000, 100000, rows).astype(np.uint64)
    volume[rng.random(rows) < 0.02] = 0
    columns = [("date", np.tile(dates, n_stocks))]
    for name in ("open", "close", "high", "low", "limit_up", "limit_down"):
        columns.append((name, scaled))
    columns += [("total_turnover", (volume * close).astype(np.uint64)), ("volume", volume)]
    line_map = {obid: [i * n_days, (i + 1) * n_days] for i, obid in enumerate(ids)}
    bw.write_table(p("stocks.bcolz"), columns, line_map)

    index_rows = {"000001.XSHG": [bw._bar_row(bw.INDEX, bw.TRADING_DATES[i], bw._INDEX_FIELDS) for i in range(2)]}
    bw.write_day_bars(p("indexes.bcolz"), bw._INDEX_FIELDS, index_rows)
    bw.write_day_bars(p("futures.bcolz"), bw._FUTURE_FIELDS, {})
    bw.write_day_bars(p("funds.bcolz"), bw._FUND_FIELDS, {})
    records = [{"order_book_id": obid, "symbol": "S" + obid[:6], "type": "CS", "listed_date": "2000-01-04",
                "de_listed_date": "0000-00-00", "sector_code": "Financials", "industry_code": "J66",
                "round_lot": 100.0, "exchange": "XSHE"} for obid in ids]
    records.append(dict(bw.INSTRUMENTS[3]))
    bw.write_instruments(p("instruments.pk"), records)
    bw.write_dividends(p("original_dividends.bcolz"), {})
    bw.write_calendar(p("trading_dates.bcolz"), dates)
    bw.write_yield_curve(p("yield_curve.bcolz"))
    factor_days = [int(d) for d in dates[::500]]
    factors = {obid: [(d, 1.0 + 0.1 * k) for k, d in enumerate(factor_days)] for obid in ids}
    bw.write_factors(p("split_factor.bcolz"), "ex_date", "split_factor", {})
    bw.write_factors(p("ex_cum_factor.bcolz"), "start_date", "ex_cum_factor", factors)
    bw.write_day_set(p("st_stock_days.bcolz"), {})
    bw.write_day_set(p("suspended_days.bcolz"), {})
    return path, days
