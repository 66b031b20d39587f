import bcolz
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
                       {"A": [1, 2], "E": [2, 2], "M": [1, 1]})
    assert bars.get_bars("A").tolist() == [11.0]
    assert tuple(bars.get_date_range("A")) == (20160505, 20160505)
    assert bars.get_bars("E", ["close", "datetime"]).shape == (0,)
    # a range without rows has no first or last date (row end - 1 belongs to another instrument)
    for empty in ("E", "M"):
        with pytest.raises(ValueError, match="no rows for '%s'" % empty):
            bars.get_date_range(empty)


TWO_ROWS = [("date", np.array([20160504, 20160505], dtype=np.uint32)),
            ("close", np.array([100000, 110000], dtype=np.uint32)),
            ("open", np.array([100000, 110000], dtype=np.uint32))]


@pytest.mark.parametrize("line_map, message", [
    ({"A": [1, 5]}, r"\[1, 5\] of 'A' lies outside the table's 2 rows"),
    ({"A": [0, 2 ** 70]}, "of 'A' lies outside"),
    ({"A": [-9, -1]}, r"\[-9, -1\] of 'A' lies outside"),   # a Python slice would answer rows of others
    ({"A": [-1, 2]}, "of 'A' lies outside"),
    ({"A": [2, 1]}, r"\[2, 1\] of 'A' ends before it starts"),
    ({"A": [0, 2], "B": [1, 2]}, "overlaps the range"),
    ({"A": [1, 2], "B": [0, 2]}, "overlaps the range"),
    ({"A": [0, 1, 2]}, r"\[0, 1, 2\] of 'A' is not a pair of integers"),
    ({"A": 1}, "1 of 'A' is not a pair of integers"),
])
def test_line_map_ranges_are_checked_when_the_table_opens(tmp_path, line_map, message):
    path = bw.write_table(str(tmp_path / "t.bcolz"), TWO_ROWS, line_map)
    with pytest.raises(ValueError, match="t.bcolz.*line_map range.*" + message):
        DailyBars(path, StockBarConverter)


def test_overlap_names_both_ids(tmp_path):
    path = bw.write_table(str(tmp_path / "t.bcolz"), TWO_ROWS, {"A": [0, 2], "B": [1, 2]})
    with pytest.raises(ValueError) as info:
        DailyBars(path, StockBarConverter)
    assert "'A'" in str(info.value) and "'B'" in str(info.value)


def test_ranges_that_only_touch_or_hold_no_rows_are_accepted(small_table):
    bars = small_table(TWO_ROWS, {"A": [0, 1], "B": [1, 2], "E": [1, 1], "F": [2, 2], "G": [0, 0]})
    assert bars.get_bars("A", ["close"]).tolist() == [10.0]
    assert bars.get_bars("B", ["close"]).tolist() == [11.0]
    assert bars.get_bars("E").shape == (0,)


@pytest.mark.parametrize("entry", [[1, 5], [2, 1], [-1, 1]])
def test_range_changed_after_opening_is_an_error_not_a_shorter_history(small_table, entry):
    bars = small_table(TWO_ROWS, {"A": [0, 2]})
    bars._index["A"] = entry
    with pytest.raises(ValueError, match="line_map range"):
        bars.get_bars("A")


# Instruments of many lengths around a chunk of 7 rows: empty, inside one
# chunk, ending or starting on a boundary, spanning several chunks.
CHUNKED_LENGTHS = [3, 4, 0, 7, 1, 13, 6, 2, 15, 8, 5, 21, 0, 9]


@pytest.fixture
def chunked(tmp_path):
    rng = np.random.default_rng(3)
    ids = ["S%02d" % i for i in range(len(CHUNKED_LENGTHS))]
    bars_by_id = {}
    for obid, n in zip(ids, CHUNKED_LENGTHS):
        bars_by_id[obid] = [(20130101 + d, int(rng.integers(1, 10 ** 6)), int(rng.integers(1, 10 ** 6)),
                             int(rng.integers(0, 10 ** 9))) for d in range(n)]
    path = bw.write_day_bars(str(tmp_path / "chunked.bcolz"),
                             [("open", np.uint32), ("close", np.uint32), ("volume", np.uint64)], bars_by_id,
                             chunklen=7)
    return path, ids


def expected_bars(table, start, end):
    bars = np.empty(end - start, dtype=[("datetime", np.uint64), ("open", np.float64), ("close", np.float64),
                                        ("volume", np.float64)])
    bars["datetime"] = table.cols["date"][start:end].astype(np.uint64) * 1000000
    for name in ("open", "close"):
        bars[name] = table.cols[name][start:end] / 10000.0
    bars["volume"] = table.cols["volume"][start:end]
    return bars


@pytest.mark.parametrize("order", ["table", "reversed", "shuffled"])
def test_every_instrument_across_chunk_boundaries_equals_a_bcolz_slice(chunked, order):
    path, ids = chunked
    table = bcolz.open(path, "r")
    assert table.cols["close"].chunklen == 7
    store = DailyBars(path, StockBarConverter)
    ids = {"table": ids, "reversed": ids[::-1], "shuffled": [ids[i] for i in np.random.default_rng(1).permutation(len(ids))]}[order]
    for _ in range(2):   # the second pass reads chunks already released
        for obid in ids:
            start, end = table.attrs["line_map"][obid]
            bars = store.get_bars(obid)
            want = expected_bars(table, start, end)
            assert bars.dtype == want.dtype and bars.shape == want.shape, obid
            assert bars.tolist() == want.tolist(), obid
            close = store.get_bars(obid, ["close"])
            assert close.dtype == np.float64 and close.tolist() == want["close"].tolist(), obid


def test_converter_dropping_the_store_state_mid_read(chunked):
    path, ids = chunked
    store = None

    class Dropping(object):
        def field_type(self, name, dtype):
            return np.float64

        def convert(self, name, values):
            store.__dict__.pop("_reader", None)
            store.__dict__.pop("_table", None)
            return np.asarray(values, dtype=np.float64)

    store = DailyBars(path, Dropping())
    table = bcolz.open(path, "r")
    start, end = table.attrs["line_map"][ids[5]]
    bars = store.get_bars(ids[5])
    assert bars["close"].tolist() == table.cols["close"][start:end].astype(float).tolist()


def test_one_raw_column_keeps_its_stored_type(tmp_path):
    class Raw(object):
        def field_type(self, name, dtype):
            return dtype

        def convert(self, name, values):
            return values

    columns = [("date", np.arange(20130101, 20130121, dtype=np.uint32)), ("flag", np.arange(20, dtype=np.int8))]
    path = bw.write_table(str(tmp_path / "t.bcolz"), columns, {"A": [3, 17]}, chunklen=4)
    flag = DailyBars(path, Raw()).get_bars("A", ["flag"])
    assert type(flag) is np.ndarray and flag.dtype == np.int8 and flag.flags.writeable
    assert flag.tolist() == list(range(3, 17))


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
