"""Damaged bundle tables are refused when a store opens them, with an error
naming the file: impossible metadata before bcolz reads it (some values kill
the interpreter inside bcolz, so every open runs in a child process), and
line_map ranges that would answer another instrument's rows."""
import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import bundle_writer as bw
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

CHILD = """
import importlib, sys
module, name, extra, path = sys.argv[1:5]
cls = getattr(importlib.import_module(module), name)
args = [path]
if extra != "None":
    args.append(getattr(importlib.import_module("zenvora.data.converter"), extra))
try:
    cls(*args)
except Exception as e:
    print(type(e).__name__ + ": " + str(e))
else:
    print("opened")
"""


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
