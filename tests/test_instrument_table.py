import collections
import datetime as dt
import os
import pickle

import numpy as np
import pytest

import bundle_writer as bw
from zenvora.data.instrument_table import InstrumentTable


def write_plain(tmp_path, obj=(), protocol=2):
    path = str(tmp_path / "plain.pk")
    with open(path, "wb") as f:
        pickle.dump(list(obj), f, protocol=protocol)
    return path


def table_of(tmp_path, obj, protocol=2):
    path = str(tmp_path / "instruments.pk")
    with open(path, "wb") as f:
        pickle.dump(obj, f, protocol=protocol)
    return InstrumentTable(path)


def test_bundle_instruments_in_file_order(bundle_path):
    table = InstrumentTable(bundle_path + "/instruments.pk")
    instruments = table.get_all_instruments()
    assert [i.order_book_id for i in instruments] == [r["order_book_id"] for r in bw.INSTRUMENTS]
    assert table.get_all_instruments() is instruments
    future = instruments[[r["order_book_id"] for r in bw.INSTRUMENTS].index(bw.FUTURE)]
    assert future.maturity_date == dt.datetime(2013, 1, 18)


@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_plain_records_of_any_protocol(tmp_path, protocol):
    records = ({"order_book_id": "A", "listed_date": "0000-00-00", "margin_rate": 0.1, "flag": True,
                "extra": [1, (2, None)]},
               {"order_book_id": "A", "listed_date": "2001-2-3"})
    instruments = table_of(tmp_path, records, protocol).get_all_instruments()
    assert isinstance(instruments, list) and len(instruments) == 2
    assert instruments[0].listed_date == dt.datetime(1990, 1, 1)
    assert instruments[0].__dict__["listed_date"] == dt.datetime(1990, 1, 1)
    assert instruments[1].listed_date == dt.datetime(2001, 2, 3)
    assert instruments[0].extra == [1, (2, None)]


def test_empty_list_and_shared_result(tmp_path):
    table = table_of(tmp_path, [])
    first = table.get_all_instruments()
    assert first == []
    first.append("x")
    assert table.get_all_instruments() == ["x"]


class _RunsCode(object):
    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.system, ("touch " + self.marker,))


@pytest.mark.parametrize("protocol", [2, pickle.HIGHEST_PROTOCOL])
def test_plain_values_that_need_globals_still_load(tmp_path, protocol):
    # bundle builders working from NumPy or pandas write NumPy scalars; older protocols rebuild bytes through
    # _codecs and dates through their classes
    values = {"margin_rate": np.float64(0.12), "round_lot": np.int64(100), "raw": b"\x00\xff",
              "day": dt.date(2001, 1, 1), "half": np.float32(0.5)}
    instruments = table_of(tmp_path, [dict(values, order_book_id="A")], protocol).get_all_instruments()
    loaded = instruments[0]
    for key, value in values.items():
        assert getattr(loaded, key) == value and type(getattr(loaded, key)) is type(value), key


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_plain_containers_load_whatever_the_protocol(tmp_path, protocol):
    # below protocol 4 sets, frozen sets and byte arrays are rebuilt through their classes
    values = {"tags": {"a", 1}, "frozen": frozenset([2]), "buffer": bytearray(b"\x00x")}
    loaded = table_of(tmp_path, [dict(values, order_book_id="A")], protocol).get_all_instruments()[0]
    for key, value in values.items():
        assert getattr(loaded, key) == value and type(getattr(loaded, key)) is type(value), key


@pytest.mark.parametrize("payload", [
    lambda marker: [_RunsCode(marker)],
    lambda marker: [{"order_book_id": "A", "call": _RunsCode}],
    lambda marker: [{"order_book_id": "A", "f": os.system}],
    lambda marker: [collections.OrderedDict(order_book_id="A")],  # a class, even one of the standard library
])
def test_globals_are_refused_and_nothing_runs(tmp_path, payload):
    marker = str(tmp_path / "ran")
    path = str(tmp_path / "instruments.pk")
    with open(path, "wb") as f:
        pickle.dump(payload(marker), f, protocol=2)
    with pytest.raises(pickle.UnpicklingError, match="instruments.pk.*refused global"):
        InstrumentTable(path)
    assert not os.path.exists(marker)


@pytest.mark.parametrize("content, error", [
    (b"", EOFError),
    (pickle.dumps([{"order_book_id": "A"}], protocol=2)[:-3], EOFError),
    (b"\x80\x02garbage", pickle.UnpicklingError),
])
def test_damaged_files_name_the_file(tmp_path, content, error):
    path = tmp_path / "instruments.pk"
    path.write_bytes(content)
    with pytest.raises(error, match="instruments.pk"):
        InstrumentTable(str(path))


def test_missing_file_and_bad_records(tmp_path):
    with pytest.raises(FileNotFoundError):
        InstrumentTable(str(tmp_path / "absent.pk"))
    # an integer is no path: it must not be taken as a file descriptor to read and close
    fd = os.open(write_plain(tmp_path), os.O_RDONLY)
    try:
        with pytest.raises(TypeError):
            InstrumentTable(fd)
        os.fstat(fd)  # still open
    finally:
        os.close(fd)
    with pytest.raises(TypeError):
        table_of(tmp_path, ["not a record"])
    with pytest.raises(TypeError):
        table_of(tmp_path, 42)
    with pytest.raises(ValueError):
        table_of(tmp_path, [{"order_book_id": "A", "listed_date": "2001/01/01"}])
