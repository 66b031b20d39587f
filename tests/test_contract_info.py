import pytest

from zenvora import const
from zenvora.const import COMMISSION_TYPE, MARGIN_TYPE
from zenvora.data import contract_info_cn
from zenvora.data.contract_info_cn import CN_FUTURE_INFO

SYMBOLS = (
    "SM SR JD T P BB RM RS J RI ER L PP SN I TA AL ZC TC LR RU M TF MA ME WR RB C JR SF OI RO CF BU JM IH FG "
    "PM FB CS B IC WH WS FU AU CU V Y AG PB IF A NI HC ZN SC"
).split()
GROUPS = ["hedge", "speculation", "arbitrage"]
FIELDS = [
    "short_margin_ratio", "close_commission_today_ratio", "commission_type", "close_commission_ratio",
    "margin_type", "long_margin_ratio", "open_commission_ratio",
]
NUMBER_FIELDS = [f for f in FIELDS if f.endswith("_ratio")]
INDEX_FUTURES = {"IH", "IC", "IF"}
ARBITRAGE_KEEPS_MARGIN = {"T", "TF", "SC"} | INDEX_FUTURES

MONEY, VOLUME = COMMISSION_TYPE.BY_MONEY, COMMISSION_TYPE.BY_VOLUME


def group(margin, commission_type, open_, close, today, margin_type=MARGIN_TYPE.BY_MONEY):
    return {
        "short_margin_ratio": margin, "close_commission_today_ratio": today, "commission_type": commission_type,
        "close_commission_ratio": close, "margin_type": margin_type, "long_margin_ratio": margin,
        "open_commission_ratio": open_,
    }


def all_groups():
    return [(s, g, CN_FUTURE_INFO[s][g]) for s in CN_FUTURE_INFO for g in CN_FUTURE_INFO[s]]


def test_module_binds_the_enumerations_of_const():
    assert contract_info_cn.COMMISSION_TYPE is const.COMMISSION_TYPE
    assert contract_info_cn.MARGIN_TYPE is const.MARGIN_TYPE


def test_keys_and_order():
    assert list(CN_FUTURE_INFO) == SYMBOLS
    assert len(CN_FUTURE_INFO) == 57
    for symbol, groups in CN_FUTURE_INFO.items():
        assert list(groups) == GROUPS, symbol
        for name, fields in groups.items():
            assert list(fields) == FIELDS, (symbol, name)


def test_value_types():
    for symbol, name, g in all_groups():
        for f in NUMBER_FIELDS:
            assert type(g[f]) is float, (symbol, name, f)
        assert g["commission_type"] is MONEY or g["commission_type"] is VOLUME
        assert g["margin_type"] is MARGIN_TYPE.BY_MONEY or g["margin_type"] is None


@pytest.mark.parametrize(
    "symbol, speculation",
    [
        ("SM", group(0.05, VOLUME, 3.0, 3.0, 0.0)),
        ("JD", group(0.08, MONEY, 0.00015, 0.00015, 0.00015)),
        ("BB", group(0.2, MONEY, 0.0001, 0.0001, 5e-05)),
        ("PP", group(0.05, MONEY, 5e-05, 5e-05, 2.5e-05)),
        ("TF", group(0.012, VOLUME, 3.0, 3.0, 3.0)),
        ("CF", group(0.05, VOLUME, 4.3, 4.3, 0.0)),
        ("ER", group(0.05, VOLUME, 2.5, 2.5, 2.5)),
        ("RU", group(0.08, MONEY, 4.5e-05, 4.5e-05, 4.5e-05)),
        ("AU", group(0.06, VOLUME, 10.0, 10.0, 0.0)),
        ("SC", group(0.07, VOLUME, 20.0, 20.0, 0.0)),
    ],
)
def test_speculation_rows(symbol, speculation):
    assert CN_FUTURE_INFO[symbol]["speculation"] == speculation


INDEX_SPECULATION = group(0.4, MONEY, 2.3e-05, 2.3e-05, 0.0023)
INDEX_HEDGE = group(0.2, MONEY, 2.5e-05, 2.5e-05, 0.000115)


@pytest.mark.parametrize(
    "symbol, expected",
    [
        ("IF", {"hedge": INDEX_HEDGE, "speculation": INDEX_SPECULATION, "arbitrage": INDEX_HEDGE}),
        ("IH", {"hedge": INDEX_HEDGE, "speculation": INDEX_SPECULATION, "arbitrage": INDEX_HEDGE}),
        ("CU", {
            "hedge": group(0.08, MONEY, 2.5e-05, 2.5e-05, 0.0),
            "speculation": group(0.08, MONEY, 2.5e-05, 2.5e-05, 0.0),
            "arbitrage": group(0.0, MONEY, 2.5e-05, 2.5e-05, 0.0, margin_type=None),
        }),
        ("T", {g: group(0.02, VOLUME, 3.0, 3.0, 0.0) for g in GROUPS}),
        ("TF", {g: group(0.012, VOLUME, 3.0, 3.0, 3.0) for g in GROUPS}),
        ("SC", {g: group(0.07, VOLUME, 20.0, 20.0, 0.0) for g in GROUPS}),
    ],
)
def test_whole_underlyings(symbol, expected):
    assert CN_FUTURE_INFO[symbol] == expected


def _invariants(symbol, name, g):
    speculative = CN_FUTURE_INFO[symbol]["speculation"]
    hedge = CN_FUTURE_INFO[symbol]["hedge"]
    checks = {
        "long margin equals short margin": g["long_margin_ratio"] == g["short_margin_ratio"],
        "open commission equals close commission": g["open_commission_ratio"] == g["close_commission_ratio"],
        "commissions never zero": g["open_commission_ratio"] != 0.0,
        "one commission basis per underlying": g["commission_type"] is speculative["commission_type"],
        "margin by money outside arbitrage": name == "arbitrage" or g["margin_type"] is MARGIN_TYPE.BY_MONEY,
        "no margin basis exactly without margin": (g["margin_type"] is None) == (g["short_margin_ratio"] == 0.0),
        "margin ranges": g["short_margin_ratio"] == 0.0 or 0.012 <= g["short_margin_ratio"] <= 0.4,
        "commission scale follows the basis": all(
            g[f] == 0.0 or (2e-05 <= g[f] <= 0.0023 if g["commission_type"] is MONEY else 1.2 <= g[f] <= 20.0)
            for f in ("open_commission_ratio", "close_commission_ratio", "close_commission_today_ratio")
        ),
    }
    if name == "hedge":
        checks["hedge equals speculation except index futures"] = (g == speculative) != (symbol in INDEX_FUTURES)
    if name == "arbitrage":
        if symbol in ARBITRAGE_KEEPS_MARGIN:
            checks["arbitrage equals hedge for the exceptions"] = g == hedge
        else:
            checks["arbitrage is hedge without margin"] = g == dict(
                hedge, short_margin_ratio=0.0, long_margin_ratio=0.0, margin_type=None
            )
    return checks


@pytest.mark.parametrize("symbol", SYMBOLS)
def test_invariants(symbol):
    for name in GROUPS:
        failed = [k for k, ok in _invariants(symbol, name, CN_FUTURE_INFO[symbol][name]).items() if not ok]
        assert not failed, (symbol, name, failed)


def test_counts_over_the_table():
    speculative = [CN_FUTURE_INFO[s]["speculation"] for s in SYMBOLS]
    assert sum(g["commission_type"] is MONEY for g in speculative) == 19
    assert sum(g["commission_type"] is VOLUME for g in speculative) == 38
    zero_today = {s for s, _, g in all_groups() if g["close_commission_today_ratio"] == 0.0}
    assert len(zero_today) == 36
    assert {s for s, name, g in all_groups() if g["margin_type"] is None} == set(SYMBOLS) - ARBITRAGE_KEEPS_MARGIN


@pytest.mark.parametrize("key", ["AP", "CY", "if", "IF88", ""])
def test_unknown_underlying_raises_key_error(key):
    with pytest.raises(KeyError):
        CN_FUTURE_INFO[key]


def test_unknown_group_or_field_raises_key_error():
    with pytest.raises(KeyError):
        CN_FUTURE_INFO["IF"]["HEDGE"]
    with pytest.raises(KeyError):
        CN_FUTURE_INFO["IF"]["hedge"]["margin_ratio"]


def test_every_group_is_its_own_object():
    groups = [g for _, _, g in all_groups()]
    assert len({id(g) for g in groups}) == 171


def test_changing_one_group_shows_nowhere_else():
    target = CN_FUTURE_INFO["SM"]["speculation"]
    twins = [CN_FUTURE_INFO["SM"]["hedge"], CN_FUTURE_INFO["SR"]["speculation"]]
    assert all(t == target for t in twins)
    saved = target["open_commission_ratio"]
    try:
        target["open_commission_ratio"] = 99.0
        assert CN_FUTURE_INFO["SM"]["speculation"]["open_commission_ratio"] == 99.0
        assert all(t["open_commission_ratio"] == 3.0 for t in twins)
    finally:
        target["open_commission_ratio"] = saved
