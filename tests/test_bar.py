"""BarObject: the record read through properties, and the values derived from
it, the instrument and the data gateway."""
import datetime as dt
import math
import types

import numpy as np
import pytest

from zenvora.const import BAR_STATUS, EXECUTION_PHASE, RUN_TYPE
from zenvora.environment import Environment
from zenvora.model.bar import NAMES, NANDict, BarObject
from zenvora.model.instrument import Instrument
from zenvora.phase_context import PhaseContext

D = dt.datetime
DAY = 20200102000000
TRADING_DT = D(2020, 1, 2, 9, 31)
CALENDAR_DT = D(2020, 1, 2, 9, 31)
PREV_TRADING_DATE = D(2019, 12, 31)

READERS = ["open", "close", "low", "high", "volume", "total_turnover", "discount_rate", "acc_net_value",
           "unit_net_value", "settlement", "open_interest"]


class Gateway:
    """Data gateway double: canned answers, every call recorded."""

    def __init__(self, closes=(), volumes=(), prev_close=9.5, prev_settlement=3000.0, index_bar=None):
        self.calls = []
        self.closes, self.volumes = list(closes), list(volumes)
        self.prev_close, self.prev_settlement = prev_close, prev_settlement
        self.index_bar = index_bar
        self.suspended = False
        self.fail = None

    def _record(self, *call):
        self.calls.append(call)
        if self.fail is not None:
            raise self.fail

    def get_prev_close(self, order_book_id, dt):
        self._record("get_prev_close", order_book_id, dt)
        return self.prev_close

    def get_prev_settlement(self, order_book_id, dt):
        self._record("get_prev_settlement", order_book_id, dt)
        return self.prev_settlement

    def get_bar(self, order_book_id, dt, frequency="1d"):
        self._record("get_bar", order_book_id, dt, frequency)
        return self.index_bar

    def is_suspended(self, order_book_id, dt, count=1):
        self._record("is_suspended", order_book_id, dt)
        return self.suspended

    def get_previous_trading_date(self, date):
        self._record("get_previous_trading_date", date)
        return PREV_TRADING_DATE

    def fast_history(self, order_book_id, bar_count, frequency, field, dt):
        self._record("fast_history", order_book_id, bar_count, frequency, field, dt)
        if isinstance(field, str):
            return np.array(self.closes[-bar_count:], dtype=float)
        bars = np.empty(len(self.closes[-bar_count:]), dtype=[("close", "f8"), ("volume", "f8")])
        bars["close"] = self.closes[-bar_count:]
        bars["volume"] = self.volumes[-bar_count:]
        return bars

    def called(self, name):
        return [c[1:] for c in self.calls if c[0] == name]


def make_env(gateway, run_type=RUN_TYPE.BACKTEST, frequency="1d"):
    config = types.SimpleNamespace(base=types.SimpleNamespace(run_type=run_type, frequency=frequency),
                                   extra=types.SimpleNamespace())
    env = Environment(config)
    env.set_data_gateway(gateway)
    env.trading_dt = TRADING_DT
    env.calendar_dt = CALENDAR_DT
    return env


@pytest.fixture
def gateway():
    gw = Gateway()
    make_env(gw)
    yield gw
    Environment.del_instance()


def instrument(order_book_id="000001.XSHE", type="CS", underlying_symbol=None, symbol="平安银行"):
    record = {"order_book_id": order_book_id, "symbol": symbol, "type": type}
    if underlying_symbol is not None:
        record["underlying_symbol"] = underlying_symbol
    return Instrument(record)


STOCK = instrument()


def row(**fields):
    """One structured-array row with the given fields, "datetime" first."""
    fields.setdefault("datetime", DAY)
    names = ["datetime"] + [n for n in fields if n != "datetime"]
    array = np.zeros(1, dtype=[(n, "u8" if n == "datetime" else "f8") for n in names])
    for name in names:
        array[name] = fields[name]
    return array[0]


def mapping(**fields):
    fields.setdefault("datetime", DAY)
    return fields


RECORD_FORMS = pytest.mark.parametrize("form, absent", [(mapping, KeyError), (row, ValueError)],
                                       ids=["mapping", "row"])


# ---------------------------------------------------------------------------
# Module vocabulary and construction

def test_names_and_nan_record():
    assert NAMES == ["open", "close", "low", "high", "settlement", "limit_up", "limit_down", "volume",
                     "total_turnover", "discount_rate", "acc_net_value", "unit_net_value", "open_interest",
                     "basis_spread", "prev_settlement", "datetime"]
    assert list(NANDict) == NAMES and "prev_close" not in NANDict
    assert all(isinstance(v, float) and math.isnan(v) for v in NANDict.values())


def test_bar_over_none_shares_the_nan_record():
    bar = BarObject(STOCK, None)
    assert bar["_data"] is NANDict
    assert all(math.isnan(getattr(bar, name)) for name in READERS + ["last"])
    assert bar.isnan is True and bar.is_trading is False


def test_empty_mapping_is_kept_and_lacks_every_field():
    record = {}
    bar = BarObject(STOCK, record)
    assert bar["_data"] is record
    for read in (lambda: bar.close, lambda: bar.isnan, lambda: bar._bar_status, lambda: bar.is_trading):
        with pytest.raises(KeyError):
            read()


class SettingBar(BarObject):
    """Records the names the constructor assigns through attribute assignment."""

    def __setattr__(self, name, value):
        vars(self).setdefault("_seen", []).append(name)
        object.__setattr__(self, name, value)


@pytest.mark.parametrize("cls", [BarObject, SettingBar])
def test_fields_after_construction(cls):
    t = D(2020, 1, 2)
    bar = cls(instrument=STOCK, data={"close": 1.0}, dt=t)
    if cls is SettingBar:  # a subclass sees every assignment, in order
        assert vars(bar).pop("_seen") == list(vars(bar))
    assert vars(bar) == {"_dt": t, "_data": {"close": 1.0}, "_prev_close": None, "_prev_settlement": None,
                         "_basis_spread": None, "_limit_up": None, "_limit_down": None,
                         "_BarObject__internal_limit_up": None, "_BarObject__internal_limit_down": None,
                         "_instrument": STOCK}
    assert list(vars(bar)) == ["_dt", "_data", "_prev_close", "_prev_settlement", "_basis_spread", "_limit_up",
                               "_limit_down", "_BarObject__internal_limit_up", "_BarObject__internal_limit_down",
                               "_instrument"]
    assert bar.instrument is STOCK and bar.order_book_id == "000001.XSHE" and bar.symbol == "平安银行"


@pytest.mark.parametrize("args, kwargs", [((STOCK,), {}), ((STOCK, {}, None, 1), {}), ((STOCK, {}), {"when": 1})])
def test_constructor_arguments(args, kwargs):
    with pytest.raises(TypeError):
        BarObject(*args, **kwargs)


def test_construction_calls_a_replaced_init_of_the_class(monkeypatch):
    made = []
    monkeypatch.setattr(BarObject, "__init__", lambda self, *args: made.append(args))
    assert vars(BarObject(STOCK, None)) == {} and made == [(STOCK, None)]
    monkeypatch.undo()
    assert BarObject(STOCK, None)["_data"] is NANDict and len(made) == 1


def test_a_bar_made_by_position_equals_one_made_by_keyword():
    t = D(2020, 1, 2)
    by_position, by_keyword = BarObject(STOCK, None, t), BarObject(instrument=STOCK, data=None, dt=t)
    assert list(vars(by_position).items()) == list(vars(by_keyword).items())
    assert by_position["_data"] is NANDict and type(by_position) is BarObject


def test_properties_are_read_only():
    bar = BarObject(STOCK, mapping(close=1.0))
    with pytest.raises(AttributeError):
        bar.close = 2.0


# ---------------------------------------------------------------------------
# Record readers, time and NaN test

@RECORD_FORMS
@pytest.mark.parametrize("name", READERS)
def test_reader_returns_the_field_or_the_records_error(form, absent, name):
    assert getattr(BarObject(STOCK, form(**{name: 7.25})), name) == 7.25
    with pytest.raises(absent):
        getattr(BarObject(STOCK, form(other=1.0)), name)


def test_readers_follow_the_record():
    record = mapping(close=1.0)
    bar = BarObject(STOCK, record)
    record["close"] = 2.0
    assert bar.close == 2.0 and bar.last == 2.0


# Field layouts of a row, each field (named "close") read as NumPy reads it:
# native numbers straight from the buffer, any other kind through NumPy.
ROW_LAYOUTS = [
    np.dtype([("datetime", "<u8"), ("close", "<f8")]),
    np.dtype([("datetime", "<u8"), ("close", ">f8")]),
    np.dtype([("flag", "u1"), ("close", "<f8"), ("datetime", "<u8")], align=True),
    np.dtype([("datetime", "<u8"), ("close", "<f4")]),
    np.dtype([("datetime", "<u8"), ("close", "<f2")]),
    np.dtype([("datetime", "<u8"), ("close", "<i4")]),
    np.dtype([("datetime", "<u8"), ("close", "<u8")]),
    np.dtype([("datetime", "<u8"), ("close", "i1")]),
    np.dtype([("datetime", "<u8"), ("close", "?")]),
    np.dtype([("datetime", "<u8"), ("close", "<f8", (2,))]),
    np.dtype([("datetime", "<u8"), ("close", "<M8[s]")]),
    np.dtype([("datetime", "<u8"), ("close", "<c16")]),
    np.dtype([("datetime", "<u8"), ("close", "<f16")]),
    np.dtype([("datetime", "<u8"), (("the close", "close"), "<f8")]),
    np.dtype({"names": ["datetime", "close"], "formats": ["<u8", "<f8"], "offsets": [8, 0], "itemsize": 24}),
]


@pytest.mark.parametrize("layout", ROW_LAYOUTS, ids=str)
def test_row_fields_read_as_numpy_reads_them(layout):
    rows = np.zeros(4, dtype=layout)
    rows["close"] = np.array([7, 1, 0, 3]).reshape((4,) + (1,) * (rows["close"].ndim - 1))
    for record in (rows[1], rows[::2][1], rows[3].copy()):
        expected, got = record["close"], BarObject(STOCK, record).close
        assert type(got) is type(expected) and got.dtype == expected.dtype
        assert np.array_equal(got, expected)


@pytest.mark.parametrize("value", [1.5, -0.0, float("nan"), float("inf"), 2.0 ** 60])
def test_row_float_fields_keep_their_value(value):
    record = row(close=value, volume=value)
    for name in ("close", "volume", "last"):
        got = getattr(BarObject(STOCK, record), name)
        assert type(got) is np.float64
        assert got.tobytes() == np.float64(value).tobytes()


def test_row_reads_follow_the_array_and_refuse_absent_fields_as_numpy_does():
    rows = np.zeros(2, dtype=[("datetime", "<u8"), ("close", "<f8")])
    bar = BarObject(STOCK, rows[1])
    rows["close"][1] = 4.5
    assert bar.close == 4.5
    with pytest.raises(ValueError) as ours:
        bar.open
    with pytest.raises(ValueError) as numpy_own:
        rows[1]["open"]
    assert str(ours.value) == str(numpy_own.value)


def test_records_of_other_types_are_read_through_their_own_indexing():
    class Record(np.void):
        def __getitem__(self, key):
            return "own " + key

    rows = np.zeros(2, dtype=[("datetime", "<u8"), ("close", "<f8")])
    assert BarObject(STOCK, rows.view(np.dtype((Record, rows.dtype)))[1]).close == "own close"
    record = np.rec.array(rows)[1]
    assert type(BarObject(STOCK, record).close) is type(record["close"])


def test_reinitialising_a_bar_keeps_its_other_attributes():
    bar = BarObject(STOCK, mapping(close=1.0))
    bar.note = "kept"
    bar.__init__(STOCK, mapping(close=2.0))
    assert bar.note == "kept" and bar.close == 2.0
    assert list(vars(bar))[-1] == "note" and list(vars(bar))[0] == "_dt"


@RECORD_FORMS
def test_datetime(form, absent):
    assert BarObject(STOCK, form(datetime=20200102150000)).datetime == D(2020, 1, 2, 15, 0)
    t = D(2021, 6, 1, 9, 30)
    assert BarObject(STOCK, form(datetime=20200102150000), t).datetime is t
    with pytest.raises(absent):
        BarObject(STOCK, {"close": 1.0} if form is mapping else np.zeros(1, [("close", "f8")])[0]).datetime


def test_datetime_of_a_nan_bar_without_time_fails_in_the_conversion():
    bar = BarObject(STOCK, None)
    with pytest.raises(ValueError):
        bar.datetime
    with pytest.raises(ValueError):
        repr(bar)


@pytest.mark.parametrize("close, expected", [
    (10.0, False), (float("nan"), True), (np.float32("nan"), True), (np.float64(3), False), (3, False),
])
def test_isnan(close, expected):
    assert BarObject(STOCK, mapping(close=close, open=1.0)).isnan is expected


# ---------------------------------------------------------------------------
# Text form and item access

def test_repr_of_a_mapping_lists_its_entries_in_order_without_datetime():
    bar = BarObject(instrument(order_book_id="000300.XSHG", symbol="S"),
                    {"datetime": DAY, "open": 10.0, "close": 10.5, "prev_close": 9.0})
    assert repr(bar) == ("Bar(symbol: 'S', order_book_id: '000300.XSHG', datetime: datetime.datetime(2020, 1, 2, 0, 0), "
                         "open: 10.0, close: 10.5, prev_close: 9.0)")
    assert str(bar) == repr(bar)


def test_repr_of_a_row_lists_its_fields_in_storage_order():
    bar = BarObject(instrument(order_book_id="000300.XSHG", symbol="S"), row(close=10.5, volume=100.0))
    assert repr(bar) == ("Bar(symbol: 'S', order_book_id: '000300.XSHG', datetime: datetime.datetime(2020, 1, 2, 0, 0), "
                         "close: 10.5, volume: 100.0)")


@pytest.mark.parametrize("record", [None, {"datetime": DAY, "open": 1.0, "close": float("nan")}])
def test_repr_of_a_nan_bar(record):
    bar = BarObject(instrument(order_book_id="000300.XSHG", symbol="S"), record, D(2020, 1, 2))
    assert repr(bar) == ("Bar(symbol: 'S', order_book_id: '000300.XSHG', datetime: datetime.datetime(2020, 1, 2, 0, 0), "
                         "error: 'DATA UNAVAILABLE' NaN BAR)")


def test_item_access_reads_the_bars_own_fields():
    record = mapping(close=1.0)
    bar = BarObject(STOCK, record)
    assert bar["_data"] is record and bar["_limit_up"] is None and bar["_instrument"] is STOCK
    with pytest.raises(KeyError):
        bar["close"]
    bar.note = "x"
    assert bar["note"] == "x"
    with pytest.raises(TypeError):
        bar[[]]


def test_instrument_without_names_raises_attribute_error():
    bar = BarObject(types.SimpleNamespace(), mapping(close=1.0))
    for read in (lambda: bar.order_book_id, lambda: bar.symbol, lambda: repr(bar)):
        with pytest.raises(AttributeError):
            read()


# ---------------------------------------------------------------------------
# Price limits and bar status

NAN = float("nan")


@RECORD_FORMS
@pytest.mark.parametrize("name", ["limit_up", "limit_down"])
@pytest.mark.parametrize("stored, expected", [
    (0, NAN), (0.0, NAN), (np.float64(0), NAN), (np.int64(0), NAN), (10.5, 10.5), (NAN, NAN), (None, NAN),
])
def test_limits(form, absent, name, stored, expected):
    fields = {} if stored is None else {name: stored}
    value = getattr(BarObject(STOCK, form(close=1.0, **fields)), name)
    assert (math.isnan(value) and math.isnan(expected)) or value == expected


def test_limit_comparison_errors_other_than_absence_pass():
    class Odd:
        def __eq__(self, other):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        BarObject(STOCK, mapping(limit_up=Odd())).limit_up


@pytest.mark.parametrize("fields, status", [
    ({"close": NAN, "limit_up": 11.0, "limit_down": 9.0}, BAR_STATUS.ERROR),
    ({"close": 10.0, "limit_up": 0, "limit_down": 9.0}, BAR_STATUS.ERROR),
    ({"close": 10.0, "limit_down": 9.0}, BAR_STATUS.ERROR),
    ({"close": 11.0, "limit_up": 11.0, "limit_down": 9.0}, BAR_STATUS.LIMIT_UP),
    ({"close": 11.5, "limit_up": 11.0, "limit_down": 9.0}, BAR_STATUS.LIMIT_UP),
    ({"close": 9.0, "limit_up": 11.0, "limit_down": 9.0}, BAR_STATUS.LIMIT_DOWN),
    ({"close": 10.0, "limit_up": 11.0, "limit_down": 9.0}, BAR_STATUS.NORMAL),
    ({"close": 8.0, "limit_up": 11.0, "limit_down": 0}, BAR_STATUS.NORMAL),
    ({"close": 10.0, "limit_up": 10.0, "limit_down": 10.0}, BAR_STATUS.LIMIT_UP),
])
@pytest.mark.parametrize("form", [mapping, row], ids=["mapping", "row"])
def test_bar_status(form, fields, status):
    assert BarObject(STOCK, form(**fields))._bar_status is status


def test_bar_status_of_a_nan_bar():
    assert BarObject(STOCK, None)._bar_status is BAR_STATUS.ERROR


# ---------------------------------------------------------------------------
# Previous close and settlement

PREVIOUS = pytest.mark.parametrize("name, method, answer", [
    ("prev_close", "get_prev_close", 9.5), ("prev_settlement", "get_prev_settlement", 3000.0),
])


@PREVIOUS
def test_previous_from_the_record_asks_nothing(gateway, name, method, answer):
    bar = BarObject(STOCK, mapping(**{name: 1.25}))
    assert getattr(bar, name) == 1.25
    assert gateway.calls == [] and bar["_" + name] is None


@PREVIOUS
@RECORD_FORMS
def test_previous_is_asked_once_and_kept(gateway, form, absent, name, method, answer):
    bar = BarObject(STOCK, form(close=1.0))
    assert getattr(bar, name) == answer
    Environment.get_instance().trading_dt = D(2020, 1, 3, 9, 31)
    gateway.prev_close = gateway.prev_settlement = -1.0
    assert getattr(bar, name) == answer
    assert gateway.called(method) == [("000001.XSHE", TRADING_DT)]


@PREVIOUS
def test_failed_previous_leaves_the_memo_empty(gateway, name, method, answer):
    bar = BarObject(STOCK, mapping(close=1.0))
    gateway.fail = LookupError("source down")
    with pytest.raises(LookupError):
        getattr(bar, name)
    assert bar["_" + name] is None
    gateway.fail = None
    assert getattr(bar, name) == answer and len(gateway.called(method)) == 2


def test_nan_bar_previous_values(gateway):
    bar = BarObject(STOCK, None, D(2020, 1, 2))
    assert math.isnan(bar.prev_settlement) and math.isnan(bar.basis_spread)
    assert bar.prev_close == 9.5
    assert bar.suspended is True and bar.is_trading is False and bar._bar_status is BAR_STATUS.ERROR
    assert [c[0] for c in gateway.calls] == ["get_prev_close"]


def test_previous_without_environment():
    Environment.del_instance()
    with pytest.raises(RuntimeError, match="Environment has not been created"):
        BarObject(STOCK, mapping(close=1.0)).prev_close


# ---------------------------------------------------------------------------
# Basis spread

IF_FUTURE = instrument("IF2001", "Future", "IF", "IF2001")


@pytest.fixture
def paper():
    index_bar = BarObject(instrument("000300.XSHG", "INDX"), mapping(close=4000.0))
    gw = Gateway(index_bar=index_bar)
    make_env(gw, run_type=RUN_TYPE.PAPER_TRADING)
    yield gw
    Environment.del_instance()


def test_basis_spread_from_the_record_whatever_the_type(gateway):
    assert BarObject(STOCK, mapping(basis_spread=2.5)).basis_spread == 2.5
    assert gateway.calls == []


@RECORD_FORMS
@pytest.mark.parametrize("inst, run_type", [(STOCK, RUN_TYPE.PAPER_TRADING), (IF_FUTURE, RUN_TYPE.BACKTEST)])
def test_basis_spread_absent_raises_the_records_error(form, absent, inst, run_type):
    make_env(Gateway(), run_type=run_type)
    try:
        with pytest.raises(absent):
            BarObject(inst, form(close=1.0)).basis_spread
    finally:
        Environment.del_instance()


def test_basis_spread_of_an_index_future_in_paper_trading(paper):
    bar = BarObject(IF_FUTURE, mapping(close=4010.5))
    assert bar.basis_spread == 10.5
    assert bar.basis_spread == 10.5
    assert paper.called("get_bar") == [("000300.XSHG", None, "1m")]


def test_basis_spread_of_another_future_is_nan_and_kept(paper):
    bar = BarObject(instrument("RB2001", "Future", "RB"), mapping(close=1.0))
    assert math.isnan(bar.basis_spread) and math.isnan(bar["_basis_spread"])
    assert paper.calls == []


def test_basis_spread_without_index_bar_fails_and_keeps_nothing(paper):
    paper.index_bar = None
    bar = BarObject(IF_FUTURE, mapping(close=1.0))
    with pytest.raises(AttributeError):
        bar.basis_spread
    assert bar["_basis_spread"] is None


def test_index_map():
    assert BarObject.INDEX_MAP == {"IF": "000300.XSHG", "IH": "000016.XSHG", "IC": "000905.XSHG"}
    assert list(BarObject.INDEX_MAP) == ["IF", "IH", "IC"]


# ---------------------------------------------------------------------------
# Suspension and trading flag

@RECORD_FORMS
@pytest.mark.parametrize("stamp", [20200102000000, 20200102150000])
@pytest.mark.parametrize("answer", [True, False])
def test_suspended_asks_with_the_bars_day(gateway, form, absent, stamp, answer):
    gateway.suspended = answer
    assert BarObject(STOCK, form(datetime=stamp, close=1.0)).suspended is answer
    assert gateway.called("is_suspended") == [("000001.XSHE", 20200102)]
    assert type(gateway.called("is_suspended")[0][1]) is int


def test_suspended_without_datetime_raises(gateway):
    with pytest.raises(KeyError):
        BarObject(STOCK, {"close": 1.0}).suspended


@pytest.mark.parametrize("volume, trading", [(100.0, True), (0.0, False), (NAN, False), (-1, False)])
def test_is_trading(volume, trading):
    assert bool(BarObject(STOCK, mapping(volume=volume)).is_trading) is trading


# ---------------------------------------------------------------------------
# Moving average and volume-weighted price

@pytest.mark.parametrize("given, asked", [("day", "1d"), ("minute", "1m"), ("1d", "1d"), ("tick", "tick")])
def test_frequency_aliases(gateway, given, asked):
    gateway.closes = [1.0, 2.0, 3.0]
    with PhaseContext(EXECUTION_PHASE.ON_BAR):
        assert BarObject(STOCK, mapping(close=1.0)).mavg(3, given) == 2.0
    assert gateway.called("fast_history") == [("000001.XSHE", 3, asked, "close", CALENDAR_DT)]


@pytest.mark.parametrize("run_frequency, phase, frequency, end", [
    ("1m", EXECUTION_PHASE.ON_BAR, "1d", PREV_TRADING_DATE),
    ("1m", None, "1d", PREV_TRADING_DATE),          # the phase is not asked
    ("1m", EXECUTION_PHASE.ON_BAR, "1m", CALENDAR_DT),
    ("1m", EXECUTION_PHASE.BEFORE_TRADING, "1m", PREV_TRADING_DATE),
    ("1d", EXECUTION_PHASE.ON_BAR, "1d", CALENDAR_DT),
    ("1d", EXECUTION_PHASE.BEFORE_TRADING, "1d", PREV_TRADING_DATE),
])
@pytest.mark.parametrize("method", ["mavg", "vwap"])
def test_window_end(run_frequency, phase, frequency, end, method):
    gw = Gateway(closes=[10.0], volumes=[1.0])
    make_env(gw, frequency=run_frequency)
    try:
        bar = BarObject(STOCK, mapping(close=1.0))
        if phase is None:
            getattr(bar, method)(5, frequency)
        else:
            with PhaseContext(phase):
                getattr(bar, method)(5, frequency)
    finally:
        Environment.del_instance()
    assert gw.called("fast_history")[0][-1] == end
    if end is PREV_TRADING_DATE:
        assert gw.called("get_previous_trading_date") == [(CALENDAR_DT.date(),)]


def test_window_needs_a_phase_in_a_daily_run(gateway):
    with pytest.raises(RuntimeError, match="stack is empty"):
        BarObject(STOCK, mapping(close=1.0)).mavg(3)


@pytest.mark.parametrize("closes, volumes, expected", [
    ([10.0, 12.0], [100.0, 300.0], 11.5),
    ([10.0, 12.0], [0.0, 0.0], 0),
    ([], [], 0),
    ([10.0, 12.0], [100.0, NAN], NAN),
])
def test_vwap(gateway, closes, volumes, expected):
    gateway.closes, gateway.volumes = closes, volumes
    with PhaseContext(EXECUTION_PHASE.ON_BAR):
        value = BarObject(STOCK, mapping(close=1.0)).vwap(5)
    assert gateway.called("fast_history")[0][3] == ["close", "volume"]
    if expected == 0:
        assert value == 0 and type(value) is int
    elif math.isnan(expected):
        assert math.isnan(value)
    else:
        assert value == pytest.approx(expected)


def test_mavg_of_an_empty_window_is_nan(gateway):
    with PhaseContext(EXECUTION_PHASE.ON_BAR), pytest.warns(RuntimeWarning):
        assert math.isnan(BarObject(STOCK, mapping(close=1.0)).mavg(3))


@pytest.mark.parametrize("method", ["mavg", "vwap"])
@pytest.mark.parametrize("args, kwargs", [((), {}), ((3, "1d", 1), {}), ((3,), {"freq": "1d"})])
def test_history_arguments(gateway, method, args, kwargs):
    with pytest.raises(TypeError):
        getattr(BarObject(STOCK, mapping(close=1.0)), method)(*args, **kwargs)
    assert gateway.calls == []


def test_history_errors_pass_through(gateway):
    gateway.fail = NotImplementedError()
    with PhaseContext(EXECUTION_PHASE.ON_BAR), pytest.raises(NotImplementedError):
        BarObject(STOCK, mapping(close=1.0)).mavg(3, "1m")


class Record(dict):
    """A mapping record whose items() answers what it is told to."""

    def __init__(self, pairs, **fields):
        super().__init__(fields)
        self.pairs = pairs

    def items(self):
        return self.pairs


@pytest.mark.parametrize("pairs, outcome", [
    ([["datetime", DAY], ["open", 1.0]], "open: 1.0)"),
    ([5], TypeError),
    ([("open",)], ValueError),
    ([("open", 1.0, 2.0)], ValueError),
])
def test_repr_unpacks_each_entry_of_a_mapping_subclass(pairs, outcome):
    bar = BarObject(STOCK, Record(pairs, close=1.0), D(2020, 1, 2))
    if isinstance(outcome, str):
        assert repr(bar).endswith("datetime: datetime.datetime(2020, 1, 2, 0, 0), " + outcome)
    else:
        with pytest.raises(outcome):
            repr(bar)
