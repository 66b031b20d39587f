import pytest

from zenvora.data import mutual_fund_fee
from zenvora.data.mutual_fund_fee import MUTUAL_FUND_FEE

EXPECTED = [
    ("Hybrid", 0.015, 0.005), ("Stock", 0.015, 0.005), ("Bond", 0.006, 0.005), ("StockIndex", 0.01, 0.005),
    ("BondIndex", 0.01, 0.005), ("QDII", 0.015, 0.005), ("Other", 0, 0), ("Related", 0, 0),
]


def test_module_binds_only_the_table():
    assert [n for n in vars(mutual_fund_fee) if not n.startswith("__")] == ["MUTUAL_FUND_FEE"]


def test_table_order_values_and_types():
    assert list(MUTUAL_FUND_FEE) == [row[0] for row in EXPECTED]
    for fund_type, buy, sell in EXPECTED:
        sides = MUTUAL_FUND_FEE[fund_type]
        assert list(sides.items()) == [("Buy", buy), ("Sell", sell)], fund_type
        for value in sides.values():
            assert type(value) is (int if value == 0 else float), fund_type


def test_inner_dicts_are_separate_objects():
    assert len({id(v) for v in MUTUAL_FUND_FEE.values()}) == 8
    assert MUTUAL_FUND_FEE["Hybrid"] == MUTUAL_FUND_FEE["Stock"]


@pytest.mark.parametrize(
    "fund_type, side", [("Stock", "buy"), ("Stock", "BUY"), ("stock", "Buy"), ("Money", "Buy"), ("Bond", None)]
)
def test_no_default_entry(fund_type, side):
    with pytest.raises(KeyError):
        MUTUAL_FUND_FEE[fund_type][side]
