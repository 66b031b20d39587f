"""Stands in for the outside bundle tools: bcolz table writers and a deterministic synthetic bundle.

The per-table writers lay out each table that a local data source opens;
`write_sample_bundle` uses them to write a whole bundle of synthetic market
data: stocks (some listed late, with suspensions, ST days, dividends and
splits), a composite index, a benchmark index made from the stocks, a few
futures contracts on it, ETFs, open-end funds and a yield curve.  Prices of
the daily-bar tables are stored as integers in ten-thousandths.
"""
import collections
import os
import pickle

import bcolz
import numpy as np
import pandas as pd

PRICE_SCALE = 10000

TENOR_COLUMNS = ["S0", "M1", "M2", "M3", "M6", "M9", "Y1", "Y2", "Y3", "Y4", "Y5", "Y6", "Y7", "Y8",
                 "Y9", "Y10", "Y15", "Y20", "Y30", "Y40", "Y50"]

STOCK_FIELDS = [("open", np.uint32), ("close", np.uint32), ("high", np.uint32), ("low", np.uint32),
                ("limit_up", np.uint32), ("limit_down", np.uint32), ("total_turnover", np.uint64),
                ("volume", np.uint64)]
INDEX_FIELDS = [("open", np.uint32), ("close", np.uint32), ("high", np.uint32), ("low", np.uint32),
                ("total_turnover", np.uint64), ("volume", np.uint64)]
FUTURE_FIELDS = STOCK_FIELDS + [("settlement", np.uint32), ("prev_settlement", np.uint32),
                                ("open_interest", np.uint32)]
FUND_FIELDS = STOCK_FIELDS + [("acc_net_value", np.uint32), ("unit_net_value", np.uint32),
                              ("discount_rate", np.float64)]
PUBLIC_FUND_FIELDS = [("acc_net_value", np.uint32), ("unit_net_value", np.uint32), ("volume", np.uint64)]

BENCHMARK = "000300.XSHG"
COMPOSITE_INDEX = "000001.XSHG"
DEFAULT_STOCKS = 300
DEFAULT_DAYS = 2000
FIRST_DAY = "2005-01-04"

# --- generic writers ------------------------------------------------------


def write_table(rootdir, columns, line_map=None, chunklen=None):
    """A bcolz ctable of the (name, array) pairs `columns`, in their order
    (`chunklen` rows per compressed chunk when given)."""
    names = [name for name, _ in columns]
    extra = {} if chunklen is None else {"chunklen": chunklen}
    table = bcolz.ctable(columns=[np.asarray(values) for _, values in columns], names=names,
                         rootdir=rootdir, mode="w", **extra)
    if line_map is not None:
        table.attrs["line_map"] = line_map
    table.flush()
    return rootdir


def write_array(rootdir, values, line_map=None):
    """A bcolz carray of `values`."""
    array = bcolz.carray(np.asarray(values), rootdir=rootdir, mode="w")
    if line_map is not None:
        array.attrs["line_map"] = line_map
    array.flush()
    return rootdir


def grouped(rows_by_id):
    """Rows of all instruments in id order and the line_map over them."""
    rows, line_map = [], {}
    for order_book_id, id_rows in rows_by_id.items():
        line_map[order_book_id] = [len(rows), len(rows) + len(id_rows)]
        rows.extend(id_rows)
    return rows, line_map


def write_day_bars(rootdir, fields, bars_by_id, chunklen=None):
    """A daily-bar table: "date", then `fields` (name, dtype) pairs; bars_by_id
    maps an id to its rows, each a tuple (date, value per field)."""
    rows, line_map = grouped(bars_by_id)
    columns = [("date", np.array([r[0] for r in rows], dtype=np.uint32))]
    for i, (name, dtype) in enumerate(fields, start=1):
        columns.append((name, np.array([r[i] for r in rows], dtype=dtype)))
    return write_table(rootdir, columns, line_map, chunklen)


def write_column_bars(rootdir, fields, columns_by_id):
    """A daily-bar table from whole columns: columns_by_id maps an id to a
    dict of "date" and each field name to an array of that instrument's rows."""
    line_map, start = {}, 0
    for order_book_id, cols in columns_by_id.items():
        line_map[order_book_id] = [start, start + len(cols["date"])]
        start += len(cols["date"])
    columns = []
    for name, dtype in [("date", np.uint32)] + list(fields):
        parts = [np.asarray(cols[name], dtype=dtype) for cols in columns_by_id.values()]
        columns.append((name, np.concatenate(parts) if parts else np.zeros(0, dtype=dtype)))
    return write_table(rootdir, columns, line_map)


def write_calendar(rootdir, dates):
    return write_array(rootdir, np.array(dates, dtype=np.uint32))


def write_yield_curve(rootdir, dates, value):
    """One row per date, one column per tenor; value(column, date) gives each rate."""
    columns = [("date", np.array(dates, dtype=np.uint32))]
    columns += [(c, np.array([value(c, d) for d in dates], dtype=np.float64)) for c in TENOR_COLUMNS]
    return write_table(rootdir, columns)


def write_day_set(rootdir, days_by_id):
    days, line_map = grouped(days_by_id)
    return write_array(rootdir, np.array(days, dtype=np.uint32), line_map)


def write_factors(rootdir, date_column, factor_column, factors_by_id):
    """A factor table: the YYYYMMDD days of `factors_by_id` are stored as stamps."""
    rows, line_map = grouped(factors_by_id)
    return write_table(rootdir, [
        (date_column, np.array([d * 1000000 for d, _ in rows], dtype=np.uint64)),
        (factor_column, np.array([f for _, f in rows], dtype=np.float64)),
    ], line_map)


def write_dividends(rootdir, dividends_by_id):
    """Rows (announcement, book closure, ex-date, payable, cash before tax in
    ten-thousandths, round lot) per id, ascending by book closure."""
    rows, line_map = grouped(dividends_by_id)
    names = ["announcement_date", "closure_date", "ex_date", "payable_date", "cash_before_tax", "round_lot"]
    dtypes = [np.uint32, np.uint32, np.uint32, np.uint32, np.int64, np.uint32]
    columns = [(n, np.array([r[i] for r in rows], dtype=t)) for i, (n, t) in enumerate(zip(names, dtypes))]
    columns.append(("quarter", np.array([4] * len(rows), dtype=np.int32)))  # a column no reader needs
    return write_table(rootdir, columns, line_map)


def write_instruments(path, records):
    with open(path, "wb") as f:
        pickle.dump(list(records), f, protocol=2)
    return path


# --- the synthetic bundle -------------------------------------------------


def stock_ids(n_stocks):
    """Shenzhen ids first, then Shanghai ids from 600000 on."""
    half = (n_stocks + 1) // 2
    return (["{:06d}.XSHE".format(i + 1) for i in range(half)]
            + ["{:06d}.XSHG".format(600000 + i) for i in range(n_stocks - half)])


def _ymd(days):
    return (days.year * 10000 + days.month * 100 + days.day).to_numpy().astype(np.int64)


def _iso(date_int):
    return "{:04d}-{:02d}-{:02d}".format(date_int // 10000, date_int // 100 % 100, date_int % 100)


def _scaled(prices):
    return np.round(np.asarray(prices, dtype=np.float64) * PRICE_SCALE).astype(np.int64)


def _walk(rng, start, n, sigma, drift=0.0002):
    returns = np.clip(rng.normal(drift, sigma, n), -0.095, 0.095)
    returns[0] = 0.0
    return start * np.cumprod(1 + returns)


def _ohlc(rng, close, prev_close):
    """Open, high and low around a close series; all inside the +-10% limits of prev_close."""
    open_ = prev_close * (1 + np.clip(rng.normal(0, 0.005, len(close)), -0.03, 0.03))
    spread = np.abs(rng.normal(0, 0.006, len(close)))
    high = np.minimum(np.maximum(open_, close) * (1 + spread), prev_close * 1.1)
    low = np.maximum(np.minimum(open_, close) * (1 - spread), prev_close * 0.9)
    return open_, np.maximum(high, np.maximum(open_, close)), np.minimum(low, np.minimum(open_, close))


# One stock's synthetic history: raw bars (columns by name, prices scaled),
# suspended days, dividend rows, split rows and ex-cum factor rows.
StockHistory = collections.namedtuple("StockHistory", "bars suspended dividends splits ex_cum")

SECTORS = [("Financials", "J66"), ("Energy", "B06"), ("Materials", "C26"), ("Industrials", "C34"),
           ("ConsumerDiscretionary", "C36"), ("HealthCare", "C27"), ("InformationTechnology", "I65")]


def _suspended_rows(rng, n):
    """About one row in 80 of a stock's n rows, never the first."""
    if n <= 2:
        return []
    return sorted(set(rng.choice(np.arange(1, n), size=max(1, n // 80), replace=False).tolist()))


def _corporate_actions(rng, n, suspended):
    """(row, kind, value) in row order, never on a suspended row: a dividend
    about once a year and, in one long history in three, a 2-for-1 split."""
    actions = [(row, "dividend", None) for row in range(250, n, 250)
               if rng.random() < 0.6 and row not in suspended]
    if n > 600 and rng.random() < 0.3:
        row = int(rng.integers(300, n - 1))
        if row not in suspended and all(a[0] != row for a in actions):
            actions.append((row, "split", 2.0))
    actions.sort()
    return actions


def _apply_actions(rng, dates, first, adjusted, actions):
    """The cumulative factor in force on each row and the tables the actions
    make: (factor, dividend rows, split rows, ex-cum factor rows)."""
    n = len(adjusted)
    factor = np.ones(n)
    ex_cum = [(int(dates[first]), 1.0)]
    dividends, splits = [], []
    cum = 1.0
    for row, kind, value in actions:
        raw_prev = adjusted[row - 1] / cum
        if kind == "dividend":
            cash = round(raw_prev * rng.uniform(0.005, 0.02), 2)
            cum *= raw_prev / (raw_prev - cash)
            d = lambda k: int(dates[first + row + k])  # noqa: E731
            dividends.append((d(-5) if row >= 5 else d(-1), d(-1), d(0), d(min(2, n - 1 - row)),
                              int(round(cash * PRICE_SCALE)), 1))
        else:
            cum *= value
            splits.append((int(dates[first + row]), value))
        factor[row:] = cum
        ex_cum.append((int(dates[first + row]), cum))
    return factor, dividends, splits, ex_cum


def _stock_history(rng, dates, first):
    """Raw (unadjusted) bars of one stock from index `first` on, and its
    corporate actions."""
    n = len(dates) - first
    adjusted = _walk(rng, rng.uniform(5, 50), n, rng.uniform(0.012, 0.025))
    suspended = _suspended_rows(rng, n)
    # No trade on a suspended day: the price stands, and the next day moves from it.
    step = np.concatenate([[1.0], adjusted[1:] / adjusted[:-1]])
    step[suspended] = 1.0
    adjusted = adjusted[0] * np.cumprod(step)
    factor, dividends, splits, ex_cum = _apply_actions(rng, dates, first, adjusted,
                                                       _corporate_actions(rng, n, suspended))
    # Raw prices: the adjusted walk scaled by the cumulative factor in force.
    close = adjusted / factor
    prev_close = np.concatenate([[close[0]], close[:-1] * factor[:-1] / factor[1:]])
    open_, high, low = _ohlc(rng, close, prev_close)
    volume = rng.integers(10000, 2000000, n).astype(np.int64)
    for row in suspended:  # no trade: the day repeats the previous close
        open_[row] = high[row] = low[row] = close[row]
        volume[row] = 0
    bars = {
        "date": dates[first:], "open": _scaled(open_), "close": _scaled(close), "high": _scaled(high),
        "low": _scaled(low), "limit_up": _scaled(np.round(prev_close * 1.1, 2)),
        "limit_down": _scaled(np.round(prev_close * 0.9, 2)),
        "total_turnover": (volume * close).astype(np.int64), "volume": volume,
    }
    return StockHistory(bars, [int(dates[first + r]) for r in suspended], dividends, splits, ex_cum)


def _index_bars(rng, dates, start):
    n = len(dates)
    close = _walk(rng, start, n, 0.013)
    prev = np.concatenate([[close[0]], close[:-1]])
    open_, high, low = _ohlc(rng, close, prev)
    volume = rng.integers(10 ** 8, 10 ** 9, n).astype(np.int64)
    return {"date": dates, "open": _scaled(open_), "close": _scaled(close), "high": _scaled(high),
            "low": _scaled(low), "total_turnover": (volume * close).astype(np.int64), "volume": volume}


def _equal_weighted_bars(dates, histories, base):
    """An equal-weighted total-return index of the stocks' histories, `base`
    on the first day.  Each day the level moves by the mean of its members'
    moves from their reference prices (the previous close adjusted for the
    day's dividend or split), so an ex-date moves it no more than any other
    day, and a suspended member stands still.  The stocks of the first day
    are its members from then on (that day's reference is their own close);
    a stock listed later joins the day after its first close.  Open, high
    and low are the same means over the members' opens, highs and lows, so
    every bar is as consistent as the stocks' own; volume and turnover are
    the members' sums."""
    n = len(dates)
    moves = {name: np.zeros(n) for name in ("open", "close", "high", "low")}
    members = np.zeros(n)
    volume, turnover = np.zeros(n, dtype=np.int64), np.zeros(n, dtype=np.int64)
    for h in histories.values():
        bars = h.bars
        first = n - len(bars["date"])
        factor = np.ones(n - first)
        for date, cumulative in h.ex_cum:
            factor[np.searchsorted(bars["date"], date):] = cumulative
        close = bars["close"].astype(np.float64)
        reference = np.concatenate([[close[0]], close[:-1] * factor[:-1] / factor[1:]])
        skip = 1 if first else 0
        for name, total in moves.items():
            total[first + skip:] += bars[name][skip:] / reference[skip:]
        members[first + skip:] += 1
        volume[first + skip:] += bars["volume"][skip:]
        turnover[first + skip:] += bars["total_turnover"][skip:]
    mean = {name: total / members for name, total in moves.items()}
    previous = np.cumprod(np.concatenate([[base], mean["close"][:-1]]))  # the level of the day before
    prices = {name: _scaled(previous * mean[name]) for name in ("open", "close", "high", "low")}
    return dict(date=dates, **prices, total_turnover=turnover, volume=volume)


def _write_stocks(path, rng, dates, n_stocks):
    """The stock table and the stocks' corporate-action and day-set tables;
    returns the instrument records and the stocks' histories.  One stock in
    ten lists within the first quarter of the calendar."""
    n_days = len(dates)
    records, histories, st_days = [], {}, {}
    for k, obid in enumerate(stock_ids(n_stocks)):
        first = int(rng.integers(1, n_days // 4)) if k % 10 == 9 else 0
        histories[obid] = _stock_history(rng, dates, first)
        if k % 25 == 3:
            st_days[obid] = [int(d) for d in dates[first + 10:first + 40]]
        sector, industry = SECTORS[k % len(SECTORS)]
        records.append({"order_book_id": obid, "symbol": "Stock " + obid[:6], "type": "CS",
                        "listed_date": _iso(int(dates[first])) if first else "2000-01-04",
                        "de_listed_date": "0000-00-00", "sector_code": sector, "industry_code": industry,
                        "round_lot": 100.0, "exchange": obid[-4:], "board_type": "MainBoard"})
    write_column_bars(os.path.join(path, "stocks.bcolz"), STOCK_FIELDS,
                      {obid: h.bars for obid, h in histories.items()})
    write_dividends(os.path.join(path, "original_dividends.bcolz"),
                    {obid: h.dividends for obid, h in histories.items() if h.dividends})
    write_factors(os.path.join(path, "split_factor.bcolz"), "ex_date", "split_factor",
                  {obid: h.splits for obid, h in histories.items() if h.splits})
    write_factors(os.path.join(path, "ex_cum_factor.bcolz"), "start_date", "ex_cum_factor",
                  {obid: h.ex_cum for obid, h in histories.items()})
    write_day_set(os.path.join(path, "st_stock_days.bcolz"), st_days)
    write_day_set(os.path.join(path, "suspended_days.bcolz"),
                  {obid: h.suspended for obid, h in histories.items() if h.suspended})
    return records, histories


def _write_indexes(path, rng, dates, histories):
    """The composite index, a random walk, and the benchmark index made from the
    stocks; returns (records, the benchmark's bars)."""
    composite = _index_bars(rng, dates, 1200.0)
    # Drawn and dropped: the families drawn after the indexes (the futures'
    # noise, the ETFs, the funds) keep the data they had when the benchmark
    # was a walk of its own.
    _index_bars(rng, dates, 1000.0)
    indexes = {COMPOSITE_INDEX: composite, BENCHMARK: _equal_weighted_bars(dates, histories, 1000.0)}
    write_column_bars(os.path.join(path, "indexes.bcolz"), INDEX_FIELDS, indexes)
    records = [{"order_book_id": obid, "symbol": name, "type": "INDX", "listed_date": "2000-01-04",
                "de_listed_date": "0000-00-00", "round_lot": 1.0, "exchange": "XSHG"}
               for obid, name in ((COMPOSITE_INDEX, "Composite Index"), (BENCHMARK, "Index 300"))]
    return records, indexes[BENCHMARK]


def _write_futures(path, rng, dates, benchmark_bars):
    """Futures on the benchmark: four contracts, each trading a quarter of the
    calendar (plus an overlap) and expiring on its last day; returns the records."""
    n_days = len(dates)
    futures, records = {}, []
    index_close = benchmark_bars["close"] / PRICE_SCALE
    for q in range(4):
        lo, hi = max(0, q * n_days // 4 - 20), (q + 1) * n_days // 4 - 1
        last = int(dates[hi])
        obid = "IF{:02d}{:02d}".format(last // 10000 % 100, last // 100 % 100)
        if obid in futures:  # a short calendar: two quarters end in one month
            continue
        close = index_close[lo:hi + 1] * (1 + rng.normal(0, 0.002, hi + 1 - lo))
        settle = close * (1 + rng.normal(0, 0.001, len(close)))
        prev_settle = np.concatenate([[settle[0]], settle[:-1]])
        open_, high, low = _ohlc(rng, close, prev_settle)
        volume = rng.integers(1000, 50000, len(close)).astype(np.int64)
        futures[obid] = {
            "date": dates[lo:hi + 1], "open": _scaled(open_), "close": _scaled(close), "high": _scaled(high),
            "low": _scaled(low), "limit_up": _scaled(prev_settle * 1.1), "limit_down": _scaled(prev_settle * 0.9),
            "total_turnover": (volume * close * 300).astype(np.int64), "volume": volume,
            "settlement": _scaled(settle), "prev_settlement": _scaled(prev_settle),
            "open_interest": rng.integers(10000, 90000, len(close)),
        }
        records.append({"order_book_id": obid, "symbol": "IF " + obid[2:], "type": "Future",
                        "listed_date": _iso(int(dates[lo])), "de_listed_date": _iso(last), "maturity_date": _iso(last),
                        "underlying_symbol": "IF", "underlying_order_book_id": BENCHMARK, "margin_rate": 0.12,
                        "contract_multiplier": 300.0, "round_lot": 1.0, "exchange": "CCFX"})
    write_column_bars(os.path.join(path, "futures.bcolz"), FUTURE_FIELDS, futures)
    return records


def _write_etfs(path, rng, dates):
    """ETFs (traded on the exchange) in the funds table; returns the records."""
    n_days = len(dates)
    funds, records = {}, []
    for k, obid in enumerate(["510050.XSHG", "510300.XSHG", "159915.XSHE"]):
        close = _walk(rng, 1.0 + k, n_days, 0.012)
        prev = np.concatenate([[close[0]], close[:-1]])
        open_, high, low = _ohlc(rng, close, prev)
        volume = rng.integers(10 ** 5, 10 ** 7, n_days).astype(np.int64)
        funds[obid] = {"date": dates, "open": _scaled(open_), "close": _scaled(close), "high": _scaled(high),
                       "low": _scaled(low), "limit_up": _scaled(np.round(prev * 1.1, 3)),
                       "limit_down": _scaled(np.round(prev * 0.9, 3)),
                       "total_turnover": (volume * close).astype(np.int64), "volume": volume,
                       "acc_net_value": _scaled(close + 0.1), "unit_net_value": _scaled(close),
                       "discount_rate": np.round(rng.normal(0, 0.002, n_days), 5)}
        records.append({"order_book_id": obid, "symbol": "ETF " + obid[:6], "type": "ETF",
                        "listed_date": "2004-12-30", "de_listed_date": "0000-00-00", "round_lot": 100.0,
                        "exchange": obid[-4:]})
    write_column_bars(os.path.join(path, "funds.bcolz"), FUND_FIELDS, funds)
    return records


def _write_public_funds(path, rng, dates):
    """Open-end funds: net values, a yearly dividend, days closed to trading;
    returns the records."""
    n_days = len(dates)
    public, dividends, no_subscribe, no_redeem, records = {}, {}, {}, {}, []
    for k, obid in enumerate(["000001.OF", "110022.OF"]):
        nav = _walk(rng, 1.0, n_days, 0.008)
        public[obid] = {"date": dates, "acc_net_value": _scaled(nav + 0.2), "unit_net_value": _scaled(nav),
                        "volume": np.full(n_days, 10 ** 6, dtype=np.int64)}
        dividends[obid] = [(int(dates[r - 5]), int(dates[r - 1]), int(dates[r]), int(dates[min(r + 1, n_days - 1)]),
                            int(round(nav[r - 1] * 0.01 * PRICE_SCALE)), 1) for r in range(240, n_days, 240)]
        no_subscribe[obid] = [int(d) for d in dates[100 + k:110 + k]]
        no_redeem[obid] = [int(d) for d in dates[200 + k:205 + k]]
        records.append({"order_book_id": obid, "symbol": "Fund " + obid[:6], "type": "PublicFund",
                        "listed_date": "2001-12-18", "de_listed_date": "0000-00-00",
                        "fund_type": ("Hybrid", "Stock")[k], "round_lot": 1.0, "exchange": ""})
    write_column_bars(os.path.join(path, "public_funds.bcolz"), PUBLIC_FUND_FIELDS, public)
    write_dividends(os.path.join(path, "public_fund_dividends.bcolz"), dividends)
    write_day_set(os.path.join(path, "non_subscribable_days.bcolz"), no_subscribe)
    write_day_set(os.path.join(path, "non_redeemable_days.bcolz"), no_redeem)
    return records


def _write_market_calendar(path, dates):
    """The trading calendar and a yield curve sampled every fifth trading day."""
    write_calendar(os.path.join(path, "trading_dates.bcolz"), dates)
    curve_days = dates[::5]
    level = {int(d): 0.025 + 0.01 * np.sin(i / 50.0) for i, d in enumerate(curve_days)}
    write_yield_curve(os.path.join(path, "yield_curve.bcolz"), curve_days,
                      lambda column, date: round(level[int(date)] + TENOR_COLUMNS.index(column) * 0.0008, 6))


def write_sample_bundle(path, n_stocks=DEFAULT_STOCKS, n_days=DEFAULT_DAYS, seed=2005):
    """Writes the synthetic bundle into the directory `path` (created if
    needed): n_stocks stocks over n_days trading days from FIRST_DAY on, the
    same data for the same arguments.  Returns `path`."""
    if n_stocks < 1 or n_days < 30:
        raise ValueError("a sample bundle needs at least 1 stock and 30 days")
    os.makedirs(path, exist_ok=True)
    rng = np.random.default_rng(seed)  # drawn from by each family in turn, in this order
    dates = _ymd(pd.bdate_range(FIRST_DAY, periods=n_days))
    records, histories = _write_stocks(path, rng, dates, n_stocks)
    index_records, benchmark_bars = _write_indexes(path, rng, dates, histories)
    records += index_records
    records += _write_futures(path, rng, dates, benchmark_bars)
    records += _write_etfs(path, rng, dates)
    records += _write_public_funds(path, rng, dates)
    write_instruments(os.path.join(path, "instruments.pk"), records)
    _write_market_calendar(path, dates)
    return path
