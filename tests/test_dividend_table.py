import numpy as np
import pytest

import bundle_writer as bw
from zenvora.data.dividend_table import DividendTable

FIELDS = ("announcement_date", "book_closure_date", "ex_dividend_date", "payable_date",
          "dividend_cash_before_tax", "round_lot")


@pytest.fixture(scope="module")
def dividends(bundle_path):
    return DividendTable(bundle_path + "/original_dividends.bcolz")


def expected(rows):
    return [(a, c, e, p, cash / 10000.0, lot) for a, c, e, p, cash, lot in rows]


def test_records_are_renamed_and_scaled(dividends):
    rows = dividends.get_dividend(bw.STOCK)
    assert rows.dtype.names == FIELDS
    assert [rows.dtype[f].str for f in FIELDS] == ["<u4"] * 4 + ["<f8", "<u4"]
    assert rows.tolist() == expected(bw.DIVIDENDS[bw.STOCK])


@pytest.mark.parametrize("stored, amount", [(500, 0.05), (1, 0.0001), (0, 0.0), (123456, 12.3456)])
def test_cash_is_in_ten_thousandths(tmp_path, stored, amount):
    table = DividendTable(bw.write_dividends(str(tmp_path / "d.bcolz"),
                                             {"A": [(20130101, 20130102, 20130103, 20130104, stored, 100)]}))
    assert table.get_dividend("A")["dividend_cash_before_tax"].tolist() == [amount]


def test_unknown_id_none_empty_range_empty(dividends):
    assert dividends.get_dividend(bw.INDEX) is None
    empty = dividends.get_dividend(bw.EMPTY_RANGE_ID)
    assert empty.shape == (0,) and empty.dtype.names == FIELDS


def test_answers_share_the_table_memory(tmp_path):
    table = DividendTable(bw.write_dividends(str(tmp_path / "d.bcolz"), bw.DIVIDENDS))
    first = table.get_dividend(bw.STOCK)
    first["round_lot"][0] = 7
    assert table.get_dividend(bw.STOCK)["round_lot"][0] == 7


def test_stored_order_is_kept(tmp_path):
    rows = [(20130301, 20130310, 20130311, 20130312, 10, 1), (20130101, 20130110, 20130111, 20130112, 20, 1)]
    table = DividendTable(bw.write_dividends(str(tmp_path / "d.bcolz"), {"A": rows}))
    assert table.get_dividend("A")["book_closure_date"].tolist() == [20130310, 20130110]


def test_table_without_rows(tmp_path):
    table = DividendTable(bw.write_dividends(str(tmp_path / "d.bcolz"), {"A": []}))
    assert table.get_dividend("A").shape == (0,)


def test_public_fund_table(bundle_path):
    table = DividendTable(bundle_path + "/public_fund_dividends.bcolz")
    assert table.get_dividend(bw.PUBLIC_FUND).tolist() == expected(bw.PUBLIC_FUND_DIVIDENDS[bw.PUBLIC_FUND])


def test_missing_column_names_the_file(tmp_path):
    path = bw.write_table(str(tmp_path / "short.bcolz"), [("announcement_date", np.array([1], dtype=np.uint32))],
                          {"A": [0, 1]})
    with pytest.raises(KeyError, match="short.bcolz.*closure_date"):
        DividendTable(path)
