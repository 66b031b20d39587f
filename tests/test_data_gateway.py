"""The data gateway over a real local data source on a written bundle."""
import datetime as dt
import types

import numpy as np
import pandas as pd
import pytest

import bundle_extra
import bundle_gateway
import bundle_writer as bw
from zenvora.data.data_gateway import DataGateway
from zenvora.data.local_data_source import LocalDataSource
from zenvora.data.mutual_fund_fee import MUTUAL_FUND_FEE
from zenvora.data.trading_dates_mixin import TradingDatesMixin
from zenvora.model.bar import BarObject
from zenvora.model.snapshot import SnapshotObject
from zenvora.utils.compat import clear_all_cached_functions


def day(yyyymmdd, *time):
    return dt.datetime(yyyymmdd // 10000, yyyymmdd // 100 % 100, yyyymmdd % 100, *time)


def close(order_book_id, yyyymmdd):
    return bw.bar_close(order_book_id, yyyymmdd)


def factor_on(yyyymmdd):
    """The ex-cum factor of STOCK in force on a day."""
    return [f for d, f in bw.EX_CUM_FACTORS if d <= yyyymmdd][-1]


class Recording(object):
    """A real data source seen through a recorder: every call is logged, some
    members can be hidden and some answers replaced."""

    def __init__(self, source, hide=(), answers=None):
        self.source = source
        self.calls = []
        self.hide = set(hide)
        self.answers = answers or {}

    def __getattr__(self, name):
        if name in self.__dict__["hide"]:
            raise AttributeError(name)
        target = getattr(self.source, name)
        if not callable(target):
            return target

        def record(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if name in self.answers:
                return self.answers[name]
            return target(*args, **kwargs)
        return record

    def names(self):
        return [name for name, _, _ in self.calls]


@pytest.fixture(scope="module")
def source(bundle_path):
    return LocalDataSource(bundle_path)


@pytest.fixture
def gateway(source):
    return DataGateway(source)


@pytest.fixture
def recorded(source):
    rec = Recording(source)
    gw = DataGateway(rec)
    rec.calls.clear()
    return gw, rec


class TestConstruction:
    def test_risk_free_rate_is_the_sources_own(self, source, gateway):
        assert gateway.__dict__["get_risk_free_rate"] is source.__dict__["get_risk_free_rate"]

    def test_source_without_risk_free_rate_uses_the_fallback(self, source):
        gw = DataGateway(Recording(source, hide={"get_risk_free_rate"}))
        assert "get_risk_free_rate" not in gw.__dict__
        assert gw.get_risk_free_rate.__func__ is DataGateway.get_risk_free_rate

    def test_other_errors_reading_the_rate_propagate(self, source):
        class Broken(Recording):
            @property
            def get_risk_free_rate(self):
                raise RuntimeError("broken")
        with pytest.raises(RuntimeError, match="broken"):
            DataGateway(Broken(source))

    def test_instruments_then_calendar_once_each(self, source):
        rec = Recording(source)
        gw = DataGateway(rec)
        assert rec.names() == ["get_all_instruments", "get_trading_calendar"]
        assert gw.instruments(bw.STOCK).order_book_id == bw.STOCK
        assert gw.get_previous_trading_date(day(bw.LAST_DATE)) == pd.Timestamp(day(bw.TRADING_DATES[-2]))

    @pytest.mark.parametrize("missing", ["get_all_instruments", "get_trading_calendar"])
    def test_missing_essentials_fail(self, source, missing):
        with pytest.raises(AttributeError):
            DataGateway(Recording(source, hide={missing}))

    def test_forwarding(self, source, gateway):
        np.testing.assert_array_equal(gateway.get_ex_cum_factor(bw.STOCK), source.get_ex_cum_factor(bw.STOCK))
        assert gateway._index_of.__self__ is source
        with pytest.raises(AttributeError, match="no_such_member"):
            gateway.no_such_member

    @pytest.mark.parametrize("name", ["get_bar", "history_bars", "instruments", "get_dividend", "is_suspended",
                                      "get_settle_price", "current_snapshot", "get_trading_dates"])
    def test_own_names_are_never_forwarded(self, gateway, name):
        assert getattr(gateway, name).__self__ is gateway

    def test_instance_without_constructor_cannot_forward(self):
        bare = DataGateway.__new__(DataGateway)
        with pytest.raises(AttributeError, match="_data_source"):
            bare.anything
        with pytest.raises(AttributeError):
            bare.history_bars(bw.STOCK, 1, "1d", "close", day(bw.LAST_DATE))


class TestBarsAndHistory:
    def test_get_bar(self, recorded):
        gw, rec = recorded
        bar = gw.get_bar(bw.STOCK, day(bw.LAST_DATE, 15))
        assert isinstance(bar, BarObject)
        assert bar.close == close(bw.STOCK, bw.LAST_DATE)
        assert rec.calls[-1][1][2] == "1d"

    @pytest.mark.parametrize("answer, wrapped", [
        (None, False), ({}, False), (np.zeros(1, [("close", "f8"), ("volume", "u8")])[0], False),
        ({"close": 2.5}, True), (np.ones(1, [("close", "f8"), ("volume", "u8")])[0], True),
        # a row is true when any field is: integers of any order and place, floats, flags
        (np.array([(0.0, 7)], [("close", "f8"), ("volume", "u8")])[0], True),
        (np.array([(2.5, 0)], [("close", "f8"), ("volume", "u8")])[0], True),
        (np.array([(0, 0.0, 1)], [("datetime", ">i8"), ("close", "f8"), ("volume", "i2")])[0], True),
        (np.array([(1, -0.0)], [("datetime", ">i8"), ("close", "f8")])[0], True),
        (np.array([(0, -0.0, 0)], [("datetime", ">i8"), ("close", "f8"), ("volume", "u1")])[0], False),
        (np.array([(0.0, 0, True)], [("close", "f8"), ("volume", "i4"), ("flag", "?")])[0], True)])
    def test_get_bar_wraps_only_a_truthy_answer(self, source, answer, wrapped):
        rec = Recording(source, answers={"get_bar": answer})
        gw = DataGateway(rec)
        when = day(bw.LAST_DATE)
        bar = gw.get_bar(bw.STOCK, when, "1m")
        assert rec.calls[-1] == ("get_bar", (gw.instruments(bw.STOCK), when, "1m"), {})
        if not wrapped:
            assert bar is None
        else:
            assert type(bar) is BarObject and bar.instrument is gw.instruments(bw.STOCK)
            assert bar._data is answer and bar.close == answer["close"]

    def test_get_bar_on_zero_volume_and_missing_days(self, gateway):
        assert gateway.get_bar(bw.STOCK, day(bw.SUSPENDED_DAY)).volume == 0
        assert gateway.get_bar(bw.STOCK, day(20130105)) is None
        assert gateway.get_bar(bw.STOCK_B, day(bw.FIRST_DATE)) is None
        with pytest.raises(NotImplementedError):
            gateway.get_bar(bw.STOCK, day(bw.LAST_DATE), "1m")

    def test_history_bars_is_pre_adjusted_to_dt_by_default(self, gateway):
        end = day(bw.LAST_DATE)
        got = gateway.history_bars(bw.STOCK, 10, "1d", "close", end, skip_suspended=False)
        expected = [close(bw.STOCK, d) * factor_on(d) / factor_on(bw.LAST_DATE) for d in bw.TRADING_DATES]
        np.testing.assert_allclose(got, expected)
        same = gateway.history_bars(bw.STOCK, 10, "1d", "close", end, skip_suspended=False, adjust_orig=end)
        np.testing.assert_array_equal(got, same)

    def test_history_bars_passes_the_options_on(self, recorded):
        gw, rec = recorded
        end, orig = day(bw.LAST_DATE), day(20130108)
        gw.history_bars("Stock A", 3, "1d", ["close", "volume"], end, False, True, "post", orig)
        name, args, kwargs = rec.calls[-1]
        assert args[0] is gw.instruments(bw.STOCK) and args[1:] == (3, "1d", ["close", "volume"], end)
        assert kwargs == {"skip_suspended": False, "include_now": True, "adjust_type": "post", "adjust_orig": orig}
        gw.history_bars(bw.STOCK, 3, "1d", "close", end)
        assert rec.calls[-1][2] == {"skip_suspended": True, "include_now": False, "adjust_type": "pre",
                                    "adjust_orig": end}

    def test_a_local_source_whose_history_bars_is_replaced_gets_the_keywords(self, bundle_path):
        class Options(LocalDataSource):
            def history_bars(self, instrument, bar_count, frequency, fields, dt, **options):
                return options

        end = day(bw.LAST_DATE)
        expected = {"skip_suspended": True, "include_now": False, "adjust_type": "pre", "adjust_orig": end}
        assert DataGateway(Options(bundle_path)).history_bars(bw.STOCK, 3, "1d", "close", end) == expected
        shadowed = LocalDataSource(bundle_path)
        shadowed.history_bars = lambda *args, **options: options
        assert DataGateway(shadowed).history_bars(bw.STOCK, 3, "1d", "close", end) == expected

        class Hooked(LocalDataSource):
            def __getattribute__(self, name):
                if name == "history_bars":
                    return lambda *args, **options: options
                return super().__getattribute__(name)

        class Fallback(LocalDataSource):  # asked only for names the look-up misses
            def __getattr__(self, name):
                return lambda *args, **options: options

        assert DataGateway(Hooked(bundle_path)).history_bars(bw.STOCK, 3, "1d", "close", end) == expected
        assert DataGateway(Fallback(bundle_path)).history_bars(bw.STOCK, 3, "1d", "close", end).shape == (3,)

    def test_history_bars_shapes(self, gateway):
        end = day(bw.LAST_DATE)
        rows = gateway.history_bars(bw.STOCK, 3, "1d", ["volume", "close"], end)
        assert rows.dtype.names == ("volume", "close")
        assert gateway.history_bars(bw.STOCK, 3, "1d", "close", end).shape == (3,)
        # suspended days are skipped for stocks unless asked otherwise
        skipped = gateway.history_bars(bw.STOCK, 10, "1d", "volume", end)
        assert len(skipped) == 9 and 0 not in skipped
        assert gateway.history_bars(bw.STOCK, 3, "1d", "no_such_field", end) is None

    def test_fast_history_keeps_zero_volume_days(self, gateway):
        end = day(bw.LAST_DATE)
        got = gateway.fast_history(bw.STOCK, 10, "1d", ["close", "volume"], end)
        assert len(got) == 10 and got["volume"][bw.TRADING_DATES.index(bw.SUSPENDED_DAY)] == 0
        np.testing.assert_allclose(got["close"][0], close(bw.STOCK, bw.FIRST_DATE) * 1.2 / 1.5)

    def test_history_series(self, gateway):
        end = day(bw.EX_CUM_DAY, 15)
        series = gateway.history(bw.STOCK, 3, "1d", "close", end)
        assert list(series.index) == [day(20130108), day(20130109), day(20130110)]
        expected = [close(bw.STOCK, 20130108) * 1.2 / 1.5, close(bw.STOCK, 20130109) * 1.2 / 1.5,
                    close(bw.STOCK, 20130110)]
        np.testing.assert_allclose(series.values, expected)
        assert series.name is None

    def test_history_of_a_future_is_stored_values(self, gateway):
        series = gateway.history(bw.FUTURE, 2, "1d", "close", day(bw.LAST_DATE))
        assert list(series.values) == [close(bw.FUTURE, d) for d in bw.TRADING_DATES[-2:]]

    def test_history_edges(self, gateway):
        assert len(gateway.history(bw.STOCK_B, 100, "1d", "close", day(bw.LAST_DATE))) == 9
        empty = gateway.history(bw.STOCK, 5, "1d", "close", day(20130101))
        assert isinstance(empty, pd.Series) and len(empty) == 0
        assert gateway.history(bw.STOCK, 5, "1d", "no_such_field", day(bw.LAST_DATE)) is None

    @pytest.mark.parametrize("frequency, error", [("1d", AttributeError), ("1m", NotImplementedError)])
    def test_unknown_id(self, gateway, frequency, error):
        with pytest.raises(error):
            gateway.history_bars("nothing", 1, frequency, "close", day(bw.LAST_DATE))


class TestPreviousCloseAndSettlement:
    @pytest.mark.parametrize("order_book_id, when, expected", [
        (bw.STOCK, bw.EX_CUM_DAY, close(bw.STOCK, 20130109) * 1.2 / 1.5),    # change takes effect that day
        (bw.STOCK, 20130111, close(bw.STOCK, 20130110)),
        (bw.STOCK, 20130110, close(bw.STOCK, bw.SUSPENDED_DAY) * 1.2 / 1.5),  # zero-volume row counts
        (bw.STOCK, 20130105, close(bw.STOCK, 20130104)),                    # a Saturday
        (bw.INDEX, 20130108, close(bw.INDEX, 20130107)),
        (bw.FUTURE, 20130108, close(bw.FUTURE, 20130107)),
        (bw.STOCK_B, bw.STOCK_B_FIRST_DATE, None),                          # first bar on that day
        (bw.STOCK, bw.FIRST_DATE, None),
    ])
    def test_values(self, gateway, order_book_id, when, expected):
        got = gateway.get_prev_close(order_book_id, day(when, 9, 31))
        if expected is None:
            assert np.isnan(got)
        else:
            assert got == pytest.approx(expected)

    def test_stock_whose_factor_entry_has_no_rows(self, tmp_path):
        gw = DataGateway(LocalDataSource(bundle_extra.write_bundle_with_empty_factor_entry(str(tmp_path / "b"))))
        assert gw.get_prev_close(bw.STOCK_B, day(20130111, 9, 31)) == pytest.approx(close(bw.STOCK_B, 20130110))
        closes = [close(bw.STOCK_B, d) for d in bw.TRADING_DATES[-3:]]
        np.testing.assert_allclose(gw.history_bars(bw.STOCK_B, 3, "1d", "close", day(bw.LAST_DATE)), closes)
        np.testing.assert_allclose(gw.history(bw.STOCK_B, 3, "1d", "close", day(bw.LAST_DATE)).values, closes)
        assert gw.current_snapshot(bw.STOCK_B, "1d", day(20130111))._data["prev_close"] == \
            pytest.approx(close(bw.STOCK_B, 20130110))

    def test_memo_drops_the_time_of_day(self, recorded):
        gw, rec = recorded
        first = gw.get_prev_close(bw.STOCK, day(20130111, 9, 31))
        assert gw.get_prev_close(bw.STOCK, day(20130111, 14, 59)) == first
        assert rec.names().count("history_bars") == 1
        gw.get_prev_close(bw.STOCK, day(20130111, 14, 59, 0, 1))  # microseconds stay in the key
        assert rec.names().count("history_bars") == 2
        clear_all_cached_functions()
        gw.get_prev_close(bw.STOCK, day(20130111, 9, 31))
        assert rec.names().count("history_bars") == 3

    def test_memo_is_per_gateway_and_holds_nan(self, source):
        recs = [Recording(source), Recording(source)]
        gws = [DataGateway(r) for r in recs]
        for gw in gws + gws:
            assert np.isnan(gw.get_prev_close(bw.STOCK_B, day(bw.STOCK_B_FIRST_DATE)))
        assert [r.names().count("history_bars") for r in recs] == [1, 1]

    def test_worker_asks_with_prev_date_and_dt_as_origin(self, recorded):
        gw, rec = recorded
        when = day(20130111, 14, 30)
        gw._get_prev_close(bw.STOCK, when)
        name, args, kwargs = rec.calls[-1]
        assert args[1:4] == (1, "1d", "close") and args[4] == pd.Timestamp(day(20130110))
        assert kwargs == {"skip_suspended": False, "include_now": False, "adjust_orig": when}

    def test_prev_close_needs_a_datetime(self, gateway):
        with pytest.raises(TypeError):
            gateway.get_prev_close(bw.STOCK, dt.date(2013, 1, 11))

    def test_prev_settlement(self, recorded):
        gw, rec = recorded
        a = gw.get_prev_settlement(bw.FUTURE, day(20130111, 9))
        b = gw.get_prev_settlement(bw.FUTURE, day(20130111, 10))
        assert a == b == pytest.approx(close(bw.FUTURE, 20130110) + 0.02)
        assert rec.names().count("history_bars") == 2          # the time of day is part of the key
        assert "include_now" not in rec.calls[-1][2] and rec.calls[-1][2]["skip_suspended"] is False

    @pytest.mark.parametrize("order_book_id", [bw.STOCK, bw.INDEX, bw.ETF, bw.PUBLIC_FUND])
    def test_settlement_of_non_futures_is_nan_without_asking(self, recorded, order_book_id):
        gw, rec = recorded
        assert np.isnan(gw.get_prev_settlement(order_book_id, day(20130111)))
        assert np.isnan(gw.get_settle_price(order_book_id, day(20130111)))
        assert rec.calls == []

    def test_settle_price(self, gateway):
        assert gateway.get_settle_price(bw.FUTURE, day(20130111)) == pytest.approx(close(bw.FUTURE, 20130111) + 0.02)
        assert np.isnan(gateway.get_settle_price(bw.FUTURE, day(20130112)))
        with pytest.raises(AttributeError):
            gateway.get_settle_price("nothing", day(20130111))


class TestSnapshot:
    def test_day_snapshot(self, gateway):
        when = day(20130111, 14, 30)
        snap = gateway.current_snapshot(bw.STOCK, "1d", when)
        assert isinstance(snap, SnapshotObject) and snap._dt is None
        assert snap.last == close(bw.STOCK, 20130111)
        assert snap.prev_close == gateway._get_prev_close(bw.STOCK, when) == pytest.approx(close(bw.STOCK, 20130110))
        assert list(snap._data)[-2:] == ["last", "prev_close"]

    def test_fields_the_bar_lacks_are_left_out(self, gateway):
        data = gateway.current_snapshot(bw.INDEX, "1d", day(20130111))._data
        assert "limit_up" not in data and "open_interest" not in data and "open" in data
        future = gateway.current_snapshot(bw.FUTURE, "1d", day(20130111))._data
        assert future["open_interest"] == 5000 + bw.TRADING_DATES.index(20130111)

    def test_no_bar_gives_an_empty_snapshot_without_prev_close(self, recorded):
        gw, rec = recorded
        when = day(20130112, 10)
        snap = gw.current_snapshot(bw.STOCK, "1d", when)
        assert snap._data is None and snap._dt == when
        assert rec.names() == ["get_bar"]

    def test_prev_close_keeps_the_time_of_day_in_its_memo_key(self, recorded):
        gw, rec = recorded
        when = day(20130111, 14, 30)
        gw.get_prev_close(bw.STOCK, when)                 # the entry for midnight
        gw.current_snapshot(bw.STOCK, "1d", when)
        gw.current_snapshot(bw.STOCK, "1d", when)
        assert rec.names().count("history_bars") == 2

    def test_last_and_prev_close_replace_the_bars_own_fields(self, source):
        record = np.array([(20130111000000, 9.0, 1.0, 2.0)], dtype=[
            ("datetime", "u8"), ("close", "f8"), ("last", "f8"), ("prev_close", "f8")])[0]
        gw = DataGateway(Recording(source, answers={"get_bar": record}))
        data = gw.current_snapshot(bw.STOCK, "1d", day(20130111))._data
        assert data["last"] == 9.0
        assert data["prev_close"] == pytest.approx(close(bw.STOCK, 20130110))

    def test_prev_close_nan_on_first_day(self, gateway):
        assert np.isnan(gateway.current_snapshot(bw.STOCK_B, "1d", day(bw.STOCK_B_FIRST_DATE))._data["prev_close"])

    @pytest.mark.parametrize("frequency", ["1m", "tick", "1D"])
    def test_other_frequencies_go_to_the_source(self, gateway, frequency):
        with pytest.raises(NotImplementedError):
            gateway.current_snapshot(bw.STOCK, frequency, day(20130111))


class TestDividendsAndSplits:
    def test_public_fund_table_is_chosen_by_type(self, recorded):
        gw, rec = recorded
        rows = gw.get_dividend(bw.PUBLIC_FUND)
        assert list(rows["book_closure_date"]) == [20130108]
        assert rec.calls[-1][2] == {"public_fund": True}
        assert gw.get_dividend(bw.ETF) is None and rec.calls[-1][2] == {}

    def test_a_symbol_is_asked_by_its_id(self, recorded):
        gw, rec = recorded
        when = dt.date(2013, 1, 9)
        np.testing.assert_array_equal(gw.get_dividend("Stock A"), gw.get_dividend(bw.STOCK))
        assert gw.get_dividend_by_book_date("Stock A", when) == gw.get_dividend_by_book_date(bw.STOCK, when)
        assert gw.get_dividend_by_book_date("Stock A", when)["book_closure_date"] == 20130109
        assert gw.get_dividend("Public Fund")["book_closure_date"].tolist() == [20130108]
        np.testing.assert_array_equal(gw.get_split("Stock A"), gw.get_split(bw.STOCK))
        assert gw.get_split_by_ex_date("Stock A", dt.date(2013, 1, 10)) == 1.25
        asked = [args[0] for name, args, _ in rec.calls if name in ("get_dividend", "get_split")]
        assert set(asked) == {bw.STOCK, bw.PUBLIC_FUND}

    def test_text_naming_no_instrument(self, gateway):
        with pytest.raises(AttributeError):
            gateway.get_dividend("nothing")
        assert gateway.get_split("nothing") is None
        assert gateway.get_split_by_ex_date("nothing", dt.date(2013, 1, 10)) is None

    @pytest.mark.parametrize("when, expected", [
        (dt.date(2012, 1, 1), None),
        (dt.date(2012, 6, 12), 20120612),
        (dt.datetime(2012, 6, 12, 15, 30), 20120612),
        (dt.date(2012, 9, 1), None),
        (pd.Timestamp("2013-01-09"), 20130109),
        (dt.date(2013, 2, 1), None),
    ])
    def test_dividend_by_book_date(self, gateway, when, expected):
        record = gateway.get_dividend_by_book_date(bw.STOCK, when)
        if expected is None:
            assert record is None
        else:
            assert record["book_closure_date"] == expected and len(record.dtype.names) > 1

    def test_dividend_by_book_date_without_rows_ignores_the_date(self, gateway):
        assert gateway.get_dividend_by_book_date(bw.ETF, "not a date") is None

    def test_first_of_two_records_on_one_day(self, tmp_path):
        path = bundle_gateway.write_bundle_with_dividends(str(tmp_path / "b"), {bw.STOCK: [
            (20120101, 20120612, 20120613, 20120613, 1000, 10),
            (20120102, 20120612, 20120614, 20120614, 2000, 10)]})
        gw = DataGateway(LocalDataSource(path))
        assert gw.get_dividend_by_book_date(bw.STOCK, dt.date(2012, 6, 12))["announcement_date"] == 20120101

    @pytest.mark.parametrize("order_book_id, when, expected", [
        (bw.STOCK, day(20130110, 10), 1.25),
        (bw.STOCK, dt.date(2013, 1, 10), 1.25),
        (bw.STOCK, dt.date(2013, 1, 9), None),
        (bw.STOCK, dt.date(2014, 1, 9), None),
        (bw.STOCK_B, "not a date", None),
        (bw.EMPTY_RANGE_ID, "not a date", None),
    ])
    def test_split_by_ex_date(self, gateway, order_book_id, when, expected):
        assert gateway.get_split_by_ex_date(order_book_id, when) == expected

    def test_split_by_ex_date_honours_an_overriding_get_split(self, source):
        class Custom(DataGateway):
            def get_split(self, order_book_id):
                return np.array([(20130111000000, 3.0)], dtype=[("ex_date", "u8"), ("split_factor", "f8")])
        assert Custom(source).get_split_by_ex_date(bw.ETF, dt.date(2013, 1, 11)) == 3.0


class TestYieldCurve:
    @pytest.mark.parametrize("tenor, handed, columns", [
        ("3M", ["3M"], ["3M"]),
        (["3M", "1Y"], ["3M", "1Y"], ["3M", "1Y"]),
        (None, None, None),
    ])
    def test_tenor_normalised(self, source, tenor, handed, columns):
        rec = Recording(source)
        gw = DataGateway(rec)
        d = day(20130107)
        frame = gw.get_yield_curve(d, d, tenor)
        assert rec.calls[-1][1] == (d, d, handed)
        assert isinstance(frame, pd.DataFrame)
        if columns:
            assert list(frame.columns) == columns

    def test_none_passes_through(self, source):
        gw = DataGateway(Recording(source, answers={"get_yield_curve": None}))
        assert gw.get_yield_curve(day(20130107), day(20130107), "3M") is None

    @pytest.mark.parametrize("start, end, expected", [
        (20130108, 20140108, ("Y1", 20130108)),
        (20130104, 20130404, ("M3", 20130104)),
        (20130108, 20130101, ("S0", 20130108)),       # end before start
        (20130107, 20130407, 0),                      # NaN on that day
        (20130109, 20140109, 0),                      # not a curve date
    ])
    def test_fallback_rate(self, source, start, end, expected):
        gw = DataGateway(Recording(source, hide={"get_risk_free_rate"}))
        got = gw.get_risk_free_rate(day(start), day(end))
        if expected == 0:
            assert got == 0 and type(got) is int
        else:
            assert got == pytest.approx(bw.curve_value(*expected))

    @pytest.mark.parametrize("answer", [None, pd.DataFrame({"3M": []})])
    def test_fallback_without_curve(self, source, answer):
        gw = DataGateway(Recording(source, hide={"get_risk_free_rate"}, answers={"get_yield_curve": answer}))
        got = gw.get_risk_free_rate(day(20130104), day(20130404))
        assert got == 0 and type(got) is int

    def test_sources_rate_steps_back(self, gateway):
        assert gateway.get_risk_free_rate(day(20130107), day(20130407)) == pytest.approx(bw.curve_value("M3", 20130104))


class TestDayFlagsAndForwarding:
    @pytest.mark.parametrize("count", [1, 1.0, True])
    def test_one_day_is_one_boolean(self, recorded, count):
        gw, rec = recorded
        assert gw.is_suspended(bw.STOCK, day(bw.SUSPENDED_DAY), count) is True
        assert rec.calls[-1][1] == (bw.STOCK, [day(bw.SUSPENDED_DAY)])

    def test_count_asks_the_calendar(self, gateway):
        got = gateway.is_suspended(bw.STOCK, day(20130110, 15), 3)
        assert got == [False, True, False]
        assert gateway.is_st_stock(bw.STOCK_B, day(20130109), 4) == [False, True, True, False]
        assert gateway.non_subscribable(bw.PUBLIC_FUND, day(20130109), 2) == [True, False]
        assert gateway.non_redeemable(bw.PUBLIC_FUND, day(20130111)) is True
        assert gateway.is_suspended(bw.STOCK, day(20130110), 0) == []

    def test_a_non_trading_day_is_asked_as_is(self, recorded):
        gw, rec = recorded
        assert gw.is_suspended(bw.STOCK, 20130105) is False
        assert rec.calls[-1][1] == (bw.STOCK, [20130105])

    def test_flags_of_a_symbol_are_those_of_its_id(self, recorded):
        gw, rec = recorded
        assert gw.is_suspended("Stock A", day(bw.SUSPENDED_DAY)) is True
        assert rec.calls[-1][1] == (bw.STOCK, [day(bw.SUSPENDED_DAY)])
        assert gw.is_suspended("Stock A", day(20130110), 3) == [False, True, False]
        assert gw.is_st_stock("Stock B", day(20130108)) is True
        assert gw.non_redeemable("Public Fund", day(20130110), 2) == [False, True]
        assert gw.non_subscribable("Public Fund", day(20130108)) is True

    @pytest.mark.parametrize("order_book_id", ["nothing", 20130109])
    def test_flags_hand_unknown_ids_on_as_they_are(self, recorded, order_book_id):
        gw, rec = recorded
        assert gw.is_suspended(order_book_id, day(bw.SUSPENDED_DAY)) is False
        assert rec.calls[-1][1][0] == order_book_id

    def test_trading_minutes(self, source):
        with pytest.raises(NotImplementedError):
            DataGateway(source).get_trading_minutes_for(bw.STOCK, day(20130111))
        assert DataGateway(Recording(source, answers={"get_trading_minutes_for": None})) \
            .get_trading_minutes_for(bw.STOCK, day(20130111)) == []
        empty = []
        gw = DataGateway(Recording(source, answers={"get_trading_minutes_for": empty}))
        assert gw.get_trading_minutes_for(bw.STOCK, day(20130111)) is empty

    def test_merge_ticks_passes_none(self, source):
        rec = Recording(source, answers={"get_merge_ticks": "merged"})
        gw = DataGateway(rec)
        assert gw.get_merge_ticks([bw.STOCK], day(20130111)) == "merged"
        assert rec.calls[-1][1] == ([bw.STOCK], day(20130111), None)

    @pytest.mark.parametrize("order_book_id, expected", [
        (bw.STOCK, "STOCK"), (bw.INDEX, "STOCK"), ("999999.XSHG", "STOCK"), (bw.FUTURE, "FUTURE"), ("RB9999", "FUTURE"),
        # an instrument stands for its id, and a str subclass is read as text
        (types.SimpleNamespace(order_book_id=bw.STOCK), "STOCK"), (type("Id", (str,), {})(bw.FUTURE), "FUTURE"),
    ])
    def test_account_type(self, recorded, order_book_id, expected):
        gw, rec = recorded
        assert gw.get_account_type(order_book_id) == expected
        assert rec.calls == []

    def test_resolving_forwarders(self, gateway):
        margin = gateway.get_margin_info("IF 1301")
        assert margin["long_margin_ratio"] == margin["short_margin_ratio"] == 0.12
        assert gateway.get_commission_info(bw.FUTURE) is gateway.get_commission_info(bw.FUTURE)
        assert gateway.mutual_fund_fee(bw.PUBLIC_FUND, True) == MUTUAL_FUND_FEE["Hybrid"]["Buy"]
        assert gateway.mutual_fund_fee(bw.PUBLIC_FUND, 0) == MUTUAL_FUND_FEE["Hybrid"]["Sell"]
        assert gateway.available_data_range("1d") == (dt.date(2013, 1, 4), dt.date(2013, 1, 17))
        with pytest.raises(NotImplementedError):
            gateway.get_ticks(bw.STOCK, day(20130111))
        with pytest.raises(NotImplementedError):
            gateway.available_data_range("1m")
        with pytest.raises(AttributeError):
            gateway.get_margin_info("nothing")


class TestTradingDates:
    @pytest.fixture
    def calendar(self):
        return TradingDatesMixin(pd.DatetimeIndex(["2016-04-28", "2016-04-29", "2016-05-03", "2016-05-04"]))

    @pytest.mark.parametrize("method, date, n, expected", [
        ("get_previous_trading_date", "2016-05-02", 1, "2016-04-29"),
        ("get_previous_trading_date", dt.datetime(2016, 5, 3, 15), 1, "2016-04-29"),
        ("get_previous_trading_date", pd.Timestamp("2016-05-04"), 3, "2016-04-28"),
        ("get_previous_trading_date", "2016-04-28", 1, "2016-04-27"),   # before the calendar: weekdays
        ("get_previous_trading_date", "2016-04-29", 3, "2016-04-26"),
        ("get_next_trading_date", "2016-05-01", 1, "2016-05-03"),
        ("get_next_trading_date", dt.date(2016, 4, 28), 2, "2016-05-03"),
        ("get_next_trading_date", "2016-05-04", 1, "2016-05-05"),       # after the calendar: weekdays
        ("get_next_trading_date", "2016-05-03", 3, "2016-05-06"),
    ])
    def test_steps(self, calendar, method, date, n, expected):
        got = getattr(calendar, method)(date, n)
        assert got == pd.Timestamp(expected) and got < pd.Timestamp("2100-01-01")

    @pytest.mark.parametrize("days", [
        ["2016-04-28", "2016-04-29", "2016-05-03", "2016-05-04"],
        ["2016-04-28 09:30", "2016-04-29", "2016-05-03 15:00", "2016-05-04"],   # days not at midnight
        ["2016-05-03", "2016-04-28", "2016-05-04", "2016-04-29"],               # out of order
    ])
    def test_dates_and_date_times_step_as_their_text(self, days):
        # Plain dates and naive date-times are looked up without pandas; text is parsed by pandas.
        calendar = TradingDatesMixin(pd.DatetimeIndex(days))
        for offset in range(-4, 12):
            date = dt.date(2016, 4, 26) + dt.timedelta(days=offset)
            for method in ("get_previous_trading_date", "get_next_trading_date"):
                for n in (1, 2, 5):
                    expected = getattr(calendar, method)(date.isoformat(), n)
                    for form in (date, dt.datetime.combine(date, dt.time(23, 59))):
                        got = getattr(calendar, method)(form, n)
                        assert (got, type(got)) == (expected, type(expected)), (method, form, n)

    def test_aware_calendar_and_far_dates_keep_their_answers(self):
        aware = TradingDatesMixin(pd.DatetimeIndex(["2016-04-28", "2016-04-29"]).tz_localize("Asia/Shanghai"))
        with pytest.raises(TypeError):  # pandas refuses to compare naive and aware days
            aware.get_previous_trading_date(dt.date(2016, 4, 29))
        calendar = TradingDatesMixin(pd.DatetimeIndex(["2016-04-28", "2016-04-29"]))
        for far in (dt.date(1, 1, 1), dt.date(9999, 12, 31)):
            for method in ("get_previous_trading_date", "get_next_trading_date"):
                with pytest.raises(pd.errors.OutOfBoundsDatetime):
                    getattr(calendar, method)(far)
        # no step is taken: the days between far dates are the whole calendar
        assert calendar.get_trading_dates(dt.date(1, 1, 1), dt.datetime(9999, 12, 31)) == \
            [dt.date(2016, 4, 28), dt.date(2016, 4, 29)]

    @pytest.mark.parametrize("n", [0, -1])
    def test_bad_steps(self, calendar, n):
        with pytest.raises(ValueError):
            calendar.get_previous_trading_date("2016-05-02", n)

    def test_dates_between_and_until(self, calendar):
        assert calendar.get_trading_dates("2016-04-29", "20160503") == [dt.date(2016, 4, 29), dt.date(2016, 5, 3)]
        assert calendar.get_trading_dates("2016-05-05", "2016-06-01") == []
        assert calendar.get_n_trading_dates_until(dt.datetime(2016, 5, 2, 15), 2) == \
            [pd.Timestamp("2016-04-28"), pd.Timestamp("2016-04-29")]
        assert len(calendar.get_n_trading_dates_until("2016-05-04", 10)) == 4
