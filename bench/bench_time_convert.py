"""Cost of the integer date and time conversions against plain Python code.

Run: .venv/bin/python bench/bench_time_convert.py [--number N]

Each line prints ns/op for the zenvora function and for a pure-Python
function doing the same steps (the same memoised day converter underneath),
and the ratio zenvora / Python.  All figures come from this one run.
"""
import argparse
import datetime as dt
import sys
import timeit
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "src"))

from zenvora.utils import time_convert as tc  # noqa: E402


def py_date_to_int(d):
    return (d.year * 10000 + d.month * 100 + d.day) * 1000000


def py_dt_to_int(d):
    return py_date_to_int(d) + (d.hour * 10000 + d.minute * 100 + d.second)


def py_int_to_date(v):
    v = int(v)
    if v > 100000000:
        v //= 1000000
    return tc._convert_int_to_date(v)


def py_ms_to_datetime(v):
    stamp, ms = divmod(v, 1000)
    return tc.convert_int_to_datetime(stamp).replace(microsecond=ms * 1000)


def py_date_time_ms(date_int, time_int):
    day = tc._convert_int_to_date(int(date_int))
    hour, r = divmod(int(time_int), 10000000)
    minute, r = divmod(r, 100000)
    second, ms = divmod(r, 1000)
    return day.replace(hour=hour, minute=minute, second=second, microsecond=ms * 1000)


CASES = [
    ("convert_date_to_int(datetime)", tc.convert_date_to_int, py_date_to_int, (dt.datetime(2019, 1, 2, 9, 30),)),
    ("convert_date_to_int(Timestamp)", tc.convert_date_to_int, py_date_to_int, (pd.Timestamp("2019-01-02"),)),
    ("convert_dt_to_int(Timestamp)", tc.convert_dt_to_int, py_dt_to_int, (pd.Timestamp("2019-01-02 09:30"),)),
    ("convert_int_to_date(uint64)", tc.convert_int_to_date, py_int_to_date, (np.uint64(20190102093000),)),
    ("convert_ms_int_to_datetime", tc.convert_ms_int_to_datetime, py_ms_to_datetime, (20190102093000500,)),
    ("convert_date_time_ms_int_to_datetime", tc.convert_date_time_ms_int_to_datetime, py_date_time_ms,
     (20190102, 93000500)),
]


def per_op(fn, args, number):
    return min(timeit.repeat(lambda: fn(*args), number=number, repeat=3)) / number * 1e9


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--number", type=int, default=100000)
    number = parser.parse_args().number
    print("{:<40} {:>10} {:>10} {:>7}".format("case", "zenvora", "python", "ratio"))
    for name, zv_fn, py_fn, args in CASES:
        assert zv_fn(*args) == py_fn(*args), name
        zv_ns, py_ns = per_op(zv_fn, args, number), per_op(py_fn, args, number)
        print("{:<40} {:>8.0f}ns {:>8.0f}ns {:>7.2f}".format(name, zv_ns, py_ns, zv_ns / py_ns))


if __name__ == "__main__":
    main()
