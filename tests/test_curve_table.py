import datetime as dt
import math

import numpy as np
import pandas as pd
import pytest

import bundle_writer as bw
from zenvora.data.curve_table import CurveTable

LABELS = [c[1:] + c[0] for c in bw.TENOR_COLUMNS]


@pytest.fixture(scope="module")
def curve(bundle_path):
    return CurveTable(bundle_path + "/yield_curve.bcolz")


def d(yyyymmdd):
    return dt.date(yyyymmdd // 10000, yyyymmdd // 100 % 100, yyyymmdd % 100)


@pytest.mark.parametrize("start, end, rows", [
    (20130107, 20130107, [20130107]),
    (20130105, 20130105, []),
    (20130105, 20130131, [20130107, 20130108]),   # the last row although the end lies past it
    (20130110, 20130112, []),
    (20130101, 20130104, [20130104]),
    (20130107, 20130105, []),                     # end before start, nothing stored between
])
def test_curve_rows_between_two_days(curve, start, end, rows):
    frame = curve.get_yield_curve(d(start), d(end), None)
    assert list(frame.columns) == LABELS
    assert list(frame.index) == [pd.Timestamp(str(r)) for r in rows]
    for r in rows:
        row = frame.loc[pd.Timestamp(str(r))]
        expected = [bw.curve_value(c, r) for c in bw.TENOR_COLUMNS]
        np.testing.assert_array_equal(row.to_numpy(), expected)


def test_end_before_start_with_a_stored_day_between_is_none(curve):
    assert curve.get_yield_curve(d(20130108), d(20130104), None) is None


def test_dates_read_as_days_whatever_their_type(curve):
    for start in (dt.datetime(2013, 1, 7, 15, 30), pd.Timestamp("2013-01-07 09:00")):
        assert list(curve.get_yield_curve(start, start, None).index) == [pd.Timestamp("2013-01-07")]
    with pytest.raises(AttributeError):
        curve.get_yield_curve(20130107, d(20130107), None)


def test_tenor_selection(curve):
    one = curve.get_yield_curve(d(20130104), d(20130108), ["3M"])
    assert list(one.columns) == ["3M"]
    two = curve.get_yield_curve(d(20130104), d(20130108), ["1Y", "3M"])
    assert list(two.columns) == ["1Y", "3M"]
    series = curve.get_yield_curve(d(20130104), d(20130108), "3M")
    assert isinstance(series, pd.Series) and series.name == "3M"
    assert math.isnan(series[pd.Timestamp("2013-01-07")])
    with pytest.raises(KeyError):
        curve.get_yield_curve(d(20130104), d(20130108), ["3X"])


@pytest.mark.parametrize("start, end, column, row", [
    (d(20130108), d(20130108) + dt.timedelta(days=100), "M3", 20130108),
    (d(20130108), d(20130108) + dt.timedelta(days=29), "S0", 20130108),
    (d(20130108), d(20130108) - dt.timedelta(days=5), "S0", 20130108),
    (d(20130108), d(20130108) + dt.timedelta(days=3650), "Y10", 20130108),
    (d(20130108), d(20130108) + dt.timedelta(days=3649), "Y9", 20130108),
    (d(20130107), d(20130107) + dt.timedelta(days=100), "M3", 20130104),  # steps back over the gap
    (d(20130120), d(20130120) + dt.timedelta(days=400), "Y1", 20130108),  # after the last row
    (d(20130105), d(20130105) + dt.timedelta(days=400), "Y1", 20130104),  # between rows
    (d(20121201), d(20121201) + dt.timedelta(days=400), "Y1", 20130104),  # before the first row
])
def test_risk_free_rate_picks_tenor_and_row(curve, start, end, column, row):
    assert curve.get_risk_free_rate(start, end) == bw.curve_value(column, row)


@pytest.mark.parametrize("start", [d(20130107), d(20130104), d(20121201)])
def test_rate_is_nan_when_the_walk_passes_the_first_row(curve, start):
    # Y50 holds no value on the first two days: no stored rate applies, and
    # the last (future) row must not be answered instead.
    rate = curve.get_risk_free_rate(start, start + dt.timedelta(days=18250))
    assert isinstance(rate, float) and math.isnan(rate)


def test_table_without_rows(tmp_path):
    empty = CurveTable(bw.write_yield_curve(str(tmp_path / "c.bcolz"), dates=[]))
    assert empty.get_yield_curve(d(20130104), d(20130108), None).shape == (0, 21)
    with pytest.raises(IndexError):
        empty.get_risk_free_rate(d(20130104), d(20130108))


def test_bad_tables_name_the_file(tmp_path):
    with pytest.raises(FileNotFoundError, match="nothing.bcolz"):
        CurveTable(str(tmp_path / "nothing.bcolz"))
    path = bw.write_table(str(tmp_path / "nodate.bcolz"), [("S0", np.array([0.1]))])
    with pytest.raises(KeyError, match="nodate.bcolz.*date"):
        CurveTable(path)


def test_columns_are_renamed_by_characters(tmp_path):
    # the first character moves to the end, whatever its encoded width
    names = ["M3", "Y10", "X", "年1", "Ü2"]
    path = bw.write_table(str(tmp_path / "c.bcolz"), [("date", np.array([20130104], dtype=np.uint32))] +
                          [(n, np.array([i / 10.0])) for i, n in enumerate(names)] +
                          [(n, np.array([0.5])) for n in bw.TENOR_COLUMNS if n not in names])
    frame = CurveTable(path).get_yield_curve(d(20130104), d(20130104), None)
    assert list(frame.columns[:5]) == ["3M", "10Y", "X", "1年", "2Ü"]
    assert frame.iloc[0].tolist()[:5] == [0.0, 0.1, 0.2, 0.3, 0.4]
