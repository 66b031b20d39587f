"""Instrument look-up by id and symbol, and the walks over the instrument list."""
import datetime as dt
import types

import pandas as pd
import pytest

from zenvora.data.instrument_lookup import InstrumentLookup
from zenvora.model.instrument import Instrument


def make(order_book_id, symbol, type_="CS", listed="2000-01-04", de_listed="0000-00-00", **extra):
    rec = {"order_book_id": order_book_id, "symbol": symbol, "type": type_,
           "listed_date": listed, "de_listed_date": de_listed}
    rec.update(extra)
    return Instrument(rec)


@pytest.fixture
def universe():
    return [
        make("000300.XSHG", "HS300", "INDX"),
        make("000905.XSHG", "CSI500", "INDX"),
        make("SSE180.INDX", "SSE180", "INDX"),
        make("000010.XSHG", "SSE180OLD", "INDX"),
        make("600000.XSHG", "PFYH", sector_code="Financials", industry_code="J66",
             listed="1999-11-10", de_listed="2016-03-01"),
        make("000001.XSHE", "PAYH", sector_code="Financials", industry_code="J66"),
        make("000002.XSHE", "WKA", sector_code="RealEstate", industry_code="K70"),
        make("510050.XSHG", "50ETF", "ETF", sector_code="Financials", industry_code="J66"),
        make("CU1705", "CU1705", "Future", underlying_symbol="CU", listed="2016-05-16", de_listed="2017-05-15"),
        make("CU1703", "CU1703", "Future", underlying_symbol="CU", listed="2016-03-16", de_listed="2017-03-15"),
        make("CU88", "CU88", "Future", underlying_symbol="CU", listed="2000-01-04"),
        make("CU99", "CU99", "Future", underlying_symbol="CU", listed="2000-01-04"),
        make("AL1705", "AL1705", "Future", underlying_symbol="AL", listed="2016-05-16", de_listed="2017-05-15"),
    ]


@pytest.fixture
def lookup(universe):
    return InstrumentLookup(universe)


class TestMaps:
    def test_ids_keep_list_order_and_share_the_objects(self, universe, lookup):
        assert list(lookup._instruments) == [i.order_book_id for i in universe]
        assert all(lookup._instruments[i.order_book_id] is i for i in universe)

    def test_repeated_id_replaces_object_but_keeps_first_place(self):
        first, other, again = make("A.XSHG", "A1"), make("B.XSHG", "B"), make("A.XSHG", "A2")
        lookup = InstrumentLookup(iter([first, other, again]))
        assert list(lookup._instruments) == ["A.XSHG", "B.XSHG"]
        assert lookup.instruments("A.XSHG") is again
        assert lookup.instruments("A1") is None  # the replaced object's symbol is gone

    def test_shared_symbol_resolves_to_the_later_instrument(self):
        a, b = make("A.XSHG", "SAME"), make("B.XSHE", "SAME")
        assert InstrumentLookup([a, b]).instruments("SAME") is b
        assert InstrumentLookup([b, a]).instruments("SAME") is a

    def test_indx_ids_stay_out_of_the_symbol_map(self):
        only = make("FOO.INDX", "FOO", "INDX")
        lookup = InstrumentLookup([only])
        assert lookup.instruments("FOO") is None
        assert lookup.instruments("FOO.INDX") is only
        assert lookup._sym_id_map == {}

    def test_fixed_entries(self, universe, lookup):
        hs300 = universe[0]
        # a later instrument sharing the index symbol does not take it over
        lookup = InstrumentLookup(universe + [make("999999.XSHE", "HS300"), make("888888.XSHE", "CSI500")])
        assert lookup.instruments("HS300") is hs300
        assert lookup.instruments("CSI500").order_book_id == "000905.XSHG"
        assert lookup.instruments("SSE180").order_book_id == "000010.XSHG"
        assert lookup.instruments("SSE180.INDX").symbol == "SSE180"

    def test_sse180_symbol_points_at_an_id_that_may_be_missing(self, universe):
        lookup = InstrumentLookup([i for i in universe if i.order_book_id != "000010.XSHG"])
        assert lookup._sym_id_map["SSE180"] == "000010.XSHG"
        assert lookup.instruments("SSE180") is None

    @pytest.mark.parametrize("missing, hs300, csi500", [
        ("000300.XSHG", "SHADOW1.XSHE", "SHADOW2.XSHE"),
        ("000905.XSHG", "000300.XSHG", "SHADOW2.XSHE"),
        ("SSE180.INDX", "000300.XSHG", "000905.XSHG"),
    ])
    def test_fixed_entries_stop_at_the_first_missing_id(self, universe, missing, hs300, csi500):
        kept = [i for i in universe if i.order_book_id != missing]
        kept += [make("SHADOW1.XSHE", "HS300"), make("SHADOW2.XSHE", "CSI500")]
        sym = InstrumentLookup(kept)._sym_id_map
        assert (sym["HS300"], sym["CSI500"]) == (hs300, csi500)
        assert "SSE180" not in sym

    @pytest.mark.parametrize("bad, error", [
        (None, TypeError),
        ([object()], AttributeError),                       # no order_book_id
        ([Instrument({"order_book_id": "X.XSHG"})], AttributeError),  # no symbol
    ])
    def test_construction_errors_propagate(self, bad, error):
        with pytest.raises(error):
            InstrumentLookup(bad)


class TestInstruments:
    def test_id_wins_over_symbol(self):
        a, b = make("X", "Y"), make("Y", "Z")
        lookup = InstrumentLookup([a, b])
        assert lookup.instruments("Y") is b
        assert lookup._instrument("Y") is b
        assert lookup.instruments("Z") is b

    def test_same_object_every_time(self, universe, lookup):
        assert lookup.instruments("PAYH") is lookup.instruments("000001.XSHE") is universe[5]

    @pytest.mark.parametrize("query, expected", [
        ("nothing", None),
        ([], []),
        (["000001.XSHE", "nothing", "000001.XSHE"], ["000001.XSHE", "000001.XSHE"]),
        (("WKA", "PAYH"), ["000002.XSHE", "000001.XSHE"]),
        (b"000001.XSHE", []),                # bytes iterate as numbers, none known
        (iter(["CU1705", "AL1705"]), ["CU1705", "AL1705"]),
    ])
    def test_queries(self, lookup, query, expected):
        got = lookup.instruments(query)
        if expected is None:
            assert got is None
        else:
            assert [i.order_book_id for i in got] == expected

    def test_str_subclass_is_a_single_query(self, lookup):
        class Text(str):
            pass
        assert lookup.instruments(Text("PAYH")).order_book_id == "000001.XSHE"

    @pytest.mark.parametrize("query", [None, 5, make("Q", "Q")])
    def test_not_iterable(self, lookup, query):
        with pytest.raises(TypeError):
            lookup.instruments(query)

    def test_unhashable_entry(self, lookup):
        with pytest.raises(TypeError):
            lookup.instruments([["000001.XSHE"]])
        with pytest.raises(TypeError):
            lookup._instrument(["000001.XSHE"])

    def test_keyword_arguments(self, lookup):
        assert lookup.instruments(sym_or_ids="PAYH").symbol == "PAYH"


class TestAllInstruments:
    def test_no_filters_and_empty_types(self, universe, lookup):
        assert lookup.all_instruments(None) == universe
        assert lookup.all_instruments([]) == []
        assert lookup.all_instruments(types=("ETF",))[0].order_book_id == "510050.XSHG"

    @pytest.mark.parametrize("when, kept", [
        (dt.datetime(1999, 11, 10, 15), True),   # listing day
        (dt.datetime(2016, 3, 1, 15), True),     # de-listing day
        (dt.datetime(1999, 11, 9, 15), False),
        (dt.datetime(2016, 3, 2, 0), False),
    ])
    def test_listing_window_is_inclusive_by_day(self, lookup, when, kept):
        ids = [i.order_book_id for i in lookup.all_instruments(["CS"], when)]
        assert ("600000.XSHG" in ids) is kept

    def test_type_and_date_together(self, lookup):
        got = lookup.all_instruments({"Future"}, dt.datetime(2017, 4, 1))
        assert [i.order_book_id for i in got] == ["CU1705", "CU88", "CU99", "AL1705"]

    def test_plain_date_needs_a_date_method(self, lookup):
        with pytest.raises(AttributeError):
            lookup.all_instruments(None, dt.date(2017, 1, 1))
        assert InstrumentLookup([]).all_instruments(None, dt.date(2017, 1, 1)) == []

    def test_types_without_membership(self, lookup):
        with pytest.raises(TypeError):
            lookup.all_instruments(5)

    def test_every_kind_of_date_value_is_asked_for_its_date(self):
        class Shifted(dt.datetime):
            """A datetime whose own date() answers the next day."""
            def date(self):
                return dt.datetime.date(self) + dt.timedelta(days=1)

        values = [dt.datetime(2015, 6, 1, 9), dt.datetime(2015, 6, 1, tzinfo=dt.timezone.utc),
                  pd.Timestamp("2015-06-01 23:59"), Shifted(2015, 5, 31), Shifted(2015, 6, 1), dt.datetime(2015, 6, 2)]
        insts = [types.SimpleNamespace(order_book_id="{}.XSHE".format(i), symbol="S{}".format(i), type=t,
                                       listed_date=listed, de_listed_date=de_listed)
                 for i, (listed, de_listed, t) in enumerate(
                     (a, b, t) for a in values for b in values for t in ("CS", "ETF"))]
        lookup = InstrumentLookup(insts)
        for when in values + [dt.datetime(2015, 5, 31, 23)]:
            for types_ in (None, {"CS"}, ["ETF", "CS"]):
                expected = [i for i in insts if i.listed_date.date() <= when.date() <= i.de_listed_date.date()
                            and (types_ is None or i.type in types_)]
                assert lookup.all_instruments(types_, when) == expected, (when, types_)


class TestSectorIndustry:
    @pytest.mark.parametrize("method, code, expected", [
        ("sector", "Financials", ["600000.XSHG", "000001.XSHE"]),   # the ETF is never listed
        ("sector", "RealEstate", ["000002.XSHE"]),
        ("sector", "financials", []),
        ("industry", "J66", ["600000.XSHG", "000001.XSHE"]),
        ("industry", "K70", ["000002.XSHE"]),
        ("industry", None, []),
    ])
    def test_codes(self, lookup, method, code, expected):
        assert getattr(lookup, method)(code) == expected

    def test_fresh_list(self, lookup):
        lookup.sector("Financials").clear()
        assert len(lookup.sector("Financials")) == 2

    def test_stock_without_code_fails(self):
        with pytest.raises(AttributeError):
            InstrumentLookup([make("A.XSHE", "A")]).sector("X")


class TestFutureContracts:
    @pytest.mark.parametrize("when, expected", [
        (dt.datetime(2017, 1, 3, 10, 30), ["CU1703", "CU1705"]),
        (dt.datetime(2017, 3, 15, 21, 0), ["CU1703", "CU1705"]),     # de-listing day, time dropped
        (dt.datetime(2017, 3, 15, 21, 0, 0, 1), ["CU1705"]),         # microseconds stay
        (dt.datetime(2016, 5, 16), ["CU1703", "CU1705"]),           # listing day
        (dt.datetime(2017, 5, 16), []),
    ])
    def test_live_contracts_sorted(self, lookup, when, expected):
        assert lookup.get_future_contracts("CU", when) == expected

    def test_unknown_underlying(self, lookup):
        assert lookup.get_future_contracts("ZZ", dt.datetime(2017, 1, 3)) == []

    @pytest.mark.parametrize("date", [None, dt.date(2017, 1, 3)])
    def test_date_must_take_a_time(self, date):
        with pytest.raises((AttributeError, TypeError)):
            InstrumentLookup([]).get_future_contracts("CU", date)
