"""Damaged bundle tables are refused when a store opens them, with an error
naming the file: impossible metadata before bcolz reads it (some values kill
the interpreter inside bcolz, so every open runs in a child process), and
line_map ranges that would answer another instrument's rows; and hostile
bundles, damaged tables and instrument files alike, refused by the data
source in a child process."""
import codecs
import datetime as dt
import json
import os
import pickle
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

import bundle_writer as bw
from child import run_child
from zenvora.data.day_set import DaySet
from zenvora.data.dividend_table import DividendTable
from zenvora.data.factor_table import FactorTable

TESTS = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(os.path.dirname(TESTS), "src")

# store -> (module, class, extra constructor argument)
STORES = {
    "DailyBars": ("zenvora.data.daily_bars", "DailyBars", "StockBarConverter"),
    "FactorTable": ("zenvora.data.factor_table", "FactorTable", None),
    "DividendTable": ("zenvora.data.dividend_table", "DividendTable", None),
    "CurveTable": ("zenvora.data.curve_table", "CurveTable", None),
    "DaySet": ("zenvora.data.day_set", "DaySet", None),
    "CalendarStore": ("zenvora.data.calendar_store", "CalendarStore", None),
}

# A child opens `path` with the store named by its arguments (its module,
# class, and the converter it takes, if any), then runs the given lines.
STORE_CHILD = """
import importlib, sys
module, name, extra, path = sys.argv[1:5]
cls = getattr(importlib.import_module(module), name)
args = [path]
if extra != "None":
    args.append(getattr(importlib.import_module("zenvora.data.converter"), extra))
try:
    store = cls(*args)
{}
except Exception as e:
    print(type(e).__name__ + ": " + str(e))
else:
    print({!r})
"""

CHILD = STORE_CHILD.format("", "opened")


def open_in_child(store, path):
    """What opening `path` with `store` answers, in a child process: the
    error's type and text, or "opened"; a dead child fails the test."""
    module, name, extra = STORES[store]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([SRC, TESTS]))
    proc = subprocess.run([sys.executable, "-c", CHILD, module, name, str(extra), path], env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, "the child died (%d): %s" % (proc.returncode, proc.stderr[-2000:])
    return proc.stdout.strip().splitlines()[-1]


def write_store_table(store, path):
    """A small table of the kind `store` reads."""
    if store == "DailyBars":
        return bw.write_day_bars(path, [("close", np.uint32), ("volume", np.uint64)],
                                 {"A": [(20130104 + i, 100000 + i, 1000) for i in range(20)]}, chunklen=7)
    if store == "FactorTable":
        return bw.write_factors(path, "start_date", "ex_cum_factor", {"A": [(20130104, 1.0), (20130110, 1.5)]})
    if store == "DividendTable":
        return bw.write_dividends(path, bw.DIVIDENDS)
    if store == "CurveTable":
        return bw.write_yield_curve(path)
    if store == "DaySet":
        return bw.write_day_set(path, {"A": [20130104, 20130107]})
    return bw.write_calendar(path)


def edit_meta(path, column, file, key, value):
    """Sets one field of a column's (or an array's) meta/sizes or meta/storage."""
    meta = os.path.join(path, column or "", "meta", file)
    with open(meta) as f:
        data = json.load(f)
    data[key] = value
    with open(meta, "w") as f:
        json.dump(data, f)
    return meta


# (file, key, value, words of the error)
BAD_META = [
    ("storage", "chunklen", 0, "chunklen 0 is not a positive integer"),            # bcolz divides by it
    ("storage", "chunklen", 1.5, "chunklen 1.5 is not a positive integer"),
    ("storage", "chunklen", 2 ** 31, "makes chunks too large"),
    ("sizes", "shape", [-1], "shape \\[-1\\] is not a list of non-negative integers"),  # SystemError in bcolz
    ("sizes", "shape", [], "shape \\[\\] is not a list"),
    ("sizes", "shape", [20, 0], "makes rows of no bytes"),           # another division by zero
    ("sizes", "shape", [2 ** 62], "is too large"),
    ("storage", "dtype", "V0", "dtype 'V0' holds no bytes"),
]


@pytest.mark.parametrize("file, key, value, words", BAD_META, ids=[m[3][:24] for m in BAD_META])
@pytest.mark.parametrize("store, column", [("DailyBars", "close"), ("DaySet", None)])
def test_impossible_metadata_is_refused_naming_the_file(tmp_path, store, column, file, key, value, words):
    path = write_store_table(store, str(tmp_path / "t.bcolz"))
    meta = edit_meta(path, column, file, key, value)
    answer = open_in_child(store, path)
    assert answer.startswith("ValueError: ") and meta in answer, answer
    assert re.search(words, answer), answer


@pytest.mark.parametrize("store", sorted(STORES))
def test_every_store_checks_before_bcolz_opens(tmp_path, store):
    path = write_store_table(store, str(tmp_path / "t.bcolz"))
    column = None if store in ("DaySet", "CalendarStore") else json.load(
        open(os.path.join(path, "__rootdirs__")))["names"][-1]
    meta = edit_meta(path, column, "storage", "chunklen", 0)
    answer = open_in_child(store, path)
    assert answer.startswith("ValueError: ") and meta in answer and "chunklen 0" in answer, answer


@pytest.mark.parametrize("length", [5, 25])
def test_columns_of_another_length_are_refused(tmp_path, length):
    # a shorter column would answer fewer rows than the table holds
    path = write_store_table("DailyBars", str(tmp_path / "t.bcolz"))
    edit_meta(path, "volume", "sizes", "shape", [length])
    answer = open_in_child("DailyBars", path)
    assert answer.startswith("ValueError: ") and path in answer, answer
    assert "'volume' holds %d rows" % length in answer and "'date' 20" in answer, answer


def test_sound_tables_still_open(tmp_path):
    for store in sorted(STORES):
        assert open_in_child(store, write_store_table(store, str(tmp_path / (store + ".bcolz")))) == "opened"


# --- line_map ranges of the other per-instrument stores --------------------

BAD_RANGES = [
    ({"A": [False, True]}, "is not a pair of integers"),
    ({"A": ["0", "1"]}, "is not a pair of integers"),
    ({"A": [0.5, 1.0]}, "is not a pair of integers"),
    ({"A": "01"}, "is not a pair of integers"),
    ({"A": [-2, -1]}, "lies outside"),
    ({"A": [0, 9]}, "lies outside"),
    ({"A": [1, 0]}, "ends before it starts"),
    ({"A": [0, 2], "B": [1, 2]}, "overlaps the range"),
]


def day_set(path, line_map):
    return DaySet(bw.write_array(path, np.array([20130104, 20130107], dtype=np.uint32), line_map))


def factor_table(path, line_map):
    return FactorTable(bw.write_table(path, [("start_date", np.array([1, 2], dtype=np.uint64)),
                                             ("ex_cum_factor", np.array([1.0, 1.5]))], line_map))


def dividend_table(path, line_map):
    rows = [(20120601, 20120612, 20120613, 20120613, 1000, 10)] * 2
    columns = [(n, np.array([r[i] for r in rows], dtype=np.uint32)) for i, n in
               enumerate(["announcement_date", "closure_date", "ex_date", "payable_date", "cash_before_tax",
                          "round_lot"])]
    return DividendTable(bw.write_table(path, columns, line_map))


@pytest.mark.parametrize("line_map, words", BAD_RANGES)
@pytest.mark.parametrize("make", [day_set, factor_table, dividend_table])
def test_line_map_ranges_are_checked_by_every_store(tmp_path, make, line_map, words):
    path = str(tmp_path / "t.bcolz")
    with pytest.raises(ValueError, match="t.bcolz.*line_map range.*" + words):
        make(path, line_map)


@pytest.mark.parametrize("make", [day_set, factor_table, dividend_table])
def test_touching_and_empty_ranges_are_sound(tmp_path, make):
    store = make(str(tmp_path / "t.bcolz"), {"A": [0, 1], "B": [1, 2], "E": [2, 2]})
    assert store._index["B"] == [1, 2]


# --- hostile table files ----------------------------------------------------
# Each case writes a sound table with bcolz, damages it as a hostile bundle
# could, and has a child open the store and read every instrument: the child
# must live, and the store must refuse the table with a ValueError naming the
# damaged file, before bcolz decompresses or unpickles anything.

READ_CHILD = STORE_CHILD.format("""\
    if hasattr(store, "get_bars"):
        for obid in store._index:
            store.get_bars(obid)
            store.get_date_range(obid)""", "read")

BAR_ROWS, BAR_CHUNK = 3000, 1024     # two compressed full chunks and a partial one
DAYS, DAY_CHUNK = 300, 60             # a calendar of five full chunks


class Payload:
    """Pickled by bcolz as an object element; unpickling it would make a directory."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return os.mkdir, (self.marker,)


def bars_table(path):
    rng = np.random.default_rng(7)
    closes = rng.integers(10000, 900000, BAR_ROWS)
    half = BAR_ROWS // 2
    bars = {obid: [(20130104 + i, int(c)) for i, c in enumerate(closes[k * half:(k + 1) * half])]
            for k, obid in enumerate(["A", "B"])}
    return "DailyBars", bw.write_day_bars(path, [("close", np.uint32)], bars, chunklen=BAR_CHUNK)


def calendar(path, days=DAYS, chunklen=DAY_CHUNK):
    import bcolz
    import pandas as pd
    dates = pd.bdate_range("2000-01-03", periods=days)
    ymd = (dates.year * 10000 + dates.month * 100 + dates.day).to_numpy().astype(np.uint32)
    bcolz.carray(ymd, rootdir=path, mode="w", chunklen=chunklen).flush()
    return "CalendarStore", path


def chunk_file(path, column, k):
    return os.path.join(path, column or "", "data", "__%d.blp" % k)


def poke(file, at, add):
    """Adds `add` to the byte at offset `at` of `file`."""
    with open(file, "r+b") as f:
        f.seek(at)
        byte = f.read(1)[0]
        f.seek(at)
        f.write(bytes([(byte + add) & 0xFF]))
    return file


def cut(file, size):
    with open(file, "r+b") as f:
        f.truncate(size)
    return file


def object_elements(path, marker):
    import bcolz
    bcolz.carray([Payload(marker)], dtype="O", rootdir=path, mode="w").flush()
    return "CalendarStore", os.path.join(path, "meta", "storage")


def full_chunk(edit):
    """Damages chunk 1 of the bar table's close column."""
    def make(path, marker):
        bars_table(path)
        return "DailyBars", edit(chunk_file(path, "close", 1))
    return make


def calendar_meta(file, key, value, damaged=None):
    """Sets a metadata field of a 300-day calendar in 60-day chunks."""
    def make(path, marker):
        calendar(path)
        meta = edit_meta(path, None, file, key, value)
        return "CalendarStore", damaged(path) if damaged else meta
    return make


def bars_meta(key, value):
    def make(path, marker):
        bars_table(path)
        return "DailyBars", edit_meta(path, "close", "storage", key, value)
    return make


def leftover_chunk(path, marker):
    calendar(path, chunklen=64)      # 4 chunks of 64 days, 44 left over: read by bcolz on open
    return "CalendarStore", poke(chunk_file(path, None, 4), 31, 0x20)


def mixed_block_sizes(path, marker):
    # chunk 1 of the close column taken from a copy compressed in smaller blocks
    import bcolz
    rows, chunklen = 70000, 32768
    closes = np.random.default_rng(3).integers(10000, 900000, rows).astype(np.uint32)
    half = rows // 2
    bw.write_day_bars(path, [("close", np.uint32)],
                      {obid: [(20130104, int(c)) for c in closes[k * half:(k + 1) * half]]
                       for k, obid in enumerate(["A", "B"])}, chunklen=chunklen)
    other = path + ".other"
    bcolz.carray(closes, rootdir=other, mode="w", chunklen=chunklen, cparams=bcolz.cparams(clevel=1)).flush()
    with open(chunk_file(other, None, 1), "rb") as f, open(chunk_file(path, "close", 1), "wb") as to:
        to.write(f.read())
    return "DailyBars", chunk_file(path, "close", 1)


def pipe_for(*parts):
    """A file of the bar table replaced by a named pipe nobody writes to."""
    def make(path, marker):
        bars_table(path)
        file = os.path.join(path, *parts)
        os.remove(file)
        os.mkfifo(file)
        return "DailyBars", file
    return make


def missing_chunk(path, marker):
    bars_table(path)
    file = chunk_file(path, "close", 1)
    os.remove(file)
    return "DailyBars", file


# (case, make(path, marker) -> (store, the file the error names), words of the error)
HOSTILE = [
    ("pickled object elements", object_elements, "holds Python objects"),
    ("object dtype over integers", bars_meta("dtype", "|O"), "holds Python objects"),
    ("record dtype with an object field", bars_meta("dtype", {"names": ["a", "b"], "formats": ["<i4", "O"]}),
     "holds Python objects"),
    ("compressed size +0x20000000", full_chunk(lambda f: poke(f, 31, 0x20)), "compressed bytes, the file holds"),
    ("first block offset +2 MiB", full_chunk(lambda f: poke(f, 34, 0x20)), "block 0 starts at byte"),
    ("item size changed", full_chunk(lambda f: poke(f, 19, 4)), "items of 8 bytes, the dtype's are 4"),
    ("block size of another chunk", mixed_block_sizes, "blocks of 65536 bytes, chunk 0's are 131072"),
    ("chunk cut to 64 bytes", full_chunk(lambda f: cut(f, 64)), "compressed bytes, the file holds 48"),
    ("chunk cut to 200 bytes", full_chunk(lambda f: cut(f, 200)), "compressed bytes, the file holds 184"),
    ("chunk cut to its headers", full_chunk(lambda f: cut(f, 20)), "too few for a chunk's headers"),
    ("missing chunk", missing_chunk, "cannot be read"),
    ("pipe for a chunk file", pipe_for("close", "data", "__1.blp"), "is not a regular file"),
    ("pipe for the metadata", pipe_for("close", "meta", "storage"), "is not a regular file"),
    ("pipe for the attributes", pipe_for("__attrs__"), "is not a regular file"),
    ("partial chunk's compressed size", leftover_chunk, "compressed bytes"),
    ("dtype narrowed to uint16", calendar_meta("storage", "dtype", "uint16", lambda p: chunk_file(p, None, 0)),
     "240 bytes uncompressed, not the 120 of its 60 rows"),
    ("dtype narrowed to uint8", calendar_meta("storage", "dtype", "uint8", lambda p: chunk_file(p, None, 0)),
     "240 bytes uncompressed, not the 60"),
    ("shape 288 of 300", calendar_meta("sizes", "shape", [288], lambda p: chunk_file(p, None, 4)),
     "not the 192 of its 48 rows"),
    ("shape 299 of 300", calendar_meta("sizes", "shape", [299], lambda p: chunk_file(p, None, 4)),
     "not the 236 of its 59 rows"),
    ("shape 240 of 300", calendar_meta("sizes", "shape", [240]), "makes 4 chunks .* holds __4.blp"),
    ("chunklen past the table", calendar_meta("storage", "chunklen", 1000, lambda p: chunk_file(p, None, 0)),
     "not the 1200 of its 300 rows"),
]


@pytest.mark.parametrize("make, words", [c[1:] for c in HOSTILE], ids=[c[0] for c in HOSTILE])
def test_hostile_table_files_are_refused_naming_the_file(tmp_path, make, words):
    marker = str(tmp_path / "ran")
    store, named = make(str(tmp_path / "t.bcolz"), marker)
    module, name, extra = STORES[store]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([SRC, TESTS]))
    proc = subprocess.run([sys.executable, "-c", READ_CHILD, module, name, str(extra), str(tmp_path / "t.bcolz")],
                          env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, "the child died (%d): %s" % (proc.returncode, proc.stderr[-2000:])
    answer = proc.stdout.strip().splitlines()[-1]
    assert answer.startswith("ValueError: bundle table file %r: " % named), answer
    assert re.search(words, answer), answer
    assert not os.path.exists(marker)


def test_sound_tables_of_every_chunk_shape_are_read(tmp_path):
    # full chunks only, a partial chunk, one partial chunk alone
    for days, chunklen in ((300, 60), (300, 64), (7, 64)):
        _, path = calendar(str(tmp_path / ("c%d_%d.bcolz" % (days, chunklen))), days, chunklen)
        assert open_in_child("CalendarStore", path) == "opened"
    _, path = bars_table(str(tmp_path / "bars.bcolz"))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([SRC, TESTS]))
    proc = subprocess.run([sys.executable, "-c", READ_CHILD, "zenvora.data.daily_bars", "DailyBars",
                           "StockBarConverter", path], env=env, capture_output=True, text=True, timeout=120)
    assert proc.stdout.strip() == "read", proc.stdout + proc.stderr[-2000:]


def read_bars(path):
    from zenvora.data.converter import StockBarConverter
    from zenvora.data.daily_bars import DailyBars
    DailyBars(path, StockBarConverter).get_bars("A")


def read_calendar(path):
    from zenvora.data.calendar_store import CalendarStore
    CalendarStore(path)


@pytest.mark.parametrize("make, column, read", [(bars_table, "close", read_bars), (calendar, None, read_calendar)])
def test_a_chunk_bcolz_cannot_decompress_names_the_file(tmp_path, make, column, read):
    # a sound header of a format version blosc does not know: found only when read
    _, path = make(str(tmp_path / "t.bcolz"))
    poke(chunk_file(path, column, 1), 16, 0xF0)
    named = os.path.join(path, column) if column else path
    with pytest.raises(RuntimeError, match=re.escape("bundle table %r: " % named)) as caught:
        read(path)
    assert "Blosc decompression" in str(caught.value)


# --- hostile bundles opened by the data source -------------------------------
# Each case copies the sound test bundle and damages one of its files as a
# bundle from elsewhere could: a table's metadata or chunks, or the
# instrument file.  A child opens LocalDataSource over the copy, builds the
# data gateway's instrument maps over it and reads every instrument's bars,
# then does the same with the sound bundle: it must live, refuse the damaged
# bundle with an error naming the file, and read the sound one as before,
# whatever the refused load did.

SOURCE_CHILD = r"""if True:
    import json, sys
    from zenvora.data.data_gateway import DataGateway
    from zenvora.data.local_data_source import LocalDataSource

    def read(path):
        source = LocalDataSource(path)
        DataGateway(source)
        closes = {}
        for store in source._day_bars:
            for obid in sorted(store._index):
                bars = store.get_bars(obid)
                if bars is not None and "close" in bars.dtype.names:
                    closes[obid] = [round(float(c), 4) for c in bars["close"]]
        return {"ids": [i.order_book_id for i in source.get_all_instruments()], "closes": closes}

    damaged, sound = sys.argv[1:3]
    try:
        read(damaged)
    except Exception as exc:
        print(type(exc).__name__ + ": " + str(exc))
    else:
        print("read")
    print(json.dumps(read(sound)))
"""

# Python's hash of an integer is its value modulo this prime.
HASH_MODULUS = (1 << 61) - 1


def edit_json(file, edit):
    with open(file) as f:
        data = json.load(f)
    with open(file, "w") as f:
        json.dump(edit(data), f)
    return file


def names_as_object(bundle):
    # bcolz opens the columns it finds by iterating `names`, whatever it is
    edit_json(os.path.join(bundle, "stocks.bcolz", "__rootdirs__"), lambda d: {"names": {n: 0 for n in d["names"]}})
    return poke(chunk_file(os.path.join(bundle, "stocks.bcolz"), "close", 0), 31, 0x20)


def names_led_by_a_number(bundle):
    table = os.path.join(bundle, "stocks.bcolz")
    shutil.copytree(os.path.join(table, "close"), os.path.join(table, "1"))
    edit_json(os.path.join(table, "__rootdirs__"), lambda d: {"names": [1] + d["names"]})
    return poke(chunk_file(table, "1", 0), 31, 0x20)


def not_json(*parts):
    def damage(bundle):
        file = os.path.join(bundle, *parts)
        with open(file, "w") as f:
            f.write('{"shape": ')
        return file
    return damage


def json_in_utf16(*parts):
    # ASCII JSON text once more in UTF-16: json.loads would take the bytes, bcolz decodes them as ASCII
    def damage(bundle):
        file = os.path.join(bundle, *parts)
        with open(file) as f:
            text = f.read()
        with open(file, "wb") as f:
            f.write(text.encode("utf-16-le"))
        return file
    return damage


def text_dtype(bundle):
    # the calendar's uint32 dates read as one UCS-4 code unit each, most of them no code point
    return edit_json(os.path.join(bundle, "trading_dates.bcolz", "meta", "storage"), lambda d: dict(d, dtype="<U1"))


def instruments(make):
    """The bundle's instrument file replaced by the bytes `make()` gives."""
    def damage(bundle):
        file = os.path.join(bundle, "instruments.pk")
        with open(file, "wb") as f:
            f.write(make())
        return file
    return damage


def with_dtype_state(code, state, data=b"A" * 8):
    from test_instrument_table import _record, _scalar
    return instruments(lambda: _record(round_lot=_scalar((code, False, True), state, data)))


def with_value(make_value):
    from test_instrument_table import _record
    return instruments(lambda: _record(value=make_value()))


def reduced(*reduce):
    from test_instrument_table import _Reduces
    return lambda: _Reduces(*reduce)


def colliding_keys(count):
    """A list holding a dict of `count` integer keys of one hash, written
    without making it (which takes as long as reading it)."""
    keys = b"".join(b"\x8a\x0a" + (k * HASH_MODULUS).to_bytes(10, "little", signed=True) + b"K\x00"
                    for k in range(1, count + 1))
    return b"\x80\x02]}(" + keys + b"ua."


def ids_of_one_hash(count):
    """A list of `count` records whose ids are integers of one hash, written
    without making them."""
    first = b"}X\x0d\x00\x00\x00order_book_idq\x00"
    records = b"".join((first if k == 1 else b"}h\x00") + b"\x8a\x0a" +
                       (k * HASH_MODULUS).to_bytes(10, "little", signed=True) + b"s" for k in range(1, count + 1))
    return b"\x80\x02](" + records + b"e."


# quadratic in the number of distinct code points: 20,000 (a 60 KB file) take minutes
SLOW_TO_ENCODE = "".join(chr(0x100 + i) for i in range(20000))
DEEP_TUPLE = b")" + b"\x85" * 10 ** 6                    # a tuple in a million tuples
COLLIDING = [k * HASH_MODULUS for k in range(1, 2001)]    # integers of one hash

# (case, damage(bundle) -> the file the error names, the error's type and words)
HOSTILE_BUNDLES = [
    ("table names as an object", names_as_object, "ValueError", "compressed bytes, the file holds"),
    ("table names led by a number", names_led_by_a_number, "ValueError", "compressed bytes, the file holds"),
    ("metadata that is no JSON", not_json("stocks.bcolz", "close", "meta", "sizes"), "JSONDecodeError",
     "Expecting value"),
    ("attributes that are no JSON", not_json("stocks.bcolz", "__attrs__"), "JSONDecodeError", "Expecting value"),
    ("metadata in UTF-16", json_in_utf16("trading_dates.bcolz", "meta", "sizes"), "JSONDecodeError",
     "Expecting property name"),
    ("text dtype over numbers", text_dtype, "ValueError", "dtype '<U1' holds text, not numbers"),
    ("dtype flag: use getitem", with_dtype_state(
        "M8", (4, "<", None, None, None, -1, -1, 0x20, (None, (b"D", 1, 1, 1)))), "UnpicklingError",
     "refused NumPy dtype state"),
    ("dtype flag: item is a pointer", with_dtype_state("f8", (3, "<", None, None, None, -1, -1, 0x04)),
     "UnpicklingError", "refused NumPy dtype state"),
    ("text of 5 bytes", with_dtype_state("U1", (3, "<", None, None, None, 5, 4, 8), b"A\0\0\0B"),
     "UnpicklingError", "refused NumPy dtype state"),
    ("text of 7 bytes", with_dtype_state("U1", (3, "<", None, None, None, 7, 4, 8), b"A\0\0\0\xff\xff\xff"),
     "UnpicklingError", "refused NumPy dtype state"),
    ("bytes of a slow codec", with_value(reduced(codecs.encode, (SLOW_TO_ENCODE, "punycode"))), "UnpicklingError",
     "refused codec 'punycode'"),
    ("byte array of a slow codec", with_value(reduced(bytearray, (SLOW_TO_ENCODE, "punycode"))), "UnpicklingError",
     "refused codec 'punycode'"),
    ("key nested a million deep", instruments(lambda: b"\x80\x02]}" + DEEP_TUPLE + b"K\x01sa."), "UnpicklingError",
     "refused tuple at byte 104: tuples nest at most 100 levels"),
    ("frozen set of a key nested a million deep",
     instruments(lambda: b"\x80\x02]c__builtin__\nfrozenset\n]" + DEEP_TUPLE + b"a\x85Ra."), "UnpicklingError",
     "tuples nest at most 100 levels"),
    ("150,000 keys of one hash", instruments(lambda: colliding_keys(150000)), "UnpicklingError", "refused dict key"),
    ("set elements of one hash", with_value(lambda: set(COLLIDING)), "UnpicklingError", "refused set element"),
    ("set elements of one hash, protocol 4", instruments(lambda: pickle.dumps(
        [{"order_book_id": "A", "value": set(COLLIDING)}], protocol=4)), "UnpicklingError", "refused set element"),
    ("state given to the dtype constructor",
     instruments(lambda: b"\x80\x02]cnumpy\ndtype\n}X\x03\x00\x00\x00fooK\x01sb0"
                         b"(X\x0d\x00\x00\x00order_book_idX\x01\x00\x00\x00Ada."),
     "UnpicklingError", "refused state of a global"),
    ("150,000 ids of one hash", instruments(lambda: ids_of_one_hash(150000)), "ValueError",
     "record 0 holds order_book_id of type int, not text"),
    ("a symbol that is no text", instruments(lambda: pickle.dumps(
        [{"order_book_id": "A", "symbol": "a"}, {"order_book_id": "B", "symbol": (1, 2)}])), "ValueError",
     "record 1 holds symbol of type tuple, not text"),
    ("a day that is no day", with_value(reduced(dt.date, (b"\x07\xe4\x02\x1f",))), "UnpicklingError",
     "refused datetime.date 2020-02-31: out of range"),
    ("an hour that is no hour", with_value(reduced(dt.datetime, (b"\x07\xe4\x02\x1c\xff\x00\x00\x00\x00\x00",))),
     "UnpicklingError", "refused datetime.datetime 2020-02-28 255:00:00.000000: out of range"),
    ("a minute that is no minute, as text", with_value(reduced(dt.time, ("\x0c\x3c\x00\x00\x00\x00",))),
     "UnpicklingError", "refused datetime.time 12:60:00.000000: out of range"),
]


@pytest.mark.parametrize("damage, error, words", [c[1:] for c in HOSTILE_BUNDLES], ids=[c[0] for c in HOSTILE_BUNDLES])
def test_hostile_bundles_are_refused_naming_the_file(tmp_path, bundle_path, damage, error, words):
    bundle = str(tmp_path / "bundle")
    shutil.copytree(bundle_path, bundle)
    named = damage(bundle)
    answer, sound = run_child(SOURCE_CHILD, bundle, bundle_path).strip().splitlines()[-2:]
    assert answer.startswith("%s: " % error) and repr(named) in answer, answer
    assert words in answer, answer
    sound = json.loads(sound)
    assert sound["ids"] == [r["order_book_id"] for r in bw.INSTRUMENTS]
    assert sound["closes"][bw.STOCK] == [bw.bar_close(bw.STOCK, d) for d in bw.TRADING_DATES]


def test_table_names_in_another_form_still_open(tmp_path):
    # bcolz opens such a table; the checks cover the columns it opens
    path = write_store_table("DailyBars", str(tmp_path / "t.bcolz"))
    edit_json(os.path.join(path, "__rootdirs__"), lambda d: {"names": {n: None for n in d["names"]}})
    assert open_in_child("DailyBars", path) == "opened"


# --- table names and attributes ---------------------------------------------
# One child opens every table of a family in turn.

TABLES_CHILD = r"""if True:
    import sys
    from zenvora.data.converter import StockBarConverter
    from zenvora.data.daily_bars import DailyBars

    for path in sys.argv[1:]:
        try:
            DailyBars(path, StockBarConverter)
        except Exception as e:
            print(type(e).__name__ + ": " + str(e).splitlines()[0])
        else:
            print("opened")
"""


def set_names(names):
    """The bar table's column names replaced by `names(the names it holds)`."""
    def damage(path):
        return edit_json(os.path.join(path, "__rootdirs__"), lambda d: {"names": names(d["names"])})
    return damage


def broken_close_then(names):
    # a column bcolz cannot open listed before the bad names: they are refused first
    def damage(path):
        edit_meta(path, "close", "storage", "chunklen", 0)
        return set_names(names)(path)
    return damage


def absolute(path):
    return set_names(lambda n: n + [os.path.join(os.path.dirname(path), "outside.bcolz", "close")])(path)


def below_the_table(path):
    shutil.copytree(os.path.join(path, "close"), os.path.join(path, "sub", "close"))
    return set_names(lambda n: n + ["sub/close"])(path)


# (case, damage(table) -> the file the error names, words of the error); the
# folder "outside.bcolz" beside the table is a sound table of its own
BAD_NAMES = [
    ("absolute path", absolute, "is not a folder name inside the table"),
    ("climbing out", set_names(lambda n: n + ["../outside.bcolz/close"]), "is not a folder name inside the table"),
    ("folder below", below_the_table, "'sub/close' is not a folder name inside the table"),
    ("the parent", set_names(lambda n: n + [".."]), "'..' is not a folder name"),
    ("the table itself", set_names(lambda n: n + ["."]), "'.' is not a folder name"),
    ("no name", set_names(lambda n: n + [""]), "'' is not a folder name"),
    ("NUL", set_names(lambda n: n + ["clo\0se"]), "'clo\\x00se' is not a folder name"),
    ("a name twice", set_names(lambda n: n + ["close"]), "column name 'close' is listed twice"),
    ("20,000 repeats", set_names(lambda n: n + ["volume"] * 20000), "column name 'volume' is listed twice"),
    ("a name twice after a broken column", broken_close_then(lambda n: n + ["date"]), "'date' is listed twice"),
    ("climbing out after a broken column", broken_close_then(lambda n: n + ["../outside.bcolz/close"]),
     "is not a folder name"),
]


def test_table_names_outside_the_table_or_repeated_are_refused(tmp_path):
    write_store_table("DailyBars", str(tmp_path / "outside.bcolz"))
    paths, expected = [], []
    for i, (case, damage, words) in enumerate(BAD_NAMES):
        path = write_store_table("DailyBars", str(tmp_path / ("t%d.bcolz" % i)))
        named = damage(path)
        paths.append(path)
        expected.append((case, "ValueError: bundle table file %r: " % named, words))
    # a column folder that is a link is followed as the filesystem links it, even out of the bundle
    linked = write_store_table("DailyBars", str(tmp_path / "linked.bcolz"))
    shutil.move(os.path.join(linked, "volume"), str(tmp_path / "volume elsewhere"))
    os.symlink(str(tmp_path / "volume elsewhere"), os.path.join(linked, "volume"))
    paths.append(linked)
    expected.append(("a link", "opened", ""))
    answers = run_child(TABLES_CHILD, *paths, timeout=120).splitlines()
    assert len(answers) == len(expected)
    for answer, (case, start, words) in zip(answers, expected):
        assert answer.startswith(start) and words in answer, (case, answer)


def write_attrs(text):
    def damage(path):
        file = os.path.join(path, "__attrs__")
        with open(file, "w") as f:
            f.write(text)
        return file
    return damage


def many_digits(path):
    file = os.path.join(path, "close", "meta", "sizes")
    with open(file) as f:
        text = f.read()
    with open(file, "w") as f:
        f.write(text.replace('"nbytes": ', '"nbytes": ' + "9" * 5000 + ", \"was\": "))
    return file


# (case, damage(table) -> the file the error names, the error's type and words)
BAD_ATTRIBUTES = [
    ("nested 100,000 deep", write_attrs("[" * 100000 + "]" * 100000), "RecursionError", "maximum recursion depth"),
    ("a number of 5,000 digits", write_attrs('{"line_map": {}, "n": %s}' % ("9" * 5000)), "ValueError",
     "limit (4300 digits)"),
    ("a list", write_attrs('[["line_map", {}]]'), "ValueError", "holds list, not a JSON object"),
    ("a number", write_attrs("7"), "ValueError", "holds int, not a JSON object"),
    ("a number of 5,000 digits in a column's metadata", many_digits, "ValueError", "limit (4300 digits)"),
]


def test_table_attributes_that_cannot_be_read_name_the_file(tmp_path):
    paths, expected = [], []
    for i, (case, damage, error, words) in enumerate(BAD_ATTRIBUTES):
        path = write_store_table("DailyBars", str(tmp_path / ("t%d.bcolz" % i)))
        named = damage(path)
        paths.append(path)
        expected.append((case, "%s: bundle table file %r: " % (error, named), words))
    answers = run_child(TABLES_CHILD, *paths, timeout=120).splitlines()
    assert len(answers) == len(expected)
    for answer, (case, start, words) in zip(answers, expected):
        assert answer.startswith(start) and words in answer, (case, answer)


# --- what the readers need of a table, checked when the data source opens it --
# Each case damages a copy of the sound test bundle so that a store or the data
# source would fail only at a query (or without naming the file); one child
# opens every copy in turn.

OPEN_CHILD = r"""if True:
    import sys
    from zenvora.data.data_gateway import DataGateway
    from zenvora.data.local_data_source import LocalDataSource

    for path in sys.argv[1:]:
        try:
            DataGateway(LocalDataSource(path))
        except Exception as e:
            print(type(e).__name__ + ": " + str(e).splitlines()[0])
        else:
            print("opened")
"""


def without_column(table, column):
    def damage(bundle):
        edit_json(os.path.join(bundle, table, "__rootdirs__"), lambda d: {"names": [n for n in d["names"] if n != column]})
        return os.path.join(bundle, table)
    return damage


def with_names(table, names):
    def damage(bundle):
        return edit_json(os.path.join(bundle, table, "__rootdirs__"), lambda d: {"names": names(d["names"])})
    return damage


def with_line_map(table, line_map):
    def damage(bundle):
        edit_json(os.path.join(bundle, table, "__attrs__"), lambda d: dict(d, line_map=line_map(d["line_map"])))
        return os.path.join(bundle, table)
    return damage


# (case, damage(bundle) -> the file the error names, the error's type and words)
UNREADABLE_TABLES = [
    ("a column name with a lone surrogate", with_names("stocks.bcolz", lambda n: n + ["\ud800"]), "ValueError",
     "column name '\\ud800' cannot be encoded as a file name"),
    ("stocks without dates", without_column("stocks.bcolz", "date"), "KeyError", "has no column 'date'"),
    ("stocks without volume", without_column("stocks.bcolz", "volume"), "KeyError", "has no column 'volume'"),
    ("funds without dates", without_column("funds.bcolz", "date"), "KeyError", "has no column 'date'"),
    ("futures without settlement", without_column("futures.bcolz", "settlement"), "KeyError",
     "has no column 'settlement'"),
    ("split factors without factors", without_column("split_factor.bcolz", "split_factor"), "KeyError",
     "has no column 'split_factor'"),
    ("ex-cum factors without dates", without_column("ex_cum_factor.bcolz", "start_date"), "KeyError",
     "has no column 'start_date'"),
    ("a yield curve without a tenor", without_column("yield_curve.bcolz", "Y50"), "KeyError",
     "has no column 'Y50'"),
    ("line_map as a list", with_line_map("stocks.bcolz", lambda m: [[k, v] for k, v in m.items()]), "ValueError",
     "line_map holds list, not a JSON object"),
    ("ranges of three numbers", with_line_map("stocks.bcolz", lambda m: {k: v + [0] for k, v in m.items()}),
     "ValueError", "line_map range [0, 10, 0] of '000001.XSHE' is not a pair of integers"),
    ("a day set's line_map as a list", with_line_map("suspended_days.bcolz", lambda m: list(m)), "ValueError",
     "line_map holds list, not a JSON object"),
    ("a dividend range of one number", with_line_map("original_dividends.bcolz", lambda m: dict(m, **{bw.STOCK: 2})),
     "ValueError", "line_map range 2 of '000001.XSHE' is not a pair of integers"),
]


def test_tables_the_readers_cannot_read_are_refused_when_opened(tmp_path, bundle_path):
    paths, expected = [], []
    for i, (case, damage, error, words) in enumerate(UNREADABLE_TABLES):
        bundle = str(tmp_path / ("b%d" % i))
        shutil.copytree(bundle_path, bundle)
        named = damage(bundle)
        paths.append(bundle)
        expected.append((case, error, named, words))
    answers = run_child(OPEN_CHILD, *paths, timeout=300).splitlines()
    assert len(answers) == len(expected)
    for answer, (case, error, named, words) in zip(answers, expected):
        assert answer.startswith(error + ": ") and repr(named) in answer and words in answer, (case, answer)


# --- element types of the columns the readers read ---------------------------
# A copy of the sound bundle has one table written again, by the bundle
# writers, with one column (or the array) in another element type.  Numbers
# of any size and byte order are read as stored: the copy answers every
# question as the sound bundle does, its values unchanged.  Columns that hold
# no numbers, or several values a row, are refused when the data source opens
# them, naming the file and the column.

NUMBER_TYPES = ["|i1", "|u1"] + [order + code for code in ("i2", "i4", "i8", "u2", "u4", "u8", "f2", "f4", "f8")
                                 for order in "<>"]


def _plain(value):
    """A source's answer as plain data, NaN as text so that answers compare."""
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, np.ndarray):
        return _plain(value.tolist())
    if isinstance(value, np.generic):
        return _plain(value.item())
    if isinstance(value, float) and value != value:
        return "nan"
    if isinstance(value, (dt.date, dt.datetime)):
        return str(value)
    return value


def source_answers(path):
    """What the data source over the bundle at `path`, and a gateway over it,
    answer about every table, as plain data."""
    from zenvora.data.data_gateway import DataGateway
    from zenvora.data.local_data_source import LocalDataSource
    from zenvora.utils.compat import clear_all_cached_functions

    clear_all_cached_functions()
    source = LocalDataSource(path)
    gateway = DataGateway(source)
    days = [d.to_pydatetime() for d in source.get_trading_calendar()]
    found = {"days": days, "range": source.available_data_range("1d")}
    for k, store in enumerate(source._day_bars):
        found["bars %d" % k] = {i: [store.get_bars(i), store.get_date_range(i)] for i in sorted(store._index)}
    curve = source.get_yield_curve(days[0], days[-1], None)
    found["curve"] = [list(curve.index), list(curve.columns), curve.values]
    found["rates"] = [source.get_risk_free_rate(d, d + dt.timedelta(days=n)) for d in days for n in (5, 100, 20000)]
    ex_day = dt.datetime.strptime(str(bw.EX_CUM_DAY), "%Y%m%d")
    found["splits"] = [gateway.get_split(bw.STOCK), gateway.get_split_by_ex_date(bw.STOCK, ex_day)]
    found["ex_cum"] = source.get_ex_cum_factor(bw.STOCK)
    found["history"] = [gateway.history_bars(bw.STOCK, 10, "1d", fields, days[-1], adjust_type=kind, **more)
                        for fields in ("close", ["close", "volume"]) for kind in ("pre", "post")
                        for more in ({}, {"skip_suspended": False})]
    found["settlement"] = [gateway.get_settle_price(bw.FUTURE, d) for d in days]
    found["flags"] = [source.is_st_stock(i, days) + source.is_suspended(i, days) for i in (bw.STOCK, bw.STOCK_B)]
    found["fund flags"] = [source.non_subscribable(bw.PUBLIC_FUND, days), source.non_redeemable(bw.PUBLIC_FUND, days)]
    found["dividends"] = [gateway.get_dividend(i) for i in (bw.STOCK, bw.STOCK_B, bw.PUBLIC_FUND)]
    found["dividend by date"] = gateway.get_dividend_by_book_date(bw.STOCK, dt.date(2013, 1, 9))
    return _plain(found)


def rewrite(bundle, table, column, make, as_type=None):
    """`bundle`'s table (or array) written again, with the stored values of
    `column` (None: the array's) replaced by make(values); answers its path.
    bcolz writes no datetimes, time spans or complex numbers: `as_type` names
    such a type, of the size of make's values, that the column is then said
    to hold."""
    import bcolz
    path = os.path.join(bundle, table)
    stored = bcolz.open(path, "r")
    line_map = dict(stored.attrs).get("line_map")
    if column is None:
        values = make(stored[:])
        shutil.rmtree(path)
        bw.write_array(path, values, line_map)
    else:
        columns = [(name, make(stored.cols[name][:]) if name == column else stored.cols[name][:])
                   for name in stored.names]
        shutil.rmtree(path)
        bw.write_table(path, columns, line_map)
    if as_type is not None:
        edit_json(os.path.join(path, column or "", "meta", "storage"), lambda d: dict(d, dtype=as_type))
    return path


def bundle_copy(bundle_path, into, table):
    """A bundle in `into` whose `table` is a copy and every other file a link
    to the sound bundle's."""
    os.makedirs(into)
    for name in os.listdir(bundle_path):
        if name == table:
            shutil.copytree(os.path.join(bundle_path, name), os.path.join(into, name))
        else:
            os.symlink(os.path.join(bundle_path, name), os.path.join(into, name))
    return into


@pytest.fixture(scope="module")
def sound_answers(bundle_path):
    return source_answers(bundle_path)


def unchanged_as(values, to):
    """Whether every value of `values` is held unchanged by the type `to`."""
    with np.errstate(all="ignore"):
        back = values.astype(to).astype(values.dtype)
    same = back == values
    if values.dtype.kind == "f":
        same |= np.isnan(back) & np.isnan(values)
    return bool(same.all())


# (table, column or None for an array) of every kind of column a reader reads
READ_COLUMNS = [
    ("stocks.bcolz", "date"), ("stocks.bcolz", "close"), ("stocks.bcolz", "volume"),
    ("stocks.bcolz", "total_turnover"), ("indexes.bcolz", "date"), ("indexes.bcolz", "open"),
    ("futures.bcolz", "settlement"), ("futures.bcolz", "open_interest"), ("funds.bcolz", "discount_rate"),
    ("funds.bcolz", "unit_net_value"), ("public_funds.bcolz", "date"), ("public_funds.bcolz", "acc_net_value"),
    ("yield_curve.bcolz", "date"), ("yield_curve.bcolz", "M3"), ("yield_curve.bcolz", "Y50"),
    ("ex_cum_factor.bcolz", "start_date"), ("ex_cum_factor.bcolz", "ex_cum_factor"),
    ("split_factor.bcolz", "ex_date"), ("split_factor.bcolz", "split_factor"),
    ("trading_dates.bcolz", None), ("st_stock_days.bcolz", None), ("suspended_days.bcolz", None),
    ("non_redeemable_days.bcolz", None),
    ("original_dividends.bcolz", "announcement_date"), ("original_dividends.bcolz", "closure_date"),
    ("original_dividends.bcolz", "ex_date"), ("original_dividends.bcolz", "payable_date"),
    ("original_dividends.bcolz", "cash_before_tax"), ("original_dividends.bcolz", "round_lot"),
    ("public_fund_dividends.bcolz", "closure_date"),
]


@pytest.mark.parametrize("table, column", READ_COLUMNS, ids=["%s/%s" % c for c in READ_COLUMNS])
def test_columns_of_every_number_type_answer_as_the_unchanged_bundle(tmp_path, bundle_path, sound_answers,
                                                                     table, column):
    import bcolz
    stored = bcolz.open(os.path.join(bundle_path, table), "r")
    values = (stored.cols[column] if column else stored)[:]
    types = [t for t in NUMBER_TYPES if np.dtype(t) != values.dtype and unchanged_as(values, t)]
    assert any(np.dtype(t).kind == "f" for t in types) and any(np.dtype(t).byteorder == ">" for t in types)
    for to in types:
        bundle = bundle_copy(bundle_path, str(tmp_path / to.replace(">", "b").replace("<", "l").replace("|", "")),
                             table)
        rewrite(bundle, table, column, lambda v: v.astype(to))
        assert source_answers(bundle) == sound_answers, to


def as_bytes(size):
    """values -> as many elements of `size` bytes each."""
    return lambda values: np.zeros(len(values), "V%d" % size)


# element types and shapes that hold no number a row: (name, values -> stored
# values, the type they are then said to be, words of the error)
NO_NUMBERS = [
    ("bool", lambda v: v.astype(bool), None, "'|b1'"),
    ("void", as_bytes(8), None, "'|V8'"),
    ("complex", as_bytes(16), "<c16", "'<c16'"),
    ("datetime", lambda v: np.arange(len(v)), "<M8[D]", "'<M8[D]'"),
    ("time span", lambda v: np.arange(len(v)), "<m8[s]", "'<m8[s]'"),
    ("two values a row", lambda v: np.stack([v, v], axis=1), None, "rows of shape (2,), not one value a row"),
]


def test_columns_that_hold_no_numbers_are_refused_when_opened(tmp_path, bundle_path):
    from zenvora.data.local_data_source import LocalDataSource
    columns = [("stocks.bcolz", "date"), ("stocks.bcolz", "close"), ("stocks.bcolz", "volume"),
               ("futures.bcolz", "settlement"), ("yield_curve.bcolz", "date"), ("yield_curve.bcolz", "M3"),
               ("ex_cum_factor.bcolz", "start_date"), ("split_factor.bcolz", "split_factor"),
               ("trading_dates.bcolz", None), ("st_stock_days.bcolz", None),
               ("original_dividends.bcolz", "ex_date"), ("original_dividends.bcolz", "cash_before_tax")]
    for n, ((table, column), (kind, make, as_type, words)) in enumerate(
            (c, k) for c in columns for k in NO_NUMBERS):
        bundle = bundle_copy(bundle_path, str(tmp_path / str(n)), table)
        path = rewrite(bundle, table, column, make, as_type)
        case = (table, column, kind)
        with pytest.raises(ValueError) as refused:
            LocalDataSource(bundle)
        message = str(refused.value)
        assert message.startswith("bundle table %r" % path), (case, message)
        assert column is None or repr(column) in message, (case, message)
        assert words in message and ("numbers" in message or kind == "two values a row"), (case, message)


def with_value(value, row=0):
    def make(values):
        values = values.astype(np.float64)
        values[row] = value
        return values
    return make


# A float read into an integer field (a date, a lot) that no 64-bit integer
# holds: (table, column, the refused value, the row holding it, the question
# that reads it: None when the source opens it)
NO_INTEGER = [
    ("trading_dates.bcolz", None, "nan", 3, None),
    ("st_stock_days.bcolz", None, "inf", 1, None),
    ("yield_curve.bcolz", "date", "-inf", 2, None),
    ("yield_curve.bcolz", "date", "1e+20", 0, None),
    ("original_dividends.bcolz", "closure_date", "nan", 1, None),
    ("original_dividends.bcolz", "round_lot", "inf", 2, None),
    ("original_dividends.bcolz", "round_lot", "-1e+30", 0, None),
    ("stocks.bcolz", "date", "nan", 1, lambda s: s._day_bars[0].get_bars(bw.STOCK)),
    ("indexes.bcolz", "date", "inf", 0, lambda s: s.available_data_range("1d")),
]


@pytest.mark.parametrize("table, column, value, row, question", NO_INTEGER,
                         ids=["%s/%s=%s" % c[:3] for c in NO_INTEGER])
def test_floats_that_no_integer_holds_are_refused_when_read_into_integers(tmp_path, bundle_path, table, column,
                                                                          value, row, question):
    from zenvora.data.local_data_source import LocalDataSource
    path = rewrite(bundle_copy(bundle_path, str(tmp_path / "b"), table), table, column,
                   with_value(float(value), row))
    with pytest.raises(ValueError) as refused:
        source = LocalDataSource(os.path.dirname(path))
        assert question is not None, "opened"
        question(source)
    message = str(refused.value)
    assert message.startswith("bundle table %r" % path) and value in message, message
    assert column is None or repr(column) in message, message


# Floats read into integer fields, each stored value given a fraction: cut
# off, as NumPy converts them, they answer as the unchanged bundle (a
# daily-bar table's date range answers its dates as stored).
FRACTIONS = [("trading_dates.bcolz", None), ("st_stock_days.bcolz", None), ("suspended_days.bcolz", None),
             ("original_dividends.bcolz", "closure_date"), ("original_dividends.bcolz", "round_lot"),
             ("stocks.bcolz", "date")]


@pytest.mark.parametrize("table, column", FRACTIONS, ids=["%s/%s" % c for c in FRACTIONS])
def test_a_fraction_read_into_an_integer_is_cut_off(tmp_path, bundle_path, sound_answers, table, column):
    bundle = bundle_copy(bundle_path, str(tmp_path / "b"), table)
    rewrite(bundle, table, column, lambda v: v.astype(np.float64) + 0.75)
    found = source_answers(bundle)
    if table == "stocks.bcolz":
        for entry in found["bars 0"].values():
            first, last = entry[1]
            assert first % 1 == last % 1 == 0.75
            entry[1] = [int(first), int(last)]
    assert found == sound_answers


def test_a_whole_float_out_of_the_field_range_wraps_as_an_integer_does(tmp_path, bundle_path):
    from zenvora.data.dividend_table import DividendTable
    path = rewrite(bundle_copy(bundle_path, str(tmp_path / "b"), "original_dividends.bcolz"),
                   "original_dividends.bcolz", "round_lot", with_value(-1.0, 0))
    table = DividendTable(path)
    assert table._table["round_lot"][0] == np.array([-1], dtype=np.int64).astype(np.uint32)[0] == 2 ** 32 - 1


# Further columns, passed on as stored: (table, element type, served).
# A frame or series cannot hold every datetime or time span of a unit other
# than s, ms, us or ns; the factor tables' rows are arrays, which hold any.
FURTHER = [
    ("yield_curve.bcolz", "<M8[D]", False), ("yield_curve.bcolz", "<m8[D]", False),
    ("yield_curve.bcolz", ">M8[Y]", False), ("yield_curve.bcolz", "<M8[ns]", True),
    ("yield_curve.bcolz", "<m8[s]", True), ("yield_curve.bcolz", "|b1", True), ("yield_curve.bcolz", "<c16", True),
    ("stocks.bcolz", "<M8[D]", False), ("stocks.bcolz", "<m8[h]", False), ("stocks.bcolz", "<M8[ms]", True),
    ("stocks.bcolz", "|V8", True),
    ("split_factor.bcolz", "<M8[D]", True), ("ex_cum_factor.bcolz", "<m8[D]", True),
]


def test_further_columns_are_served_as_stored_or_refused_when_opened(tmp_path, bundle_path):
    import bcolz
    from zenvora.data.data_gateway import DataGateway
    from zenvora.data.local_data_source import LocalDataSource
    for n, (table, kind, served) in enumerate(FURTHER):
        bundle = bundle_copy(bundle_path, str(tmp_path / str(n)), table)
        path = os.path.join(bundle, table)
        stored = bcolz.open(path, "r")
        extra = np.zeros(len(stored), kind)
        extra.view(np.uint8)[1::3] = 1  # bytes that differ from row to row
        written = extra.view("V%d" % extra.itemsize) if kind[1] in "cMm" else extra
        columns = [(name, stored.cols[name][:]) for name in stored.names] + [("xtra", written)]
        shutil.rmtree(path)
        bw.write_table(path, columns, dict(stored.attrs).get("line_map"))
        edit_json(os.path.join(path, "xtra", "meta", "storage"), lambda d: dict(d, dtype=kind))
        case = (table, kind)
        if not served:
            with pytest.raises(ValueError) as refused:
                LocalDataSource(bundle)
            message = str(refused.value)
            assert message.startswith("bundle table %r: column 'xtra'" % path) and repr(kind) in message, (
                case, message)
            continue
        source = LocalDataSource(bundle)
        gateway = DataGateway(source)
        days = [d.to_pydatetime() for d in source.get_trading_calendar()]
        start, end = dict(stored.attrs).get("line_map", {}).get(bw.STOCK, (0, len(stored)))
        if table == "yield_curve.bcolz":
            got, want = source.get_yield_curve(days[0], days[-1], None)["trax"].to_numpy(), extra
        elif table == "stocks.bcolz":
            got, want = gateway.history_bars(bw.STOCK, 3, "1d", "xtra", days[-1]), extra[start:end][-3:]
            assert gateway.history(bw.STOCK, 3, "1d", "xtra", days[-1]).to_numpy().tolist() == want.tolist(), case
        else:
            rows = gateway.get_split(bw.STOCK) if table == "split_factor.bcolz" else source.get_ex_cum_factor(bw.STOCK)
            got, want = rows["xtra"], extra[start:end]
        assert got.tolist() == want.tolist(), case
