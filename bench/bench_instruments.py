"""Loading a bundle's instrument file: InstrumentTable against a plain
pickle.load of the same file (which checks nothing and wraps nothing).

    .venv/bin/python bench/bench_instruments.py [n_records] [--compare SRC]

The file holds n_records (default 20,000) records as bundle builders write
them with protocol 2: text, Python floats and, in half of the records, NumPy
scalars.  --compare SRC also times InstrumentTable of another built source
tree (for instance an earlier commit, built in place) on the same file, each
in fresh child interpreters, alternating, and prints the best of each.
"""
import argparse
import json
import os
import pickle
import tempfile

from compare import alternate, best_of, parse_args  # noqa: E402

ARGS = parse_args(__doc__, [("n_records", 20000)], rounds=5, data="--file",
                  formatter_class=argparse.RawDescriptionHelpFormatter)

import numpy as np  # noqa: E402

from zenvora.data.instrument_table import InstrumentTable  # noqa: E402

REPEAT = 7


def records(n):
    for i in range(n):
        numpy_fields = i % 2 == 0
        yield {
            "order_book_id": "{:06d}.XSHE".format(i), "symbol": "Stock {}".format(i), "type": "CS",
            "listed_date": "2001-01-01", "de_listed_date": "0000-00-00", "exchange": "XSHE",
            "sector_code": "Financials", "industry_code": "J66",
            "round_lot": np.float64(100.0) if numpy_fields else 100.0,
            "margin_rate": np.float64(0.1 + i * 1e-6) if numpy_fields else 0.1 + i * 1e-6,
            "board": np.int64(i % 7) if numpy_fields else i % 7,
        }


def time_table(path):
    return best_of(lambda: InstrumentTable(path), REPEAT)


def compare(path):
    ours, theirs = alternate(__file__, ARGS, path)
    print("best of {} alternating runs: this tree {:.2f} ms, {} {:.2f} ms, ratio {:.3f}".format(
        ARGS.rounds, ours * 1e3, ARGS.compare, theirs * 1e3, ours / theirs))


def main():
    if ARGS.file:
        print(json.dumps(time_table(ARGS.file)))
        return
    with tempfile.TemporaryDirectory(prefix="zv-bench-") as workdir:
        path = os.path.join(workdir, "instruments.pk")
        with open(path, "wb") as f:
            pickle.dump(list(records(ARGS.n_records)), f, protocol=2)
        print("{} records, {:.1f} KiB".format(ARGS.n_records, os.path.getsize(path) / 1024))

        def plain_load():
            with open(path, "rb") as f:
                pickle.load(f)

        base = best_of(plain_load, REPEAT)
        ours = time_table(path)
        print("pickle.load:      {:.2f} ms".format(base * 1e3))
        print("InstrumentTable:  {:.2f} ms (ratio {:.2f}; it also builds an Instrument per record)".format(
            ours * 1e3, ours / base))
        if ARGS.compare:
            compare(path)


if __name__ == "__main__":
    main()
