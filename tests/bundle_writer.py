"""Writes a small, complete and deterministic data bundle with the real bcolz library.

`write_bundle(path)` lays out every table a local data source opens; the
per-table writers it is made of can also write single tables for tests.  The
module-level constants name what the bundle holds, so tests need no magic
values.  Prices of the daily-bar tables are stored as integers in
ten-thousandths (the converters of `zenvora.data.converter` divide them back).
"""
import os
import pickle

import bcolz
import numpy as np

# --- what the bundle holds ------------------------------------------------

TRADING_DATES = [20130104, 20130107, 20130108, 20130109, 20130110,
                 20130111, 20130114, 20130115, 20130116, 20130117]
FIRST_DATE, LAST_DATE = TRADING_DATES[0], TRADING_DATES[-1]

STOCK = "000001.XSHE"         # every day; suspended (volume 0) on SUSPENDED_DAY; ex-cum factors
STOCK_B = "600000.XSHG"       # from STOCK_B_FIRST_DATE on; ST days; no factors
STOCK_NO_BARS = "600999.XSHG"  # an instrument missing from every line_map
INDEX = "000001.XSHG"
INDEX_300 = "000300.XSHG"
FUTURE = "IF1301"
ETF = "510050.XSHG"
PUBLIC_FUND = "000001.OF"

STOCK_B_FIRST_DATE = 20130107
SUSPENDED_DAY = 20130109
ST_DAYS = [20130107, 20130108]                 # of STOCK_B
NON_SUBSCRIBABLE_DAYS = [20130108]             # of PUBLIC_FUND
NON_REDEEMABLE_DAYS = [20130110, 20130111]     # of PUBLIC_FUND

# Cumulative ex-rights factors of STOCK: (first day in force, factor).  The
# second row falls inside the trading dates, so a history window across
# EX_CUM_DAY sees two factors.
EX_CUM_FACTORS = [(20050601, 1.2), (20130110, 1.5)]
EX_CUM_DAY = 20130110
SPLIT_FACTORS = [(20130110, 1.25)]            # of STOCK: (ex-date, factor)
EMPTY_RANGE_ID = "000002.XSHE"                # a line_map entry holding no rows

# Dividend rows: announcement, book closure, ex-date, payable, cash before tax
# (ten-thousandths of a yuan per share), round lot.
DIVIDENDS = {
    STOCK: [(20120601, 20120612, 20120613, 20120613, 1000, 10),
            (20121201, 20130109, 20130110, 20130111, 500, 10)],
    STOCK_B: [(20120520, 20120525, 20120526, 20120530, 1, 100)],
}
PUBLIC_FUND_DIVIDENDS = {PUBLIC_FUND: [(20130101, 20130108, 20130109, 20130110, 120, 1)]}

# Yield curve: one column per tenor, named unit letter first.
TENOR_COLUMNS = ["S0", "M1", "M2", "M3", "M6", "M9", "Y1", "Y2", "Y3", "Y4", "Y5", "Y6", "Y7", "Y8",
                 "Y9", "Y10", "Y15", "Y20", "Y30", "Y40", "Y50"]
CURVE_DATES = [20130104, 20130107, 20130108]
# Gaps: M3 has no value on 2013-01-07 (the rate steps back to 2013-01-04);
# Y50 has none on the first two days (a walk back passes the first row).
CURVE_GAPS = {("M3", 20130107), ("Y50", 20130104), ("Y50", 20130107)}

DAY_BAR_TABLES = ["stocks.bcolz", "indexes.bcolz", "futures.bcolz", "funds.bcolz"]
PUBLIC_FUND_TABLES = ["public_funds.bcolz", "public_fund_dividends.bcolz",
                      "non_subscribable_days.bcolz", "non_redeemable_days.bcolz"]

PRICE_SCALE = 10000


def curve_value(column, date):
    """The stored yield of a tenor column on a curve date (NaN in a gap)."""
    if (column, date) in CURVE_GAPS:
        return float("nan")
    return round(0.02 + TENOR_COLUMNS.index(column) * 0.001 + CURVE_DATES.index(date) * 0.0001, 6)


def bar_close(order_book_id, date):
    """The stored close of a bar in yuan (before the converter's scaling it is this times PRICE_SCALE)."""
    base = {STOCK: 10.0, STOCK_B: 8.0, INDEX: 2300.0, INDEX_300: 2500.0, FUTURE: 2600.0, ETF: 1.8,
            PUBLIC_FUND: 1.0}[order_book_id]
    return round(base + TRADING_DATES.index(date) * 0.1, 4)


def bar_volume(order_book_id, date):
    if order_book_id == STOCK and date == SUSPENDED_DAY:
        return 0
    return 1000 * (TRADING_DATES.index(date) + 1)


INSTRUMENTS = [
    {"order_book_id": STOCK, "symbol": "Stock A", "type": "CS", "listed_date": "1991-04-03",
     "de_listed_date": "0000-00-00", "sector_code": "Financials", "industry_code": "J66", "round_lot": 100.0,
     "exchange": "XSHE"},
    {"order_book_id": STOCK_B, "symbol": "Stock B", "type": "CS", "listed_date": "1999-11-10",
     "de_listed_date": "0000-00-00", "sector_code": "Financials", "industry_code": "J66", "round_lot": 100.0,
     "exchange": "XSHG"},
    {"order_book_id": STOCK_NO_BARS, "symbol": "Stock without bars", "type": "CS", "listed_date": "2013-01-16",
     "de_listed_date": "0000-00-00", "sector_code": "Energy", "industry_code": "B06", "round_lot": 100.0,
     "exchange": "XSHG"},
    {"order_book_id": INDEX, "symbol": "Composite Index", "type": "INDX", "listed_date": "1991-07-15",
     "de_listed_date": "0000-00-00", "round_lot": 1.0, "exchange": "XSHG"},
    {"order_book_id": INDEX_300, "symbol": "Index 300", "type": "INDX", "listed_date": "2005-04-08",
     "de_listed_date": "0000-00-00", "round_lot": 1.0, "exchange": "XSHG"},
    {"order_book_id": FUTURE, "symbol": "IF 1301", "type": "Future", "listed_date": "2012-11-19",
     "de_listed_date": "2013-01-18", "maturity_date": "2013-01-18", "underlying_symbol": "IF",
     "margin_rate": 0.12, "round_lot": 1.0, "exchange": "CCFX"},
    {"order_book_id": ETF, "symbol": "ETF 50", "type": "ETF", "listed_date": "2005-02-23",
     "de_listed_date": "0000-00-00", "round_lot": 100.0, "exchange": "XSHG"},
    {"order_book_id": PUBLIC_FUND, "symbol": "Public Fund", "type": "PublicFund", "listed_date": "2001-12-18",
     "de_listed_date": "0000-00-00", "fund_type": "Hybrid", "round_lot": 1.0, "exchange": ""},
]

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


def _grouped(rows_by_id):
    """Rows of all instruments in id order and the line_map over them."""
    rows, line_map = [], {}
    for order_book_id, id_rows in rows_by_id.items():
        line_map[order_book_id] = [len(rows), len(rows) + len(id_rows)]
        rows.extend(id_rows)
    return rows, line_map


# --- per-table writers ----------------------------------------------------


def write_day_bars(rootdir, fields, bars_by_id, chunklen=None):
    """A daily-bar table: "date", then `fields` (name, dtype) pairs; bars_by_id
    maps an id to its rows, each a tuple (date, value per field)."""
    rows, line_map = _grouped(bars_by_id)
    columns = [("date", np.array([r[0] for r in rows], dtype=np.uint32))]
    for i, (name, dtype) in enumerate(fields, start=1):
        columns.append((name, np.array([r[i] for r in rows], dtype=dtype)))
    return write_table(rootdir, columns, line_map, chunklen)


def write_calendar(rootdir, dates=TRADING_DATES):
    return write_array(rootdir, np.array(dates, dtype=np.uint32))


def write_yield_curve(rootdir, dates=CURVE_DATES, value=curve_value):
    columns = [("date", np.array(dates, dtype=np.uint32))]
    columns += [(c, np.array([value(c, d) for d in dates], dtype=np.float64)) for c in TENOR_COLUMNS]
    return write_table(rootdir, columns)


def write_day_set(rootdir, days_by_id):
    days, line_map = _grouped(days_by_id)
    return write_array(rootdir, np.array(days, dtype=np.uint32), line_map)


def write_factors(rootdir, date_column, factor_column, factors_by_id):
    """A factor table: the YYYYMMDD days of `factors_by_id` are stored as stamps."""
    rows, line_map = _grouped(factors_by_id)
    return write_table(rootdir, [
        (date_column, np.array([d * 1000000 for d, _ in rows], dtype=np.uint64)),
        (factor_column, np.array([f for _, f in rows], dtype=np.float64)),
    ], line_map)


def write_dividends(rootdir, dividends_by_id):
    rows, line_map = _grouped(dividends_by_id)
    names = ["announcement_date", "closure_date", "ex_date", "payable_date", "cash_before_tax", "round_lot"]
    dtypes = [np.uint32, np.uint32, np.uint32, np.uint32, np.int64, np.uint32]
    columns = [(n, np.array([r[i] for r in rows], dtype=t)) for i, (n, t) in enumerate(zip(names, dtypes))]
    columns.append(("quarter", np.array([4] * len(rows), dtype=np.int32)))  # a column no reader needs
    return write_table(rootdir, columns, line_map)


def write_instruments(path, records=INSTRUMENTS):
    with open(path, "wb") as f:
        pickle.dump(list(records), f, protocol=2)
    return path


# --- the bundle -----------------------------------------------------------

_STOCK_FIELDS = [("open", np.uint32), ("close", np.uint32), ("high", np.uint32), ("low", np.uint32),
                 ("limit_up", np.uint32), ("limit_down", np.uint32), ("total_turnover", np.uint64),
                 ("volume", np.uint64)]
_INDEX_FIELDS = [("open", np.uint32), ("close", np.uint32), ("high", np.uint32), ("low", np.uint32),
                 ("total_turnover", np.uint64), ("volume", np.uint64)]
_FUTURE_FIELDS = _STOCK_FIELDS + [("settlement", np.uint32), ("prev_settlement", np.uint32),
                                  ("open_interest", np.uint32)]
_FUND_FIELDS = _STOCK_FIELDS + [("acc_net_value", np.uint32), ("unit_net_value", np.uint32),
                                ("discount_rate", np.float64)]
_PUBLIC_FUND_FIELDS = [("acc_net_value", np.uint32), ("unit_net_value", np.uint32), ("volume", np.uint64)]


def _scaled(price):
    return int(round(price * PRICE_SCALE))


def _bar_row(order_book_id, date, fields):
    close = bar_close(order_book_id, date)
    volume = bar_volume(order_book_id, date)
    values = {
        "open": close - 0.05, "close": close, "high": close + 0.1, "low": close - 0.1,
        "limit_up": round(close * 1.1, 2), "limit_down": round(close * 0.9, 2),
        "settlement": close + 0.02, "prev_settlement": close - 0.08,
        "acc_net_value": close + 0.5, "unit_net_value": close,
    }
    row = [date]
    for name, _ in fields:
        if name in values:
            row.append(_scaled(values[name]))
        elif name == "volume":
            row.append(volume)
        elif name == "total_turnover":
            row.append(int(volume * close))
        elif name == "open_interest":
            row.append(5000 + TRADING_DATES.index(date))
        else:  # discount_rate
            row.append(0.01)
    return tuple(row)


def _bars(fields, ids, first_dates=None):
    first_dates = first_dates or {}
    return {i: [_bar_row(i, d, fields) for d in TRADING_DATES if d >= first_dates.get(i, 0)] for i in ids}


def write_bundle(path, public_funds=True):
    """Writes the whole bundle into the directory `path` (created if needed); returns `path`."""
    os.makedirs(path, exist_ok=True)
    p = lambda name: os.path.join(path, name)  # noqa: E731
    write_day_bars(p("stocks.bcolz"), _STOCK_FIELDS,
                   _bars(_STOCK_FIELDS, [STOCK, STOCK_B], {STOCK_B: STOCK_B_FIRST_DATE}))
    write_day_bars(p("indexes.bcolz"), _INDEX_FIELDS, _bars(_INDEX_FIELDS, [INDEX, INDEX_300]))
    write_day_bars(p("futures.bcolz"), _FUTURE_FIELDS, _bars(_FUTURE_FIELDS, [FUTURE]))
    write_day_bars(p("funds.bcolz"), _FUND_FIELDS, _bars(_FUND_FIELDS, [ETF]))
    write_instruments(p("instruments.pk"))
    write_dividends(p("original_dividends.bcolz"), dict(DIVIDENDS, **{EMPTY_RANGE_ID: []}))
    write_calendar(p("trading_dates.bcolz"))
    write_yield_curve(p("yield_curve.bcolz"))
    write_factors(p("split_factor.bcolz"), "ex_date", "split_factor",
                  {STOCK: SPLIT_FACTORS, EMPTY_RANGE_ID: []})
    write_factors(p("ex_cum_factor.bcolz"), "start_date", "ex_cum_factor",
                  {STOCK: EX_CUM_FACTORS, EMPTY_RANGE_ID: []})
    write_day_set(p("st_stock_days.bcolz"), {STOCK_B: ST_DAYS})
    write_day_set(p("suspended_days.bcolz"), {STOCK: [SUSPENDED_DAY], EMPTY_RANGE_ID: []})
    if public_funds:
        write_day_bars(p("public_funds.bcolz"), _PUBLIC_FUND_FIELDS, _bars(_PUBLIC_FUND_FIELDS, [PUBLIC_FUND]))
        write_dividends(p("public_fund_dividends.bcolz"), PUBLIC_FUND_DIVIDENDS)
        write_day_set(p("non_subscribable_days.bcolz"), {PUBLIC_FUND: NON_SUBSCRIBABLE_DAYS})
        write_day_set(p("non_redeemable_days.bcolz"), {PUBLIC_FUND: NON_REDEEMABLE_DAYS})
    return path
