import datetime
import inspect
import os
import re
import types
import shutil

import numpy as np
import pandas as pd
import pytest

import bundle_extra
import bundle_writer as bw
from zenvora.const import MARGIN_TYPE
from zenvora.data.contract_info_cn import CN_FUTURE_INFO
from zenvora.data.local_data_source import LocalDataSource
from zenvora.interface import AbstractDataSource
from zenvora.model.instrument import Instrument
from zenvora.utils import compat


def day(date_int, hour=0, minute=0):
    return datetime.datetime(date_int // 10000, date_int // 100 % 100, date_int % 100, hour, minute)


def stamps(dates):
    return [d * 1000000 for d in dates]


@pytest.fixture(scope="module")
def source(bundle_path):
    return LocalDataSource(bundle_path)


@pytest.fixture(scope="module")
def ins(source):
    return {i.order_book_id: i for i in source.get_all_instruments()}


def fresh_instrument(source, order_book_id):
    record = next(i for i in source.get_all_instruments() if i.order_book_id == order_book_id)
    return Instrument(dict(vars(record), listed_date="2000-01-01", de_listed_date="0000-00-00",
                           **({"maturity_date": "2013-01-18"} if hasattr(record, "maturity_date") else {})))


class CountingStore(object):
    """Wraps a daily-bar store and counts its reads."""

    def __init__(self, store):
        self.store = store
        self.reads = 0

    def get_bars(self, order_book_id, fields=None):
        self.reads += 1
        return self.store.get_bars(order_book_id, fields=fields)


# --- construction ------------------------------------------------------------

def test_missing_bundle_path_names_the_absolute_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError) as err:
        LocalDataSource("no_such_bundle")
    assert str(err.value) == "bundle path {} not exist".format(os.path.join(str(tmp_path), "no_such_bundle"))


def test_path_naming_a_file_fails_when_the_first_store_opens(tmp_path):
    path = tmp_path / "bundle"
    path.write_text("not a bundle")
    with pytest.raises(Exception) as err:
        LocalDataSource(str(path))
    assert "not exist" not in str(err.value)


@pytest.mark.parametrize("entry", ["stocks.bcolz", "funds.bcolz", "instruments.pk", "yield_curve.bcolz",
                                   "suspended_days.bcolz"])
def test_missing_required_entry_fails_construction(tmp_path, entry):
    path = bw.write_bundle(str(tmp_path / "b"), public_funds=False)
    target = os.path.join(path, entry)
    shutil.rmtree(target) if os.path.isdir(target) else os.remove(target)
    with pytest.raises(Exception):
        LocalDataSource(path)


def test_public_fund_part_is_opened_when_present(source, ins):
    assert len(source._day_bars) == 5
    bars = source.history_bars(ins[bw.PUBLIC_FUND], 2, "1d", "unit_net_value", day(20130110), adjust_type="none")
    assert bars.tolist() == [bw.bar_close(bw.PUBLIC_FUND, d) for d in (20130109, 20130110)]
    assert source.get_dividend(bw.PUBLIC_FUND, public_fund=True)["ex_dividend_date"].tolist() == [20130109]
    assert source.get_dividend(bw.STOCK, public_fund=True) is None
    dates = [20130108, 20130110, 20130111]
    assert source.non_subscribable(bw.PUBLIC_FUND, dates) == [True, False, False]
    assert source.non_redeemable(bw.PUBLIC_FUND, dates) == [False, True, True]


def test_bundle_without_public_fund_part(tmp_path):
    path = bw.write_bundle(str(tmp_path / "b"), public_funds=False)
    # ignored: the part is decided by public_funds.bcolz alone
    bw.write_day_set(os.path.join(path, "non_subscribable_days.bcolz"), {bw.PUBLIC_FUND: [20130108]})
    src = LocalDataSource(path)
    assert len(src._day_bars) == 4
    for field in ("_public_fund_dividends", "_non_subscribable_days", "_non_redeemable_days"):
        assert not hasattr(src, field)
    fund = next(i for i in src.get_all_instruments() if i.type == "PublicFund")
    with pytest.raises(IndexError):
        src.history_bars(fund, 1, "1d", None, day(20130110))
    with pytest.raises(AttributeError):
        src.get_dividend(bw.PUBLIC_FUND, public_fund=True)
    with pytest.raises(AttributeError):
        src.non_subscribable(bw.PUBLIC_FUND, [20130108])
    with pytest.raises(AttributeError):
        src.non_redeemable(bw.PUBLIC_FUND, [20130108])


def test_public_fund_part_missing_an_entry_fails(tmp_path):
    path = bw.write_bundle(str(tmp_path / "b"))
    shutil.rmtree(os.path.join(path, "non_redeemable_days.bcolz"))
    with pytest.raises(Exception):
        LocalDataSource(path)


# --- instrument records a run cannot use -------------------------------------
# The fixture's records hold round lots in every form bundles give them (or
# none); a record after them that a run cannot use is refused by its number.

ROUND_LOTS = [100, np.int64(100), np.float64(100.0), None, "absent", np.float32(1.0), 200.0, np.uint16(1)]
DROP = object()


def with_records(bundle_path, path, records):
    """A bundle of the fixture's tables with its own instrument file."""
    os.makedirs(path)
    for name in os.listdir(bundle_path):
        if name != "instruments.pk":
            os.symlink(os.path.join(bundle_path, name), os.path.join(path, name))
    bw.write_instruments(os.path.join(path, "instruments.pk"), records)
    return path


def records_then(**changes):
    records = []
    for record, lot in zip(bw.INSTRUMENTS, ROUND_LOTS):
        record = dict(record, round_lot=lot)
        if isinstance(lot, str):
            del record["round_lot"]
        records.append(record)
    last = dict(bw.INSTRUMENTS[0], order_book_id="000009.XSHE", symbol="Stock C")
    for key, value in changes.items():
        if value is DROP:
            del last[key]
        else:
            last[key] = value
    return records + [last]


TYPES = "CS, INDX, Future, ETF, LOF, SF, FenjiA, FenjiB, FenjiMu, PublicFund"
UNUSABLE_RECORDS = [
    (dict(symbol=DROP), "has no symbol"),          # the gateway maps symbols to ids
    (dict(order_book_id=DROP), "has no order_book_id"),
    (dict(type=DROP), "has no type"),              # a bar query picks the table by type
    (dict(type="XYZ"), "holds type 'XYZ', not an instrument type (%s)" % TYPES),
    (dict(type="Fund"), "holds type 'Fund', not an instrument type"),  # an alias of the API's filter
    (dict(type=5), "holds type of type int, not text"),
    # an order is rounded to its lot
    (dict(round_lot="x"), "holds round_lot 'x', not a whole number of at least 1"),
    (dict(round_lot=0), "holds round_lot 0, not a whole number"),
    (dict(round_lot=float("nan")), "holds round_lot nan, not a whole number"),
    (dict(round_lot=np.float64("nan")), "holds round_lot np.float64(nan), not a whole number"),
    (dict(round_lot=float("inf")), "holds round_lot inf, not a whole number"),
    (dict(round_lot=-100.0), "holds round_lot -100.0, not a whole number"),
    (dict(round_lot=0.5), "holds round_lot 0.5, not a whole number"),
    (dict(round_lot=100.5), "holds round_lot 100.5, not a whole number"),
    (dict(round_lot=np.int64(0)), "holds round_lot np.int64(0), not a whole number"),
    (dict(round_lot=True), "holds round_lot True, not a whole number"),
    (dict(round_lot=np.bool_(True)), "holds round_lot np.True_, not a whole number"),
    (dict(round_lot=[100]), "holds round_lot [100], not a whole number"),
]


@pytest.mark.parametrize("changes, words", UNUSABLE_RECORDS, ids=[w[:40] for _, w in UNUSABLE_RECORDS])
def test_records_a_run_cannot_use_are_refused_when_the_bundle_opens(bundle_path, tmp_path, changes, words):
    path = with_records(bundle_path, str(tmp_path / "b"), records_then(**changes))
    message = "cannot read instruments from %r: record %d %s" % (
        os.path.join(path, "instruments.pk"), len(bw.INSTRUMENTS), words)
    with pytest.raises(ValueError, match=re.escape(message)):
        LocalDataSource(path)


def test_records_of_a_type_without_bars_are_listed(bundle_path, tmp_path):
    # an "SF" fund has no daily-bar table: it is listed, and a bar query on it fails by its type
    fund = dict(bw.INSTRUMENTS[0], order_book_id="150001.XSHE", symbol="Fund SF", type="SF")
    src = LocalDataSource(with_records(bundle_path, str(tmp_path / "b"), list(bw.INSTRUMENTS) + [fund]))
    listed = src.get_all_instruments()[-1]
    assert (listed.order_book_id, listed.type) == ("150001.XSHE", "SF")
    with pytest.raises(KeyError, match="SF"):
        src._all_day_bars_of(listed)


def test_yield_curve_operations_are_the_curve_stores_own(source):
    assert source.get_yield_curve.__self__ is source._yield_curve
    assert source.get_risk_free_rate.__self__ is source._yield_curve
    start, end = day(20130104), day(20130108)
    with pytest.raises(TypeError):
        source.get_yield_curve(start, end)
    frame = source.get_yield_curve(start, end, None)
    assert len(frame) == 3 and "3M" in frame.columns and "50Y" in frame.columns
    # the class member forwards with its own default
    pd.testing.assert_frame_equal(LocalDataSource.get_yield_curve(source, start, end), frame)
    assert LocalDataSource.get_risk_free_rate(source, start, end) == source.get_risk_free_rate(start, end)


def test_class_frame():
    assert issubclass(LocalDataSource, AbstractDataSource)
    members = [n for n in LocalDataSource.__dict__ if not n.startswith("__") or n == "__init__"]
    assert members == [
        "__init__", "get_dividend", "get_trading_minutes_for", "get_trading_calendar", "get_all_instruments",
        "is_suspended", "is_st_stock", "INSTRUMENT_TYPE_MAP", "_index_of", "_all_day_bars_of",
        "_filtered_day_bars", "get_bar", "get_settle_price", "_are_fields_valid", "get_ex_cum_factor",
        "history_bars", "get_yield_curve", "get_risk_free_rate", "current_snapshot", "get_split",
        "available_data_range", "get_margin_info", "get_commission_info", "get_ticks", "mutual_fund_fee",
        "non_subscribable", "non_redeemable"]
    for name in ("_all_day_bars_of", "_filtered_day_bars"):
        assert LocalDataSource.__dict__[name] in compat.cached_functions
    assert str(inspect.signature(LocalDataSource.history_bars)) == (
        "(self, instrument, bar_count, frequency, fields, dt, skip_suspended=True, include_now=False, "
        "adjust_type='pre', adjust_orig=None)")
    assert str(inspect.signature(LocalDataSource.get_dividend)) == "(self, order_book_id, public_fund=False)"


# --- store selection and memos -----------------------------------------------

def test_instrument_type_map():
    assert list(LocalDataSource.INSTRUMENT_TYPE_MAP.items()) == [
        ("CS", 0), ("INDX", 1), ("Future", 2), ("ETF", 3), ("LOF", 3), ("FenjiA", 3), ("FenjiB", 3),
        ("FenjiMu", 3), ("PublicFund", 4)]


@pytest.mark.parametrize("type_, order_book_id, field", [
    ("CS", bw.STOCK, "close"),
    ("INDX", bw.INDEX, "close"),
    ("Future", bw.FUTURE, "settlement"),
    ("ETF", bw.ETF, "close"),
    ("LOF", bw.ETF, "close"),
    ("FenjiA", bw.ETF, "close"),
    ("FenjiB", bw.ETF, "close"),
    ("FenjiMu", bw.ETF, "close"),
    ("PublicFund", bw.PUBLIC_FUND, "unit_net_value"),
])
def test_each_type_reads_its_store(source, type_, order_book_id, field):
    bars = source._all_day_bars_of(Instrument({"type": type_, "order_book_id": order_book_id}))
    assert bars["datetime"].tolist() == stamps(bw.TRADING_DATES)
    assert field in bars.dtype.names


@pytest.mark.parametrize("call", [
    lambda s, i: s._all_day_bars_of(i),
    lambda s, i: s._filtered_day_bars(i),
    lambda s, i: s.get_bar(i, day(20130108), "1d"),
    lambda s, i: s.get_settle_price(i, day(20130108)),
    lambda s, i: s.history_bars(i, 1, "1d", None, day(20130108), skip_suspended=False),
])
def test_unlisted_type_raises_key_error(source, call):
    with pytest.raises(KeyError):
        call(source, Instrument({"type": "Option", "order_book_id": bw.STOCK}))


def test_type_map_is_read_through_the_object(bundle_path):
    class IndexesForStocks(LocalDataSource):
        INSTRUMENT_TYPE_MAP = {"CS": 1}

    src = IndexesForStocks(bundle_path)
    bars = src._all_day_bars_of(Instrument({"type": "CS", "order_book_id": bw.INDEX}))
    assert bars["close"][0] == bw.bar_close(bw.INDEX, bw.FIRST_DATE)


def test_bar_arrays_are_memoised_per_source_and_instrument(bundle_path):
    src = LocalDataSource(bundle_path)
    counter = src._day_bars[0] = CountingStore(src._day_bars[0])
    stock = fresh_instrument(src, bw.STOCK)
    whole = src._all_day_bars_of(stock)
    filtered = src._filtered_day_bars(stock)
    assert src._all_day_bars_of(stock) is whole and src._filtered_day_bars(stock) is filtered
    src.history_bars(stock, 3, "1d", "close", day(20130117), adjust_orig=day(20130117))
    src.get_bar(stock, day(20130117), "1d")
    assert counter.reads == 1

    twin = fresh_instrument(src, bw.STOCK)
    assert src._all_day_bars_of(twin) is not whole and counter.reads == 2
    other_source = LocalDataSource(bundle_path)
    other_source._day_bars[0] = counter
    other_source._all_day_bars_of(stock)
    assert counter.reads == 3

    compat.clear_all_cached_functions()
    again = src._all_day_bars_of(stock)
    assert again is not whole and counter.reads == 4
    assert src._filtered_day_bars(stock) is not filtered


def test_missing_bars_are_memoised_as_none(bundle_path, capsys):
    src = LocalDataSource(bundle_path)
    no_bars = fresh_instrument(src, bw.STOCK_NO_BARS)
    assert src._filtered_day_bars(no_bars) is None
    assert capsys.readouterr().out == "No data for {}\n".format(bw.STOCK_NO_BARS)
    assert src._all_day_bars_of(no_bars) is None
    assert src.get_bar(no_bars, day(20130108), "1d") is None
    assert np.isnan(src.get_settle_price(no_bars, day(20130108)))
    assert src.history_bars(no_bars, 5, "1d", "close", day(20130108)) is None
    assert capsys.readouterr().out == ""


def test_filtered_bars_drop_zero_volume_rows(source, ins):
    whole = source._all_day_bars_of(ins[bw.STOCK])
    filtered = source._filtered_day_bars(ins[bw.STOCK])
    assert filtered.dtype == whole.dtype
    assert filtered["datetime"].tolist() == stamps([d for d in bw.TRADING_DATES if d != bw.SUSPENDED_DAY])
    assert not np.shares_memory(filtered, whole)
    np.testing.assert_array_equal(filtered, whole[whole["volume"] > 0])


def test_filtered_bars_without_zero_volume_rows_are_the_whole_array(source, ins):
    # no second copy of every row when nothing is dropped
    whole = source._all_day_bars_of(ins[bw.STOCK_B])
    assert (whole["volume"] > 0).all()
    assert source._filtered_day_bars(ins[bw.STOCK_B]) is whole
    assert not whole.flags.writeable


# --- get_bar and get_settle_price --------------------------------------------

@pytest.mark.parametrize("when, expected", [
    (day(20130108, 15), 20130108),
    (datetime.date(2013, 1, 8), 20130108),
    (pd.Timestamp("2013-01-17 09:31"), 20130117),
    (day(20130104), 20130104),
    (day(bw.SUSPENDED_DAY), bw.SUSPENDED_DAY),   # read from the unfiltered array
    (day(20130105), None),                       # a holiday
    (day(20130103), None),                       # before the first row
    (day(20130118), None),                       # after the last row
])
def test_get_bar(source, ins, when, expected):
    bar = source.get_bar(ins[bw.STOCK], when, "1d")
    if expected is None:
        assert bar is None
    else:
        assert bar["datetime"] == expected * 1000000
        assert bar["close"] == bw.bar_close(bw.STOCK, expected)
        assert bar["volume"] == bw.bar_volume(bw.STOCK, expected)


@pytest.mark.parametrize("frequency", ["1m", "tick", "1D", None])
def test_bars_refuse_other_frequencies_first(source, frequency):
    with pytest.raises(NotImplementedError):
        source.get_bar(None, day(20130108), frequency)
    with pytest.raises(NotImplementedError):
        source.history_bars(None, 3, frequency, None, day(20130108))


def test_get_settle_price(source, ins):
    assert source.get_settle_price(ins[bw.FUTURE], datetime.date(2013, 1, 8)) == pytest.approx(
        bw.bar_close(bw.FUTURE, 20130108) + 0.02)
    assert np.isnan(source.get_settle_price(ins[bw.FUTURE], day(20130105)))
    with pytest.raises(ValueError):  # no settlement column in the stock table
        source.get_settle_price(ins[bw.STOCK], day(20130108))


# --- history_bars --------------------------------------------------------------

@pytest.mark.parametrize("fields, expected", [
    (None, True), ([], True), ("close", True), ("datetime", True), ("clo", False),
    (["close", "volume"], True), (["close", "nope"], False), ("c", False),
])
def test_are_fields_valid(fields, expected):
    assert LocalDataSource._are_fields_valid(fields, ("datetime", "close", "volume")) is expected


def reference_window(dates, when, count):
    upto = [d for d in dates if d <= when]
    return upto[max(len(upto) - count, 0):] if count > 0 else []


TRADING_DAYS_WITHOUT_SUSPENSION = [d for d in bw.TRADING_DATES if d != bw.SUSPENDED_DAY]
CALENDAR_DAYS = [20130102 + i for i in range(0, 30) if 20130102 + i <= 20130131]


@pytest.mark.parametrize("order_book_id, skip, dates", [
    (bw.STOCK, True, TRADING_DAYS_WITHOUT_SUSPENSION),
    (bw.STOCK, False, bw.TRADING_DATES),
    (bw.STOCK_B, True, [d for d in bw.TRADING_DATES if d >= bw.STOCK_B_FIRST_DATE]),
    (bw.INDEX, True, bw.TRADING_DATES),
    (bw.FUTURE, True, bw.TRADING_DATES),
])
@pytest.mark.parametrize("count", [0, 1, 3, 9, 50])
def test_history_window_matches_reference(source, ins, order_book_id, skip, dates, count):
    for when in CALENDAR_DAYS:
        window = source.history_bars(ins[order_book_id], count, "1d", "datetime", day(when, 14, 30),
                                     skip_suspended=skip)
        assert window.tolist() == stamps(reference_window(dates, when, count)), when


def test_history_window_edges(source, ins):
    stock = ins[bw.STOCK]
    before = source.history_bars(stock, 5, "1d", None, day(20130103), adjust_type="none")
    assert before is not None and len(before) == 0
    assert len(source.history_bars(stock, 10 ** 30, "1d", "datetime", day(20130131))) == 9
    assert len(source.history_bars(stock, -3, "1d", "datetime", day(20130131))) == 0
    assert len(source.history_bars(stock, np.int64(2), "1d", "datetime", day(20130131))) == 2
    with pytest.raises(TypeError):
        source.history_bars(stock, 2.0, "1d", "datetime", day(20130131))
    with pytest.raises(AttributeError):
        source.history_bars(None, 2, "1d", "datetime", day(20130131))
    for impossible in (types.SimpleNamespace(year=-1, month=1, day=1),
                       types.SimpleNamespace(year=10 ** 20, month=1, day=1)):
        with pytest.raises(OverflowError):
            source.history_bars(stock, 2, "1d", "datetime", impossible)
        with pytest.raises(OverflowError):
            source.get_bar(stock, impossible, "1d")


def test_unadjusted_window_is_a_view_of_the_memo(source, ins):
    whole = source._all_day_bars_of(ins[bw.INDEX])
    window = source.history_bars(ins[bw.INDEX], 3, "1d", None, day(20130110))
    assert np.shares_memory(window, whole) and len(window) == 3


@pytest.mark.parametrize("write", [
    lambda s, i: s.history_bars(i, 3, "1d", "close", day(20130110)).__setitem__(0, 0.0),
    lambda s, i: s.history_bars(i, 3, "1d", None, day(20130110), adjust_type="none").sort(order="close"),
    lambda s, i: s.get_bar(i, day(20130110), "1d").__setitem__("close", 0.0),
    lambda s, i: s._all_day_bars_of(i).__setitem__("volume", 0),
    lambda s, i: s._filtered_day_bars(i).__setitem__("close", 0.0),
])
def test_memoised_bars_cannot_be_written_through_an_answer(source, ins, write):
    index = ins[bw.INDEX]
    before = source._all_day_bars_of(index).copy()
    with pytest.raises(ValueError, match="read-only"):
        write(source, index)
    np.testing.assert_array_equal(source._all_day_bars_of(index), before)
    assert source.get_bar(index, day(20130110), "1d")["close"] == bw.bar_close(bw.INDEX, 20130110)


@pytest.mark.parametrize("fields, adjust_type, write", [
    ("close", "post", lambda a: a.__setitem__(0, 0.0)),
    ("close", "pre", lambda a: a.__setitem__(0, 0.0)),
    ("volume", "pre", lambda a: a.__setitem__(slice(None), 0.0)),
    (None, "pre", lambda a: a.__setitem__("close", 0.0)),
    (["close", "volume"], "post", lambda a: a.sort(order="close")),
    (["datetime", "close"], "pre", lambda a: a.__setitem__(0, (0, 0.0))),
])
def test_adjusted_windows_are_read_only_too(source, ins, fields, adjust_type, write):
    # the window crosses the ex-date, so its answer is an adjusted copy
    stock = ins[bw.STOCK]
    ask = lambda: source.history_bars(stock, 3, "1d", fields, day(20130110), adjust_type=adjust_type,  # noqa: E731
                                      adjust_orig=day(20130117))
    answer = ask()
    assert not np.shares_memory(answer, source._all_day_bars_of(stock))
    assert answer.flags.writeable is False
    before = answer.copy()
    with pytest.raises(ValueError, match="read-only"):
        write(answer)
    np.testing.assert_array_equal(ask(), before)


def test_zero_volume_days_are_kept_for_funds(tmp_path):
    src = LocalDataSource(bundle_extra.write_suspended_etf_bundle(str(tmp_path / "b")))
    etf = next(i for i in src.get_all_instruments() if i.order_book_id == bw.ETF)
    for skip in (True, False):
        window = src.history_bars(etf, 2, "1d", "volume", day(bundle_extra.ETF_SUSPENDED_DAY), skip_suspended=skip,
                                  adjust_type="none")
        assert window.tolist()[-1] == 0


@pytest.mark.parametrize("fields", ["nope", ["close", "nope"], ["datetime", "settlement"]])
def test_invalid_fields_give_none(source, ins, fields):
    assert source.history_bars(ins[bw.STOCK], 3, "1d", fields, day(20130110)) is None


def test_history_defaults(source, ins):
    stock = ins[bw.STOCK]
    # skip_suspended defaults to true; "datetime" needs no adjustment
    assert source.history_bars(stock, 2, "1d", "datetime", day(20130110)).tolist() == stamps([20130108, 20130110])
    # "pre" by default, to the window's own day when no origin is given
    np.testing.assert_allclose(source.history_bars(stock, 3, "1d", "close", day(20130110, 14, 30)),
                               window_closes(WINDOW) * PRE)
    np.testing.assert_allclose(source.history_bars(stock, 3, "1d", "close", day(20130108)),
                               window_closes([20130104, 20130107, 20130108]))
    for include_now in (True, False):
        assert source.history_bars(stock, 2, "1d", "close", day(20130110), include_now=include_now,
                                   adjust_orig=day(20130110)).tolist() == pytest.approx([10.2 * 0.8, 10.4])


def window_closes(dates):
    return np.array([bw.bar_close(bw.STOCK, d) for d in dates])


WINDOW = [20130107, 20130108, 20130110]  # three trading rows up to the ex-date, the suspended day skipped
PRE = np.array([1.2 / 1.5, 1.2 / 1.5, 1.0])
POST = np.array([1.2, 1.2, 1.5])


@pytest.mark.parametrize("fields, adjust_type, orig, field, factors", [
    ("close", "pre", 20130117, "close", PRE),
    ("close", "pre", 20130108, "close", np.array([1.0, 1.0, 1.5 / 1.2])),
    ("close", "post", None, "close", POST),
    ("close", "none", None, "close", np.ones(3)),
    ("volume", "pre", 20130117, "volume", 1 / PRE),
    ("total_turnover", "pre", None, "total_turnover", np.ones(3)),
    (None, "pre", 20130117, "close", PRE),
    (None, "post", None, "volume", 1 / POST),
    (["volume", "close"], "pre", 20130117, "close", PRE),
])
def test_history_adjustment(source, ins, fields, adjust_type, orig, field, factors):
    stock = ins[bw.STOCK]
    whole = source._all_day_bars_of(stock)
    before = whole.copy()
    bars = source.history_bars(stock, 3, "1d", fields, day(20130110), adjust_type=adjust_type,
                               adjust_orig=None if orig is None else day(orig))
    values = bars if isinstance(fields, str) else bars[field]
    raw = np.array([whole[whole["datetime"] == s][field][0] for s in stamps(WINDOW)])
    np.testing.assert_allclose(values, raw * factors)
    if isinstance(fields, list):
        assert bars.dtype.names == tuple(fields)
    np.testing.assert_array_equal(whole, before)  # the memo is never changed


def test_stock_without_factors_is_not_adjusted(source, ins):
    bars = source.history_bars(ins[bw.STOCK_B], 2, "1d", "close", day(20130110), adjust_orig=day(20130110))
    assert bars.tolist() == [bw.bar_close(bw.STOCK_B, d) for d in (20130109, 20130110)]


@pytest.fixture(scope="module")
def empty_factor_source(tmp_path_factory):
    return LocalDataSource(bundle_extra.write_bundle_with_empty_factor_entry(str(tmp_path_factory.mktemp("b"))))


@pytest.mark.parametrize("fields", ["close", "volume", None, ["close", "volume"]])
@pytest.mark.parametrize("adjust_type, orig", [("pre", 20130110), ("pre", None), ("post", None)])
def test_factor_entry_without_rows_is_no_factors(empty_factor_source, fields, adjust_type, orig):
    src = empty_factor_source
    stock_b = next(i for i in src.get_all_instruments() if i.order_book_id == bw.STOCK_B)
    assert len(src.get_ex_cum_factor(bw.STOCK_B)) == 0
    got = src.history_bars(stock_b, 3, "1d", fields, day(20130110), adjust_type=adjust_type,
                           adjust_orig=None if orig is None else day(orig))
    stored = src.history_bars(stock_b, 3, "1d", fields, day(20130110), adjust_type="none")
    assert len(got) == 3
    np.testing.assert_array_equal(got, stored)


@pytest.mark.parametrize("order_book_id, adjusted", [
    (bw.FUTURE, False), (bw.INDEX, False), (bw.ETF, True)])
def test_futures_and_indexes_are_never_adjusted(source, ins, monkeypatch, order_book_id, adjusted):
    factors = source.get_ex_cum_factor(bw.STOCK)
    monkeypatch.setattr(source, "get_ex_cum_factor", lambda _: factors)
    bars = source.history_bars(ins[order_book_id], 1, "1d", "close", day(20130108), adjust_type="post")
    raw = bw.bar_close(order_book_id, 20130108)
    assert bars.tolist() == [pytest.approx(raw * 1.2) if adjusted else raw]


class ReshapedSource(LocalDataSource):
    """Serves the bundle's bar arrays in another memory layout."""

    layout = None

    def _all_day_bars_of(self, instrument):
        return type(self).layout(LocalDataSource._all_day_bars_of(self, instrument))


def retyped(**types):
    def convert(bars):
        return bars.astype([(n, types.get(n, bars.dtype[n])) for n in bars.dtype.names])
    return convert


@pytest.mark.parametrize("layout", [
    retyped(datetime=">u8", volume=">f8"),
    retyped(datetime="<i8", volume="<i4"),
    retyped(datetime="<f8", volume="<u2"),
    retyped(datetime="<i8", volume="<f2"),
    lambda bars: bars.view(np.recarray),
    lambda bars: bars[::-1][::-1],
    lambda bars: np.repeat(bars, 2)[::2],  # a strided view
])
def test_other_array_layouts_give_the_same_answers(bundle_path, source, ins, layout):
    ReshapedSource.layout = staticmethod(layout)
    src = ReshapedSource(bundle_path)
    stock = ins[bw.STOCK]
    filtered = src._filtered_day_bars(stock)
    assert filtered["datetime"].tolist() == source._filtered_day_bars(stock)["datetime"].tolist()
    assert filtered.dtype == src._all_day_bars_of(stock).dtype
    for when in CALENDAR_DAYS:
        for skip in (True, False):
            got = src.history_bars(stock, 4, "1d", "datetime", day(when), skip_suspended=skip)
            want = source.history_bars(stock, 4, "1d", "datetime", day(when), skip_suspended=skip)
            assert [int(v) for v in got] == want.tolist()
        got_bar, want_bar = src.get_bar(stock, day(when), "1d"), source.get_bar(stock, day(when), "1d")
        assert (got_bar is None) == (want_bar is None)
        if want_bar is not None:
            assert int(got_bar["datetime"]) == int(want_bar["datetime"])


def numpy_field_window(bars, field, count, when):
    """bars[start:end][field] as NumPy answers it, frozen as the source freezes answers."""
    end = bars["datetime"].searchsorted(np.uint64(when * 1000000), side="right")
    window = bars[max(end - count, 0):end][field]
    window.setflags(write=False)
    return window


@pytest.mark.parametrize("layout", [
    lambda bars: bars.copy(),                                           # a writable memo
    retyped(close="<f4", volume="<i2"),                                 # packed, unaligned fields
    lambda bars: bars.astype(np.dtype([(n, bars.dtype[n]) for n in bars.dtype.names], align=True)),
    lambda bars: np.repeat(bars, 2)[::2],                               # a strided view
])
def test_one_field_window_is_the_view_numpy_makes(bundle_path, ins, layout):
    stock = ins[bw.STOCK]
    src = LocalDataSource(bundle_path)
    bars = layout(src._all_day_bars_of(stock))
    src._all_day_bars_of = lambda instrument: bars
    for field in ("datetime", "close", "volume"):
        for count, when in ((3, 20130110), (0, 20130110), (1, 20130110), (50, 20130131), (3, 20121201)):
            got = src.history_bars(stock, count, "1d", field, day(when), skip_suspended=False, adjust_type="none")
            want = numpy_field_window(bars, field, count, when)
            assert got.dtype == want.dtype and got.strides == want.strides and got.flags == want.flags
            assert got.base is want.base and got.__array_interface__ == want.__array_interface__
            np.testing.assert_array_equal(got, want)


class Flagged(np.ndarray):
    """An array type whose setflags is seen."""

    calls = []

    def setflags(self, *args, **kwargs):
        Flagged.calls.append((args, kwargs))
        return super().setflags(*args, **kwargs)


def test_an_array_subclass_is_frozen_through_its_setflags(bundle_path, ins):
    src = LocalDataSource(bundle_path)
    stock = ins[bw.STOCK]
    bars = src._all_day_bars_of(stock).copy().view(Flagged)
    src._all_day_bars_of = lambda instrument: bars
    Flagged.calls.clear()
    window = src.history_bars(stock, 3, "1d", None, day(20130110), skip_suspended=False, adjust_type="none")
    assert type(window) is Flagged and not window.flags.writeable and bars.flags.writeable
    assert Flagged.calls == [((), {"write": False})]


def test_members_shadowed_by_the_instance_are_used(bundle_path, ins):
    src = LocalDataSource(bundle_path)
    stock = ins[bw.STOCK]
    whole = src._all_day_bars_of(stock)
    asked = []
    src._filtered_day_bars = lambda instrument: asked.append(("filtered", instrument)) or whole[:2]
    src._all_day_bars_of = lambda instrument: asked.append(("all", instrument)) or whole[:4]
    assert len(src.history_bars(stock, 10, "1d", "close", day(20130131), skip_suspended=True)) == 2
    assert len(src.history_bars(stock, 10, "1d", "close", day(20130131), skip_suspended=False)) == 4
    src.get_bar(stock, day(20130131), "1d")
    assert asked == [("filtered", stock), ("all", stock), ("all", stock)]


def test_a_rebound_day_stamp_conversion_is_used(source, ins, monkeypatch):
    import zenvora.data.local_data_source as lds
    asked = []
    convert = lds.convert_date_to_int
    monkeypatch.setattr(lds, "convert_date_to_int", lambda d: asked.append(d) or convert(day(20130108)))
    window = source.history_bars(ins[bw.STOCK], 1, "1d", "datetime", day(20130131), adjust_type="none")
    assert window.tolist() == stamps([20130108]) and asked == [day(20130131)]
    assert source.get_bar(ins[bw.STOCK], day(20130131), "1d")["datetime"] == stamps([20130108])[0]
    assert asked == [day(20130131)] * 2


# --- reference queries ---------------------------------------------------------

def test_forwarded_tables(source):
    assert source.get_trading_calendar() is source.get_trading_calendar()
    assert [int(d.strftime("%Y%m%d")) for d in source.get_trading_calendar()] == bw.TRADING_DATES
    assert source.get_all_instruments() is source.get_all_instruments()
    assert [i.order_book_id for i in source.get_all_instruments()] == [r["order_book_id"] for r in bw.INSTRUMENTS]
    assert source.get_dividend(bw.STOCK)["ex_dividend_date"].tolist() == [20120613, 20130110]
    assert source.get_dividend(bw.STOCK_NO_BARS) is None
    assert source.get_split(bw.STOCK).tolist() == [(20130110000000, 1.25)]
    assert source.get_split(bw.STOCK_B) is None
    assert source.get_ex_cum_factor(bw.STOCK).tolist() == [(d * 1000000, f) for d, f in bw.EX_CUM_FACTORS]
    assert source.get_ex_cum_factor(bw.STOCK_B) is None


@pytest.mark.parametrize("member, order_book_id, dates, expected", [
    ("is_suspended", bw.STOCK, [20130110, day(bw.SUSPENDED_DAY), bw.SUSPENDED_DAY], [False, True, True]),
    ("is_suspended", bw.STOCK, [], []),
    ("is_suspended", bw.STOCK_NO_BARS, [bw.SUSPENDED_DAY], [False]),
    ("is_st_stock", bw.STOCK_B, [20130107, 20130109], [True, False]),
    ("is_st_stock", bw.STOCK, [20130107], [False]),
])
def test_day_flags(source, member, order_book_id, dates, expected):
    assert getattr(source, member)(order_book_id, dates) == expected


def test_margin_info_uses_the_instrument_rate(source, ins):
    info = source.get_margin_info(Instrument({"margin_rate": 0.08, "underlying_symbol": "CU"}))
    assert list(info.items()) == [("margin_type", MARGIN_TYPE.BY_MONEY), ("long_margin_ratio", 0.08),
                                  ("short_margin_ratio", 0.08)]
    assert source.get_margin_info(ins[bw.FUTURE]) is not source.get_margin_info(ins[bw.FUTURE])
    with pytest.raises(AttributeError):
        source.get_margin_info(ins[bw.STOCK])


def test_commission_info_is_the_tables_own_dict(source, ins):
    info = source.get_commission_info(ins[bw.FUTURE])
    assert info is CN_FUTURE_INFO["IF"]["speculation"] is source.get_commission_info(ins[bw.FUTURE])
    with pytest.raises(KeyError):
        source.get_commission_info(Instrument({"underlying_symbol": "ZZ"}))
    with pytest.raises(AttributeError):
        source.get_commission_info(ins[bw.STOCK])


@pytest.mark.parametrize("fund_type, buy, expected", [
    ("Bond", True, 0.006), ("Bond", False, 0.005), ("Other", True, 0), ("Other", 0, 0)])
def test_mutual_fund_fee(source, fund_type, buy, expected):
    assert source.mutual_fund_fee(Instrument({"fund_type": fund_type}), buy) == expected


def test_mutual_fund_fee_of_unknown_type(source):
    with pytest.raises(KeyError):
        source.mutual_fund_fee(Instrument({"fund_type": "Crypto"}), True)


def test_available_data_range(source, tmp_path):
    expected = (datetime.date(2013, 1, 4), datetime.date(2013, 1, 17))
    assert source.available_data_range("1d") == expected
    assert source.available_data_range("tick") == expected
    with pytest.raises(NotImplementedError):
        source.available_data_range("1m")
    src = LocalDataSource(bundle_extra.write_bundle_without_composite_index(str(tmp_path / "b")))
    with pytest.raises(KeyError):
        src.available_data_range("1d")


@pytest.mark.parametrize("call", [
    lambda s: s.get_trading_minutes_for(bw.STOCK, day(20130108)),
    lambda s: s.current_snapshot(None, "1m", None),
    lambda s: s.get_ticks(bw.STOCK, day(20130108)),
    lambda s: s.get_merge_ticks([bw.STOCK], day(20130108), None),
])
def test_refused_questions(source, call):
    with pytest.raises(NotImplementedError) as err:
        call(source)
    assert err.value.args == ()
