import numpy as np
import pytest

import bundle_writer as bw
from zenvora.data.converter import StockBarConverter
from zenvora.data.daily_bars import DailyBars


@pytest.fixture(scope="module")
def stocks(bundle_path):
    return DailyBars(bundle_path + "/stocks.bcolz", StockBarConverter)


def stamps(dates):
    return [d * 1000000 for d in dates]


def test_all_fields_in_table_order_with_datetime_first(stocks):
    bars = stocks.get_bars(bw.STOCK)
    assert bars.dtype.names == ("datetime", "open", "close", "high", "low", "limit_up", "limit_down",
                                "total_turnover", "volume")
    assert bars.dtype["datetime"] == np.uint64
    assert bars["datetime"].tolist() == stamps(bw.TRADING_DATES)
    assert bars["close"].tolist() == [bw.bar_close(bw.STOCK, d) for d in bw.TRADING_DATES]
    assert bars["volume"].dtype == np.float64
    assert bars["volume"][bw.TRADING_DATES.index(bw.SUSPENDED_DAY)] == 0


def test_rows_are_only_the_instruments_own(stocks):
    bars = stocks.get_bars(bw.STOCK_B)
    assert bars["datetime"].tolist() == stamps([d for d in bw.TRADING_DATES if d >= bw.STOCK_B_FIRST_DATE])


@pytest.mark.parametrize("fields, names, left", [
    (["close", "datetime", "open"], ("datetime", "close", "open"), ["close", "open"]),
    (["datetime", "close", "volume"], ("datetime", "close", "volume"), ["close", "volume"]),
    ([], ("datetime",), []),
])
def test_field_list_orders_the_record_and_loses_its_first_datetime(stocks, fields, names, left):
    bars = stocks.get_bars(bw.STOCK, fields)
    assert bars.dtype.names == names
    assert fields == left
    assert bars["datetime"].tolist() == stamps(bw.TRADING_DATES)


def test_one_field_gives_a_plain_array_and_leaves_the_list(stocks):
    fields = ["close"]
    close = stocks.get_bars(bw.STOCK, fields)
    assert close.dtype.names is None and close.ndim == 1
    assert close.tolist() == [bw.bar_close(bw.STOCK, d) for d in bw.TRADING_DATES]
    assert fields == ["close"]


@pytest.mark.parametrize("fields, error", [
    (["datetime", "datetime", "close"], KeyError),  # the second "datetime" stays and is no column
    (["datetime"], KeyError),                          # looked up as a column
    (["nope", "close"], KeyError),
    (("close", "open"), AttributeError),               # a tuple cannot lose "datetime" in place
])
def test_bad_field_lists_raise(stocks, fields, error):
    with pytest.raises(error):
        stocks.get_bars(bw.STOCK, fields)


def test_unknown_id_prints_and_answers_none(stocks, capsys):
    assert stocks.get_bars(bw.STOCK_NO_BARS) is None
    assert capsys.readouterr().out == "No data for %s\n" % bw.STOCK_NO_BARS
    with pytest.raises(KeyError):
        stocks.get_date_range(bw.STOCK_NO_BARS)
    assert capsys.readouterr().out == ""


def test_date_range_is_first_and_last_stored_date(stocks):
    assert tuple(stocks.get_date_range(bw.STOCK_B)) == (bw.STOCK_B_FIRST_DATE, bw.LAST_DATE)


@pytest.fixture
def small_table(tmp_path):
    def make(columns, line_map):
        return DailyBars(bw.write_table(str(tmp_path / "t.bcolz"), columns, line_map), StockBarConverter)
    return make


def test_single_field_column_table_and_one_row_range(small_table):
    bars = small_table([("date", np.array([20160504, 20160505], dtype=np.uint32)),
                        ("close", np.array([100000, 110000], dtype=np.uint32))],
                       {"A": [1, 2], "E": [2, 2], "M": [1, 1], "BAD": [0, 1, 2]})
    assert bars.get_bars("A").tolist() == [11.0]
    assert tuple(bars.get_date_range("A")) == (20160505, 20160505)
    assert bars.get_bars("E", ["close", "datetime"]).shape == (0,)
    # a range without rows has no first or last date (row end - 1 belongs to another instrument)
    for empty in ("E", "M"):
        with pytest.raises(ValueError, match="no rows for '%s'" % empty):
            bars.get_date_range(empty)
    with pytest.raises(ValueError, match="unpack"):
        bars.get_bars("BAD")


@pytest.mark.parametrize("entry", [[1, 5], [2, 1], [0, 2 ** 70]])
def test_range_the_table_cannot_fill_is_an_error_not_a_shorter_history(small_table, entry):
    bars = small_table([("date", np.array([20160504, 20160505], dtype=np.uint32)),
                        ("close", np.array([100000, 110000], dtype=np.uint32)),
                        ("open", np.array([100000, 110000], dtype=np.uint32))], {"A": entry})
    with pytest.raises(ValueError, match="line_map range"):
        bars.get_bars("A")


def test_converter_errors_propagate(tmp_path):
    class Broken(object):
        def field_type(self, name, dtype):
            return np.float64

        def convert(self, name, values):
            raise ArithmeticError(name)

    path = bw.write_table(str(tmp_path / "t.bcolz"), [("date", np.array([20160505], dtype=np.uint32)),
                                                        ("close", np.array([1], dtype=np.uint32)),
                                                        ("open", np.array([1], dtype=np.uint32))], {"A": [0, 1]})
    with pytest.raises(ArithmeticError, match="close"):
        DailyBars(path, Broken()).get_bars("A")


def test_remove_takes_the_first_match_only():
    names = ["a", "datetime", "b", "datetime"]
    assert DailyBars._remove_(names, "datetime") is None
    assert names == ["a", "b", "datetime"]
    DailyBars._remove_(names, "zzz")
    assert names == ["a", "b", "datetime"]


def test_bad_tables_name_the_file(tmp_path):
    missing = str(tmp_path / "missing.bcolz")
    with pytest.raises(FileNotFoundError, match="missing.bcolz"):
        DailyBars(missing, StockBarConverter)
    plain = bw.write_table(str(tmp_path / "plain.bcolz"), [("date", np.array([20160505], dtype=np.uint32))])
    with pytest.raises(KeyError, match="plain.bcolz.*line_map"):
        DailyBars(plain, StockBarConverter)


@pytest.mark.parametrize("table, converter, ids", [
    ("stocks.bcolz", "StockBarConverter", [bw.STOCK, bw.STOCK_B]),
    ("indexes.bcolz", "IndexBarConverter", [bw.INDEX, bw.INDEX_300]),
    ("futures.bcolz", "FutureDayBarConverter", [bw.FUTURE]),
    ("funds.bcolz", "FundDayBarConverter", [bw.ETF]),
    ("public_funds.bcolz", "PublicFundDayBarConverter", [bw.PUBLIC_FUND]),
])
def test_every_bundle_table_gives_float_prices_and_volume(bundle_path, table, converter, ids):
    from zenvora.data import converter as converters
    store = DailyBars(bundle_path + "/" + table, getattr(converters, converter))
    adjusted = {"open", "close", "high", "low", "limit_up", "limit_down", "acc_net_value", "unit_net_value",
                "volume"}
    for order_book_id in ids:
        bars = store.get_bars(order_book_id)
        assert bars["datetime"][-1] == bw.LAST_DATE * 1000000
        for name in adjusted.intersection(bars.dtype.names):
            assert bars.dtype[name] == np.float64, name
        if "close" in bars.dtype.names:
            assert bars["close"][-1] == bw.bar_close(order_book_id, bw.LAST_DATE)
