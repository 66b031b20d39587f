"""Cost of pre- and post-adjusted history windows against the same windows
unadjusted, through DataGateway.history_bars, all measured in one run.

A window that needs no adjustment carries the base factor at both ends (no ex-rights change
between its first bar and the adjustment origin): it is answered unadjusted,
and the aim is that it costs at most 1.3 times the unadjusted request.  A
window with a change inside is adjusted bar by bar.

    .venv/bin/python bench/bench_adjust.py [n_stocks] [n_days] [--compare SRC]

The zenvora timed is this tree's src/ (or --src).  --compare SRC also times another built source tree (an earlier
checkout built in place) on the same bundle and queries, each tree in fresh
child interpreters, alternating, and prints both tables.
"""
import json
import os
import random
import shutil
import tempfile
import time

from compare import measure_in_child, parse_args  # noqa: E402

ARGS = parse_args(__doc__.splitlines()[0], [("n_stocks", 300), ("n_days", 2000)])

import numpy as np  # noqa: E402

import large_bundle as bundle_gateway  # noqa: E402
import zenvora  # noqa: E402
from zenvora.backtest import sample_bundle as bw  # noqa: E402
from zenvora.data.data_gateway import DataGateway  # noqa: E402
from zenvora.data.local_data_source import LocalDataSource  # noqa: E402

BAR_COUNT = 20
QUERIES = 1000
ROUNDS = 30
FIRST_CHANGE = 1000   # the day of each stock's first ex-cum factor row
CHANGE_EVERY = 250    # and of every later one
FIELD_SETS = [("close", "close"), ("5 fields", ["open", "high", "low", "close", "volume"])]


def write_bundle(path, n_stocks, n_days):
    """The large test bundle, its ex-cum factors replaced: every stock's first
    factor row on day FIRST_CHANGE, then one every CHANGE_EVERY days."""
    path, days = bundle_gateway.write_large_bundle(path, n_stocks, n_days)
    change_days = list(range(FIRST_CHANGE, n_days, CHANGE_EVERY))
    stamps = [int(d.strftime("%Y%m%d")) for d in days[change_days]]
    factors = {obid: [(d, 1.0 + 0.25 * (k + 1)) for k, d in enumerate(stamps)]
               for obid in bundle_gateway.large_ids(n_stocks)}
    target = os.path.join(path, "ex_cum_factor.bcolz")
    shutil.rmtree(target)
    bw.write_factors(target, "start_date", "ex_cum_factor", factors)
    return path


def cases(n_stocks, n_days):
    """(name, adjust type, [(id, end day index)]) for each kind of window.
    Windows keep 2 * BAR_COUNT days away from a change when they must not
    hold one, as suspended days stretch a window of trading rows."""
    rng = random.Random(5)
    ids = bundle_gateway.large_ids(n_stocks)
    changes = list(range(FIRST_CHANGE, n_days, CHANGE_EVERY))
    unchanged_ends = [e for e in range(2 * BAR_COUNT, n_days)
                  if not any(e - 2 * BAR_COUNT < c <= e for c in changes)]
    changing_ends = [c + k for c in changes for k in range(BAR_COUNT // 2) if c + k < n_days]
    before_first = [e for e in unchanged_ends if e < FIRST_CHANGE]
    after_first = [e for e in unchanged_ends if e >= FIRST_CHANGE]

    def pick(ends):
        return [(rng.choice(ids), rng.choice(ends)) for _ in range(QUERIES)]

    return [
        ("pre, no adjustment needed", "pre", pick(unchanged_ends)),
        ("pre, change inside", "pre", pick(changing_ends)),
        ("post, no adjustment needed (no factor yet)", "post", pick(before_first)),
        ("post, factor in force (no change inside)", "post", pick(after_first)),
    ]


def measure(path):
    """Best seconds per call of every (case, fields) pair, adjusted and
    unadjusted, rounds interleaved so that load falls on all alike."""
    import pandas as pd

    gateway = DataGateway(LocalDataSource(path))
    days = [d.to_pydatetime() for d in pd.bdate_range("2005-01-04", periods=ARGS.n_days)]
    history_bars = gateway.history_bars
    runs = []
    for name, adjust_type, picked in cases(ARGS.n_stocks, ARGS.n_days):
        queries = [(obid, days[e]) for obid, e in picked]
        for label, fields in FIELD_SETS:
            for kind in (adjust_type, "none"):
                def run(queries=queries, fields=fields, kind=kind):
                    for obid, when in queries:
                        history_bars(obid, BAR_COUNT, "1d", fields, when, skip_suspended=True, include_now=False,
                                     adjust_type=kind, adjust_orig=when)
                runs.append(((name, label, kind), run))
                run()  # warm: every stock's bars are memoised
        # windows that need no adjustment must come back exactly as stored
        if "no adjustment needed" in name:
            for obid, when in queries[:200]:
                a = history_bars(obid, BAR_COUNT, "1d", "close", when, adjust_type=adjust_type, adjust_orig=when)
                b = history_bars(obid, BAR_COUNT, "1d", "close", when, adjust_type="none", adjust_orig=when)
                assert np.array_equal(a, b) and a.dtype == b.dtype and a.flags.writeable == b.flags.writeable
    # Each adjusted run and its unadjusted partner go over the same windows, so
    # the second of the two finds them in the cache: their order alternates.
    best = [float("inf")] * len(runs)
    for round_no in range(ROUNDS):
        for pair in range(0, len(runs), 2):
            for i in ((pair, pair + 1) if round_no % 2 == 0 else (pair + 1, pair)):
                start = time.perf_counter()
                runs[i][1]()
                best[i] = min(best[i], time.perf_counter() - start)
    return {"|".join(key): t / QUERIES for (key, _), t in zip(runs, best)}


def report(title, timings):
    print(title)
    print("  {:<44} {:<9} {:>10} {:>11} {:>7}".format("window", "fields", "adjusted", "unadjusted", "ratio"))
    for name, adjust_type, _ in cases(ARGS.n_stocks, ARGS.n_days):
        for label, _ in FIELD_SETS:
            adjusted = timings["|".join((name, label, adjust_type))]
            plain = timings["|".join((name, label, "none"))]
            print("  {:<44} {:<9} {:>7.2f} us {:>8.2f} us {:>7.2f}".format(
                name, label, adjusted * 1e6, plain * 1e6, adjusted / plain))


def compare(path):
    def child(src):
        return measure_in_child(__file__, ARGS, src, path)

    ours_src = ARGS.src
    best = {ours_src: {}, ARGS.compare: {}}
    for _ in range(ARGS.rounds):
        for src in (ARGS.compare, ours_src):
            for key, value in child(src).items():
                best[src][key] = min(best[src].get(key, float("inf")), value)
    report("{} (best of {} alternating runs):".format(ARGS.compare, ARGS.rounds), best[ARGS.compare])
    report("{} (best of {} alternating runs):".format(ours_src, ARGS.rounds), best[ours_src])


def main():
    if ARGS.bundle:
        print(json.dumps(measure(ARGS.bundle)))
        return
    workdir = tempfile.mkdtemp(prefix="zv-bench-")
    try:
        path = write_bundle(os.path.join(workdir, "bundle"), ARGS.n_stocks, ARGS.n_days)
        print("{} stocks x {} days, windows of {} bars, {} calls per case".format(
            ARGS.n_stocks, ARGS.n_days, BAR_COUNT, QUERIES))
        if ARGS.compare:
            compare(path)
        else:
            report("zenvora from {}:".format(os.path.dirname(os.path.dirname(zenvora.__file__))), measure(path))
        print("aim: a window that needs no adjustment costs at most 1.30 times the unadjusted request")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
