"""Bundle variants for the data source tests, built on the per-table writers of bundle_writer."""
import os
import shutil

import numpy as np

import bundle_writer as bw

# An ETF of the funds table that trades nothing on this day.
ETF_SUSPENDED_DAY = bw.SUSPENDED_DAY


def _fund_rows(date):
    volume = 0 if date == ETF_SUSPENDED_DAY else bw.bar_volume(bw.ETF, date)
    return (date, int(round(bw.bar_close(bw.ETF, date) * bw.PRICE_SCALE)), volume)


def write_suspended_etf_bundle(path):
    """The standard bundle without its public-fund part, whose funds table holds
    the ETF with a zero-volume day."""
    bw.write_bundle(path, public_funds=False)
    funds = os.path.join(path, "funds.bcolz")
    shutil.rmtree(funds)
    bw.write_day_bars(funds, [("close", np.uint32), ("volume", np.uint64)],
                      {bw.ETF: [_fund_rows(d) for d in bw.TRADING_DATES]})
    return path


def write_bundle_without_composite_index(path):
    """The standard bundle whose index table lacks the composite index."""
    bw.write_bundle(path, public_funds=False)
    indexes = os.path.join(path, "indexes.bcolz")
    shutil.rmtree(indexes)
    bw.write_day_bars(indexes, [("close", np.uint32), ("volume", np.uint64)],
                      {bw.INDEX_300: [(d, 25000000, 1000) for d in bw.TRADING_DATES]})
    return path


def write_bundle_with_empty_factor_entry(path):
    """The standard bundle whose ex-cum factor table also holds an entry without
    rows, [n, n), for STOCK_B, a stock with bars."""
    bw.write_bundle(path, public_funds=False)
    factors = os.path.join(path, "ex_cum_factor.bcolz")
    shutil.rmtree(factors)
    bw.write_factors(factors, "start_date", "ex_cum_factor", {bw.STOCK: bw.EX_CUM_FACTORS, bw.STOCK_B: []})
    return path
