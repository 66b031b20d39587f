"""all_instruments' frame: the same frame, cell for cell and dtype for dtype,
as pandas builds from the listed instruments' records (or from their five
summary fields), over bundles whose instrument records hold odd values."""
import datetime as dt
import math
import os
import types

import pandas as pd
import pytest

import bundle_writer as bw
from bundle_gateway import reference_all_instruments
import zenvora.api.core_api as api
from zenvora.const import EXECUTION_PHASE
from zenvora.data.data_gateway import DataGateway
from zenvora.data.local_data_source import LocalDataSource
from zenvora.environment import Environment
from zenvora.phase_context import PhaseContext

TRADING_DT = dt.datetime(2013, 1, 9, 15, 0)  # bw.STOCK is suspended on this day
UTC = dt.timezone.utc
NAN = float("nan")


def stock(n, **fields):
    record = {"order_book_id": "9%05d.XSHE" % n, "symbol": "Odd %d" % n, "type": "CS",
              "listed_date": "2000-01-04", "de_listed_date": "0000-00-00"}
    record.update(fields)
    return record


# By the oddity they show: fields added to the fixture bundle's own stock
# records, then further stock records.
DATES_1 = dict(edge_high=dt.datetime(2262, 4, 11), edge_low=dt.datetime(1677, 9, 22),
               usec=dt.datetime(2000, 1, 1), tz=dt.datetime(2000, 1, 1, tzinfo=UTC), day=dt.date(2000, 1, 1),
               text="2000-01-01", far=dt.datetime(3000, 1, 1), fold=dt.datetime(2000, 1, 1),
               far_and_none=dt.datetime(1, 1, 1), near_and_far=dt.datetime(2100, 1, 1))
DATES_2 = dict(edge_high=dt.datetime(2262, 4, 12), edge_low=dt.datetime(1677, 9, 21, 0, 12, 43),
               usec=dt.datetime(2100, 12, 31, 23, 59, 59, 999999), tz=dt.datetime(2000, 1, 2, tzinfo=UTC),
               day=dt.date(2000, 1, 2), text="2000-01-02", far=dt.datetime(9999, 12, 31),
               fold=dt.datetime(2000, 1, 1, fold=1), far_and_none=None, near_and_far=dt.datetime(2999, 12, 31))
ODD_RECORDS = {
    "plain": ({}, []),
    "keys in some records only": ({}, [
        stock(1, sector_code="Energy"), stock(2, late=1.5), stock(3, late=2.5),
        {"symbol": "Key order", "order_book_id": "900004.XSHE", "type": "CS", "de_listed_date": "0000-00-00",
         "listed_date": "2000-01-04", 7: "int key"}]),
    "None": (dict(none=None, text=None, real=1.0, stamp=dt.datetime(2000, 1, 1)),
             [stock(2, none=None, text="x", real=None, stamp=None)]),
    "NaN": (dict(real=NAN, text=NAN, stamp=NAN, nan=NAN), [stock(2, real=1.5, text="x", stamp=dt.datetime(2000, 1, 1),
                                                                nan=NAN)]),
    "numbers": (dict(int=1, mixed=1, flag=True, big=2 ** 64, int_flag=1, neg=-0.0, inf=math.inf),
                [stock(2, int=2, mixed=2.5, flag=False, big=1, int_flag=True, neg=0.0, inf=-math.inf)]),
    "date-times": (DATES_1, [stock(2, **DATES_2), stock(3, **DATES_1)]),
    "date-times in range": (dict(DATES_1, edge_high=dt.datetime(2262, 4, 11, 23, 47, 16)),
                            [stock(3, **dict(DATES_1, edge_low=dt.datetime(1677, 9, 21, 0, 12, 44)))]),
    # each dtype's columns side by side: blocks in column order, not consolidated
    "dtypes in runs": (dict(de_listed_date="2030-01-01", sector_code=1.0, industry_code=2.0, exchange=3.0),
                       [stock(1, de_listed_date="2030-01-01", sector_code=1.5, industry_code=2.5, round_lot=1.0,
                              exchange=0.5)]),
    "far listing dates": ({}, [stock(1, listed_date="1000-01-01"), stock(2, de_listed_date="2262-04-12"),
                               dict(stock(3, listed_date="1600-02-29"), type="ETF")]),
    "nested values": (dict(items=[1, 2], pair=(1, 2), table={"a": 1}, empty=[]),
                      [stock(2, items=[3], pair=(), table={}, empty=[])]),
    "odd symbols": ({}, [stock(1, symbol=None), stock(2, symbol=NAN), stock(3, symbol=5),
                         dict(stock(4, symbol=None), type="INDX")]),
}


def records_of(variant):
    fields, more = ODD_RECORDS[variant]
    return [dict(r, **fields) if r["type"] == "CS" else r for r in bw.INSTRUMENTS] + more


TYPES = [None, "CS", "Stock", ["CS", "Stock"], "Fund", ["CS", "INDX"], [], "ETF"]


@pytest.fixture(scope="module")
def base_bundle(tmp_path_factory):
    return bw.write_bundle(str(tmp_path_factory.mktemp("base")))


@pytest.fixture(scope="module")
def gateways(base_bundle, tmp_path_factory):
    """A gateway over each variant: the fixture bundle's tables with its own instrument file."""
    made = {}

    def gateway_of(variant):
        if variant not in made:
            path = str(tmp_path_factory.mktemp("odd"))
            for name in os.listdir(base_bundle):
                if name != "instruments.pk":
                    os.symlink(os.path.join(base_bundle, name), os.path.join(path, name))
            # an instrument file holds text symbols only: odd ones are set on the loaded instruments
            records = records_of(variant)
            odd = {r["order_book_id"]: r["symbol"] for r in records if not isinstance(r.get("symbol", ""), str)}
            bw.write_instruments(os.path.join(path, "instruments.pk"),
                                 [dict(r, symbol="") if r["order_book_id"] in odd else r for r in records])
            source = LocalDataSource(path)
            for instrument in source.get_all_instruments():
                if instrument.order_book_id in odd:
                    instrument.symbol = odd[instrument.order_book_id]
            made[variant] = DataGateway(source)
        return made[variant]
    return gateway_of


@pytest.fixture(autouse=True)
def registry(empty_environment_registry):
    """Each test starts with an empty environment registry."""


def in_run(gateway, trading_dt=TRADING_DT):
    config = types.SimpleNamespace(base=types.SimpleNamespace(frequency="1d"), extra=types.SimpleNamespace())
    env = Environment(config)
    env.set_data_gateway(gateway)
    env.trading_dt = env.calendar_dt = trading_dt
    PhaseContext.stack.stack[:] = [PhaseContext(EXECUTION_PHASE.ON_BAR)]
    return env


def cells(series):
    """Each cell with its type, NaN made comparable."""
    return [(type(v), "NaN" if isinstance(v, float) and v != v else v) for v in series.tolist()]


def assert_same_frame(answer, expected):
    pd.testing.assert_frame_equal(answer, expected, check_exact=True)
    assert [(type(c), c) for c in answer.columns] == [(type(c), c) for c in expected.columns]
    assert answer.columns.dtype == expected.columns.dtype
    assert type(answer.index) is type(expected.index) and answer.index.equals(expected.index)
    assert list(answer.dtypes) == list(expected.dtypes)
    # The same blocks: dtypes and the columns each holds.
    layout = lambda f: [(str(b.dtype), list(b.mgr_locs.as_array)) for b in f._mgr.blocks]  # noqa: E731
    assert layout(answer) == layout(expected)
    for column in range(len(expected.columns)):
        assert cells(answer.iloc[:, column]) == cells(expected.iloc[:, column])


@pytest.mark.parametrize("type_", TYPES, ids=repr)
@pytest.mark.parametrize("variant", list(ODD_RECORDS))
def test_frame_as_pandas_builds_it_from_the_rows(gateways, variant, type_):
    gateway = gateways(variant)
    in_run(gateway)
    assert_same_frame(api.all_instruments(type_), reference_all_instruments(gateway, TRADING_DT, type_))


@pytest.mark.parametrize("type_, date, trading_dt", [
    ("CS", None, dt.datetime(2013, 1, 4)),                     # before STOCK_B's listing: one stock
    ("CS", "1990-01-01", TRADING_DT),                          # nothing listed yet: empty frames
    (None, "1990-01-01", TRADING_DT),
    (["CS", "Stock"], dt.date(2013, 1, 8), TRADING_DT),
    ("CS", dt.datetime(2013, 1, 8, 23, 59), TRADING_DT),
])
@pytest.mark.parametrize("variant", ["plain", "None", "date-times in range"])
def test_frame_on_other_days(gateways, variant, type_, date, trading_dt):
    gateway = gateways(variant)
    in_run(gateway, trading_dt)
    expected = reference_all_instruments(gateway, trading_dt, type_, date)
    assert_same_frame(api.all_instruments(type_, date), expected)


@pytest.mark.parametrize("variant", ["None", "date-times in range", "odd symbols"])
def test_frame_with_string_inference(gateways, variant):
    # pandas' option to infer a string dtype reaches the text columns alike.
    gateway = gateways(variant)
    in_run(gateway)
    with pd.option_context("future.infer_string", True):
        for type_ in ("CS", None):
            assert_same_frame(api.all_instruments(type_), reference_all_instruments(gateway, TRADING_DT, type_))

