import numpy as np
import pandas as pd
import pytest

import bundle_writer as bw
from zenvora.data.calendar_store import CalendarStore


def test_days_are_midnight_timestamps_in_stored_order(bundle_path):
    store = CalendarStore(bundle_path + "/trading_dates.bcolz")
    calendar = store.get_trading_calendar()
    assert isinstance(calendar, pd.DatetimeIndex) and calendar.tz is None
    assert list(calendar) == [pd.Timestamp(str(d)) for d in bw.TRADING_DATES]
    assert store.get_trading_calendar() is calendar


@pytest.mark.parametrize("days, dtype", [
    ([20130107, 20130104, 20130107], np.uint32),   # out of order and repeated: kept as stored
    ([16770922, 20000229, 22620411], np.int64),
    ([], np.int32),
])
def test_any_integer_width_and_order(tmp_path, days, dtype):
    store = CalendarStore(bw.write_array(str(tmp_path / "c.bcolz"), np.array(days, dtype=dtype)))
    assert list(store.get_trading_calendar()) == [pd.Timestamp(str(d)) for d in days]


@pytest.mark.parametrize("bad", [20130230, 20131301, 2013, 99999999, 22620412, -20130104])
def test_a_stored_value_that_is_no_date_names_the_file(tmp_path, bad):
    path = bw.write_array(str(tmp_path / "bad.bcolz"), np.array([20130104, bad], dtype=np.int64))
    with pytest.raises(ValueError, match="bad.bcolz.*%d" % bad):
        CalendarStore(path)


def test_missing_array(tmp_path):
    with pytest.raises(FileNotFoundError, match="none.bcolz"):
        CalendarStore(str(tmp_path / "none.bcolz"))
