import collections
import datetime as dt
import os
import pickle
import re
import struct

import numpy as np
import pytest

import bundle_writer as bw
from child import run_child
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
    # from protocol 4 on, a frame longer than the stream's read-ahead, then text too long to frame, then a frame
    records = ({"order_book_id": "A", "listed_date": "0000-00-00", "margin_rate": 0.1, "flag": True,
                "extra": [1, (2, None)], "history": list(range(5000)), "notes": "n" * 70000},
               {"order_book_id": "A", "listed_date": "2001-2-3"})
    instruments = table_of(tmp_path, records, protocol).get_all_instruments()
    assert isinstance(instruments, list) and len(instruments) == 2
    assert instruments[0].listed_date == dt.datetime(1990, 1, 1)
    assert instruments[0].__dict__["listed_date"] == dt.datetime(1990, 1, 1)
    assert instruments[1].listed_date == dt.datetime(2001, 2, 3)
    assert instruments[0].extra == [1, (2, None)]
    assert instruments[0].history == list(range(5000)) and instruments[0].notes == "n" * 70000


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
              "day": dt.date(2001, 1, 1), "open": dt.time(9, 30, fold=1),
              "at": dt.datetime(2001, 1, 1, 23, 59, 59, 999999, tzinfo=dt.timezone(dt.timedelta(hours=8)), fold=1),
              "half": np.float32(0.5), "symbol": np.str_("平安银行"),
              "code": np.bytes_(b"000001"), "listed": np.datetime64("2001-01-01"), "span": np.timedelta64(3, "D"),
              "st": np.bool_(True), "unsigned": np.uint16(7), "big": np.dtype(">i4").type(-2),
              "wide": np.array("ab", dtype=">U2")[()], "mixed": [np.float64(1.5), np.float64(1.5)]}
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


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_keys_and_set_elements_of_every_kind_an_instrument_file_holds(tmp_path, protocol):
    # integers up to 64 bits, in every form the protocols write them, text, bytes, booleans and None
    keys = {1: "a", -2 ** 63: "b", 2 ** 63 - 1: "c", 2 ** 40: "d", True: "e", None: "f", b"k": "g", "k": "h"}
    elements = {2 ** 63 - 1, -2 ** 31 - 1, "x", b"y", None}
    loaded = table_of(tmp_path, [{"order_book_id": "A", "extra": keys, "tags": elements,
                                  "frozen": frozenset(elements)}], protocol).get_all_instruments()[0]
    assert loaded.extra == keys and loaded.tags == elements and loaded.frozen == elements


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("value, refused", [
    ({2 ** 63: 0}, "dict key"),          # hashes of larger integers, floats and tuples can be made to collide
    ({-2 ** 63 - 1: 0}, "dict key"),
    ({1.5: 0}, "dict key"),
    ({(1, 2): 0}, "dict key"),
    ({2 ** 64}, "set element"),
    (frozenset([2 ** 64]), "set element"),
])
def test_keys_and_set_elements_whose_hashes_could_collide_are_refused(tmp_path, protocol, value, refused):
    with pytest.raises(pickle.UnpicklingError, match="instruments.pk.*refused " + refused):
        table_of(tmp_path, [{"order_book_id": "A", "value": value}], protocol)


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


@pytest.mark.parametrize("obj, error, message", [
    ([{"order_book_id": "A", "listed_date": 20010101}], AttributeError,
     "record 0: 'int' object has no attribute 'split'"),
    ([{"order_book_id": "A"}, {"order_book_id": "B", "de_listed_date": "2001-02-30"}], ValueError,
     "record 1: day is out of range for month"),
    ([{"order_book_id": "A"}, "not a record"], TypeError, "record 1: "),
    (42, TypeError, "'int' object is not iterable"),
])
def test_records_that_cannot_be_built_name_the_file(tmp_path, obj, error, message):
    path = tmp_path / "instruments.pk"
    with pytest.raises(error, match=re.escape("cannot read instruments from '{}': {}".format(path, message))):
        table_of(tmp_path, obj)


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


# ---------------------------------------------------------------------------
# Hostile files: each is read in a child process (some crashed or exhausted
# the process before), with its address space capped, and must be refused
# with an error that names the file.

class _Reduces(object):
    """Pickles as the call its `reduce` tuple gives."""

    def __init__(self, *reduce):
        self.reduce = reduce

    def __reduce__(self):
        return self.reduce


def _record(**fields):
    return pickle.dumps([dict(fields, order_book_id="A")], protocol=2)


def _scalar(dtype_args, state, data=b"A" * 8):
    from numpy._core.multiarray import scalar
    return _Reduces(scalar, (_Reduces(np.dtype, dtype_args, state), data))


def _copies_of_one_list(count):
    # each copy costs the file a few bytes and the process the whole list
    shared = list(range(count))
    return _record(tags=[_Reduces(set, (shared,)) for _ in range(count)])


HOSTILE_FILES = [
    # a void scalar whose one field is an object at offset 0, over b"A" * 8: the pointer 0x4141414141414141
    ("pointer in a NumPy scalar", lambda: _record(round_lot=_scalar(
        ("V8", False, True), (3, "|", None, ("a",), {"a": (np.dtype("O"), 0)}, 8, 1, 61))), "refused NumPy dtype"),
    # the state's flags alone mark a float dtype as holding objects: the scalar is read from an address
    ("float dtype whose state says it holds objects", lambda: _record(round_lot=_scalar(
        ("f8", False, True), (3, "<", None, None, None, -1, -1, 61))), "refused NumPy dtype"),
    ("text past the last code point", lambda: _record(symbol=_scalar(
        ("U2", False, True), (3, "<", None, None, None, 8, 4, 8))), "is no code point"),
    ("3 GiB byte array", lambda: _record(raw=_Reduces(bytearray, (3 << 30,))), "refused bytearray of 3221225472"),
    ("byte array of a NumPy size", lambda: _record(raw=_Reduces(bytearray, (np.int64(3 << 30),))),
     "refused bytearray"),
    ("one list copied into sets many times",
     lambda: _copies_of_one_list(3000), "refused set of 3000"),
    ("memo slot 2**31 - 1", lambda: b"\x80\x02]r\xff\xff\xff\x7f.", "memo slot 2147483647"),
    ("text memo slot 2**32", lambda: b"(lp4294967296\n.", "memo slot 4294967296"),
    ("text memo slot with a sign", lambda: b"(lp+4294967296\n.", "memo slot out of range"),
]


# Files framed so that the unpickler reads other bytes than those in file order.  A frame longer than the
# unpickler's read-ahead (8 KiB) becomes its buffer, and an op whose argument crosses the frame's end takes
# it from after the frame; a frame begun inside another is read from after the outer one.

def _text(s):
    return b"X" + struct.pack("<I", len(s)) + s.encode()


_RECORD = b"}" + _text("order_book_id") + _text("A") + b"s" + _text("value")  # its value follows, then b"sa."
_FLOAT_KEY = b"}G" + struct.pack(">d", 1.5) + b"Ns"


def _framed(inside, after):
    body = b"]" + b"N0" * 4500 + inside  # the list, then pushes and pops to make the frame long
    return b"\x80\x04\x95" + struct.pack("<Q", len(body)) + body + after


def _past_a_straddled_length(value):
    # BINUNICODE8's length: in file order past the end of the file, for the unpickler 1, after the frame
    return _framed(b"\x8d" + b"\xff" * 7, struct.pack("<Q", 1) + b"a0" + _RECORD + value + b"sa.")


_CROSSES = "runs past the end of its frame"
FRAMED_FILES = [
    ("framed: key nested a million deep",
     lambda: _past_a_straddled_length(b"}N" + b"\x85" * 10 ** 6 + b"Ns"), _CROSSES),
    ("framed: memo slot 2**26", lambda: _past_a_straddled_length(b"Nr" + struct.pack("<I", 2 ** 26)), _CROSSES),
    ("framed: float key", lambda: _past_a_straddled_length(_FLOAT_KEY), _CROSSES),
    ("framed: state of datetime.date", lambda: _past_a_straddled_length(b"cdatetime\ndate\n}b"), _CROSSES),
    # BINFLOAT's 8 bytes: in file order its last four are followed by no op, which the walk cannot pass
    ("framed: no op in file order", lambda: _framed(
        b"G" + b"\0" * 4, b"\0" * 4 + b"\xff\0\0\0" + b"0" + _RECORD + _FLOAT_KEY + b"sa."), _CROSSES),
    # a LONG line: 2**20 in file order, 10**20 for the unpickler, as a key
    ("framed: line", lambda: _framed(_RECORD + b"}L0b", b"1" + b"0" * 20 + b"\nNs" + b"sa."), _CROSSES),
    # the outer frame's rest, a STOP in file order, is dropped
    ("framed: frame inside a frame", lambda: _framed(
        b"\x95" + struct.pack("<Q", len(_RECORD + _FLOAT_KEY + b"sa.")) + b".", _RECORD + _FLOAT_KEY + b"sa."),
     "begins a frame before the end of its frame"),
]


# Values that are no data: the unpickler would make them from the allowed globals, but a record holds text,
# numbers, dates and containers of them only.

def _no_dtype_arguments(value):
    # numpy.dtype(), which the interpreter's unpickler refuses, as a value or made and dropped
    dtype = b"cnumpy\ndtype\n)R"
    record = b"}" + _text("order_book_id") + _text("A") + b"s"
    if value:
        return b"\x80\x02]" + record + _text("value") + dtype + b"sa."
    return b"\x80\x02]" + dtype + b"0" + record + b"a."


_NO_DATA = "instrument records hold text, numbers, dates and lists and dicts of them"
NO_DATA_FILES = [
    ("a dtype", lambda: _record(value=np.dtype("float64")), "refused a NumPy dtype in record 0: " + _NO_DATA),
    ("a dtype deep in a record, protocol 4", lambda: pickle.dumps(
        [{"order_book_id": "A"}, {"order_book_id": "B", "extra": [1, {"k": (np.dtype("<i4"),)}]}], protocol=4),
     "refused a NumPy dtype in record 1"),
    ("a dtype alone", lambda: pickle.dumps(np.dtype("float64"), protocol=2), "refused a NumPy dtype: "),
    ("a class", lambda: _record(value=dt.date), "refused the class or function 'date' in record 0"),
    ("a constructor of sets", lambda: _record(value=set), "refused the class or function 'set' in record 0"),
    ("a time zone alone", lambda: _record(value=dt.timezone.utc), "refused a value of type datetime.timezone"),
    ("numpy.dtype() as a value", lambda: _no_dtype_arguments(True), "refused NumPy dtype ()"),
    ("numpy.dtype() dropped", lambda: _no_dtype_arguments(False), "refused NumPy dtype ()"),
]


HOSTILE_CHILD = r"""if True:
    import os, resource, sys
    if not os.environ.get("ZV_NO_MEMORY_LIMIT"):  # a sanitizer's shadow memory needs more
        resource.setrlimit(resource.RLIMIT_AS, (1 << 31, 1 << 31))
    from zenvora.data.instrument_table import InstrumentTable
    try:
        instruments = InstrumentTable(sys.argv[1]).get_all_instruments()
    except Exception as exc:
        print(type(exc).__name__, exc)
    else:
        print("loaded", [repr(i) for i in instruments], [float(getattr(i, "round_lot", 0)) for i in instruments])
"""


@pytest.mark.parametrize("make, message", [case[1:] for case in HOSTILE_FILES + FRAMED_FILES + NO_DATA_FILES],
                         ids=[c[0] for c in HOSTILE_FILES + FRAMED_FILES + NO_DATA_FILES])
def test_hostile_files_are_refused_naming_the_file(tmp_path, make, message):
    path = tmp_path / "instruments.pk"
    path.write_bytes(make())
    out = run_child(HOSTILE_CHILD, path)
    assert out.startswith("UnpicklingError cannot read instruments from '{}'".format(path)), out
    assert message in out, out


# Text the unpickler cannot decode, or a global it cannot encode: refused, of the type the decoding gives, naming
# the file.
UNDECODABLE_FILES = [
    ("text that is not UTF-8", b"\x80\x02]}" + _text("order_book_id") + b"X\x01\x00\x00\x00\xffsa.",
     "UnicodeDecodeError 'utf-8' codec can't decode byte 0xff"),
    ("protocol 2 text that is not ASCII", b"\x80\x02]}" + _text("order_book_id") + b"U\x01\xffsa.",
     "UnicodeDecodeError 'ascii' codec can't decode byte 0xff"),
    ("a global line that is not UTF-8", b"(lp0\n(dp1\nVv\np2\ncdatetime\nda\xed\xa0\x80\np3\nsa.",
     "UnicodeDecodeError 'utf-8' codec can't decode byte 0xed"),
    ("a global name with a lone surrogate", b"\x80\x04]}\x8c\x01v\x8c\x03\xed\xa0\x80\x8c\x01x\x93sa.",
     "UnpicklingError cannot read instruments from '{path}': refused global '\\ud800'.x"),
]


@pytest.mark.parametrize("content, message", [case[1:] for case in UNDECODABLE_FILES],
                         ids=[c[0] for c in UNDECODABLE_FILES])
def test_undecodable_files_are_refused_naming_the_file(tmp_path, content, message):
    path = tmp_path / "instruments.pk"
    path.write_bytes(content)
    out = run_child(HOSTILE_CHILD, path)
    assert out.startswith(message.format(path=path)), out
    assert "cannot read instruments from '{}'".format(path) in out, out


def test_a_file_that_is_not_regular_is_refused_without_waiting(tmp_path):
    fifo = tmp_path / "instruments.pk"
    os.mkfifo(fifo)  # opening it to read would wait for a writer
    out = run_child(HOSTILE_CHILD, fifo, timeout=60)
    assert out.startswith("OSError instrument file '{}' is not a regular file".format(fifo)), out
    with pytest.raises(IsADirectoryError):
        InstrumentTable(str(tmp_path))
