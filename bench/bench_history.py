"""Cost of DataGateway.history_bars(id, 5, "1d", "close", dt) with pre-adjustment,
against plain NumPy doing the same work in Python, and the cost of opening a
large bundle and building the gateway.

    .venv/bin/python bench/bench_history.py [n_stocks] [n_days] [--compare SRC]

--compare SRC also times history_bars of another built source tree (for
instance a checkout of an earlier commit, built in place) against this one on
the same bundle and queries, each in fresh child interpreters, alternating,
and prints the best time of each and their difference.
"""
import json
import os
import random
import shutil
import tempfile
import time
import tracemalloc

import numpy as np

from compare import alternate, best_of, parse_args  # noqa: E402

ARGS = parse_args(__doc__.splitlines()[0], [("n_stocks", 500), ("n_days", 2500)])

import large_bundle  # noqa: E402
from zenvora.data.data_gateway import DataGateway  # noqa: E402
from zenvora.data.local_data_source import LocalDataSource  # noqa: E402

BAR_COUNT = 5
CALLS = 20000


def rss_mib():
    """Resident set size of this process now (Linux), in MiB."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2 ** 20


def numpy_window(bars, factors, when):
    """The same answer in plain NumPy: find the day, slice, multiply by the factors."""
    stamp = np.uint64((when.year * 10000 + when.month * 100 + when.day) * 1000000)
    i = bars["datetime"].searchsorted(stamp, side="right")
    window = bars[max(i - BAR_COUNT, 0):i]
    starts, values = factors
    rows = starts.searchsorted(window["datetime"], side="right") - 1
    origin = starts.searchsorted(stamp, side="right") - 1
    per_row = np.where(rows >= 0, values[rows], 1.0)
    base = values[origin] if origin >= 0 else 1.0
    return window["close"] * per_row / base


def make_queries(ids, days, n_days):
    rng = random.Random(3)
    return [(rng.choice(ids), days[rng.randrange(BAR_COUNT, n_days)].to_pydatetime()) for _ in range(CALLS)]


def time_gateway(gateway, queries):
    """Seconds per history_bars call, best of five passes over the queries."""
    def run_gateway():
        history_bars = gateway.history_bars
        for obid, when in queries:
            history_bars(obid, BAR_COUNT, "1d", "close", when)

    return best_of(run_gateway) / CALLS


def child_timing(path):
    """The child of --compare: open the bundle, warm up, time the same queries."""
    import pandas as pd

    gateway = DataGateway(LocalDataSource(path))
    days = pd.bdate_range("2005-01-04", periods=ARGS.n_days)
    ids = large_bundle.large_ids(ARGS.n_stocks)
    for obid in ids:
        gateway.history_bars(obid, BAR_COUNT, "1d", "close", days[-1])
    print(json.dumps(time_gateway(gateway, make_queries(ids, days, ARGS.n_days))))


def compare(path):
    """This tree's history_bars against another tree's, each in a fresh child
    interpreter, alternating; best of each."""
    ours, theirs = alternate(__file__, ARGS, path)
    print("best of {} alternating runs: this tree {:.3f} us, {} {:.3f} us per call, "
          "difference {:+.1f} ns, ratio {:.3f}".format(ARGS.rounds, ours * 1e6, ARGS.compare, theirs * 1e6,
                                                       (ours - theirs) * 1e9, ours / theirs))


def main():
    if ARGS.bundle:
        child_timing(ARGS.bundle)
        return
    n_stocks, n_days = ARGS.n_stocks, ARGS.n_days
    workdir = tempfile.mkdtemp(prefix="zv-bench-")
    try:
        start = time.perf_counter()
        path, days = large_bundle.write_large_bundle(os.path.join(workdir, "bundle"), n_stocks, n_days)
        print("bundle: {} stocks x {} days written in {:.2f} s".format(n_stocks, n_days, time.perf_counter() - start))

        rss_before = rss_mib()
        tracemalloc.start()
        start = time.perf_counter()
        source = LocalDataSource(path)
        gateway = DataGateway(source)
        opened = time.perf_counter() - start
        _, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        rss_after = rss_mib()
        print("open bundle + build gateway: {:.1f} ms, peak traced memory {:.2f} MiB, "
              "resident memory grew {:.2f} MiB".format(opened * 1e3, peak / 2 ** 20, rss_after - rss_before))

        ids = large_bundle.large_ids(n_stocks)
        queries = make_queries(ids, days, n_days)

        # Both sides start warm: the source memoises each stock's bars, the
        # baseline holds the same arrays (suspended days dropped) and factors.
        arrays, factors = {}, {}
        for obid in ids:
            gateway.history_bars(obid, BAR_COUNT, "1d", "close", days[-1])
            bars = source._filtered_day_bars(gateway.instruments(obid))
            arrays[obid] = bars
            rows = source.get_ex_cum_factor(obid)
            factors[obid] = (rows["start_date"].copy(), rows["ex_cum_factor"].copy())

        for obid, when in queries[:200]:
            np.testing.assert_allclose(gateway.history_bars(obid, BAR_COUNT, "1d", "close", when),
                                       numpy_window(arrays[obid], factors[obid], when))

        def run_numpy():
            for obid, when in queries:
                numpy_window(arrays[obid], factors[obid], when)

        ours = time_gateway(gateway, queries)
        base = best_of(run_numpy) / CALLS
        print("history_bars(id, {}, '1d', 'close', dt), pre-adjusted: {:.2f} us per call".format(BAR_COUNT, ours * 1e6))
        print("plain NumPy baseline:                                {:.2f} us per call".format(base * 1e6))
        print("ratio gateway / NumPy: {:.2f} (aim: <= 2.00)".format(ours / base))
        if ARGS.compare:
            compare(path)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
