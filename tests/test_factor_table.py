import numpy as np
import pytest

import bundle_writer as bw
from zenvora.data.factor_table import FactorTable


@pytest.fixture(scope="module")
def ex_cum(bundle_path):
    return FactorTable(bundle_path + "/ex_cum_factor.bcolz")


def test_rows_of_one_instrument_with_every_column(ex_cum):
    rows = ex_cum.get_factors(bw.STOCK)
    assert rows.dtype.names == ("start_date", "ex_cum_factor")
    assert rows["start_date"].tolist() == [d * 1000000 for d, _ in bw.EX_CUM_FACTORS]
    assert rows["ex_cum_factor"].tolist() == [f for _, f in bw.EX_CUM_FACTORS]


def test_rows_are_views_of_the_loaded_table(ex_cum):
    first, second = ex_cum.get_factors(bw.STOCK), ex_cum.get_factors(bw.STOCK)
    assert first is not second
    assert np.shares_memory(first, second) and np.shares_memory(first, ex_cum._table)


def test_unknown_id_is_none_and_empty_range_is_empty(ex_cum):
    assert ex_cum.get_factors(bw.STOCK_B) is None
    empty = ex_cum.get_factors(bw.EMPTY_RANGE_ID)
    assert empty.shape == (0,) and empty.dtype.names == ("start_date", "ex_cum_factor")


def test_split_table(bundle_path):
    rows = FactorTable(bundle_path + "/split_factor.bcolz").get_factors(bw.STOCK)
    assert rows.dtype.names == ("ex_date", "split_factor")
    assert rows.tolist() == [(d * 1000000, f) for d, f in bw.SPLIT_FACTORS]


def test_bad_entries_and_tables(tmp_path):
    for name, entry in (("a.bcolz", [0, 1, 1]), ("b.bcolz", 3)):
        path = bw.write_table(str(tmp_path / name), [("start_date", np.array([1], dtype=np.uint64))], {"A": entry})
        with pytest.raises(ValueError, match=name + ".*of 'A' is not a pair of integers"):
            FactorTable(path)
    table = FactorTable(bw.write_table(str(tmp_path / "f.bcolz"), [("start_date", np.array([1], dtype=np.uint64))],
                                       {"A": [0, 1]}))
    with pytest.raises(TypeError):
        table.get_factors(["unhashable"])
    with pytest.raises(FileNotFoundError, match="absent.bcolz"):
        FactorTable(str(tmp_path / "absent.bcolz"))
    with pytest.raises(KeyError, match="line_map"):
        FactorTable(bw.write_table(str(tmp_path / "g.bcolz"), [("a", np.array([1]))]))
