"""A large bundle for the benchmarks, written with the package's per-table writers.

`write_large_bundle` writes many stocks over many days, column by column:
every stock trades every day, each has an ex-cum factor change every 500
days and one day in fifty is suspended (volume 0).  Besides the stocks it
holds the composite index (two bars) and the other tables a local data
source opens, empty or nearly so.
"""
import contextlib
import json
import os
import tempfile

import numpy as np
import pandas as pd

from compare import alternate
from zenvora.backtest import sample_bundle as sb

COMPOSITE_INDEX_RECORD = {"order_book_id": sb.COMPOSITE_INDEX, "symbol": "Composite Index", "type": "INDX",
                          "listed_date": "1991-07-15", "de_listed_date": "0000-00-00", "round_lot": 1.0,
                          "exchange": "XSHG"}


def large_ids(n_stocks):
    return ["{:06d}.XSHE".format(i + 1) for i in range(n_stocks)]


def _index_rows(dates):
    """A few bars of the composite index, one per date: close 2300 rising by 0.1 a day."""
    rows = []
    for i, date in enumerate(dates):
        close, volume = 2300.0 + 0.1 * i, 1000 * (i + 1)
        prices = [close - 0.05, close, close + 0.1, close - 0.1]
        rows.append(tuple([int(date)] + [int(round(p * sb.PRICE_SCALE)) for p in prices]
                          + [int(volume * close), volume]))
    return rows


@contextlib.contextmanager
def temporary_large_bundle(n_stocks, n_days):
    """write_large_bundle into a new temporary folder, removed on leaving;
    gives what it returns."""
    with tempfile.TemporaryDirectory(prefix="zv-bench-", ignore_cleanup_errors=True) as workdir:
        yield write_large_bundle(os.path.join(workdir, "bundle"), n_stocks, n_days)


def timed_trees(script, args, timings):
    """What `script` reports over a new temporary large bundle: (this tree's
    timings(path), the --compare tree's or None).  In the child that measures
    one tree (args.bundle given) prints timings(args.bundle) as JSON and
    gives None."""
    if args.bundle:
        print(json.dumps(timings(args.bundle)))
        return None
    with temporary_large_bundle(args.n_stocks, args.n_days) as (path, _):
        if not args.compare:
            return timings(path), None
        return alternate(script, args, path)


def write_large_bundle(path, n_stocks=500, n_days=2500, seed=7):
    """Writes the bundle into the directory `path` (created if needed);
    returns (path, the trading days as a pandas DatetimeIndex)."""
    os.makedirs(path, exist_ok=True)
    p = lambda name: os.path.join(path, name)  # noqa: E731
    rng = np.random.default_rng(seed)
    days = pd.bdate_range("2005-01-04", periods=n_days)
    dates = (days.year * 10000 + days.month * 100 + days.day).to_numpy().astype(np.uint32)
    ids = large_ids(n_stocks)

    rows = n_stocks * n_days
    close = (rng.uniform(5, 50, n_stocks)[:, None]
             * np.cumprod(1 + rng.normal(0, 0.01, (n_stocks, n_days)), axis=1)).ravel()
    scaled = np.round(close * sb.PRICE_SCALE).astype(np.uint32)
    volume = rng.integers(1000, 100000, rows).astype(np.uint64)
    volume[rng.random(rows) < 0.02] = 0
    columns = [("date", np.tile(dates, n_stocks))]
    for name in ("open", "close", "high", "low", "limit_up", "limit_down"):
        columns.append((name, scaled))
    columns += [("total_turnover", (volume * close).astype(np.uint64)), ("volume", volume)]
    line_map = {obid: [i * n_days, (i + 1) * n_days] for i, obid in enumerate(ids)}
    sb.write_table(p("stocks.bcolz"), columns, line_map)

    sb.write_day_bars(p("indexes.bcolz"), sb.INDEX_FIELDS, {sb.COMPOSITE_INDEX: _index_rows(dates[:2])})
    sb.write_day_bars(p("futures.bcolz"), sb.FUTURE_FIELDS, {})
    sb.write_day_bars(p("funds.bcolz"), sb.FUND_FIELDS, {})
    records = [{"order_book_id": obid, "symbol": "S" + obid[:6], "type": "CS", "listed_date": "2000-01-04",
                "de_listed_date": "0000-00-00", "sector_code": "Financials", "industry_code": "J66",
                "round_lot": 100.0, "exchange": "XSHE"} for obid in ids]
    records.append(dict(COMPOSITE_INDEX_RECORD))
    sb.write_instruments(p("instruments.pk"), records)
    sb.write_dividends(p("original_dividends.bcolz"), {})
    sb.write_calendar(p("trading_dates.bcolz"), dates)
    sb.write_yield_curve(p("yield_curve.bcolz"), dates[:3],
                         lambda column, date: round(0.02 + sb.TENOR_COLUMNS.index(column) * 0.001, 6))
    factor_days = [int(d) for d in dates[::500]]
    factors = {obid: [(d, 1.0 + 0.1 * k) for k, d in enumerate(factor_days)] for obid in ids}
    sb.write_factors(p("split_factor.bcolz"), "ex_date", "split_factor", {})
    sb.write_factors(p("ex_cum_factor.bcolz"), "start_date", "ex_cum_factor", factors)
    sb.write_day_set(p("st_stock_days.bcolz"), {})
    sb.write_day_set(p("suspended_days.bcolz"), {})
    return path, days
