"""Cost of a bar-map miss, `bar_dict[order_book_id]` on a fresh step (the
gateway's get_bar, the source's day-bar search, the bar object), against an
unadjusted 20-bar history_bars request of the gateway in the same process.

    .venv/bin/python bench/bench_bar_map.py [n_stocks] [n_days] [--compare SRC]

--compare SRC times another built source tree the same way, each tree in
fresh child interpreters, alternating, and prints the best of each.
"""
import random

from compare import best_of, parse_args

ARGS = parse_args(__doc__.splitlines()[0], [("n_stocks", 300), ("n_days", 2000)])

import large_bundle  # noqa: E402
from zenvora.data.data_gateway import DataGateway  # noqa: E402
from zenvora.data.local_data_source import LocalDataSource  # noqa: E402
from zenvora.model.bar import BarMap  # noqa: E402

STEPS = 200       # days asked, each a fresh step of the map
PER_STEP = 100    # holdings priced per step, or every stock when fewer
HISTORY = 20


def timings(path):
    """Seconds per bar-map miss and per unadjusted history request on the bundle at path."""
    import pandas as pd

    gateway = DataGateway(LocalDataSource(path))
    days = pd.bdate_range("2005-01-04", periods=ARGS.n_days)
    ids = large_bundle.large_ids(ARGS.n_stocks)
    for obid in ids:  # every stock's bars read and memoised
        gateway.get_bar(obid, days[-1].to_pydatetime())
    rng = random.Random(5)
    steps = [(days[rng.randrange(HISTORY, ARGS.n_days)].to_pydatetime(), rng.sample(ids, min(PER_STEP, len(ids))))
             for _ in range(STEPS)]
    bar_map = BarMap(gateway, "1d")

    def run_map():
        update_dt = bar_map.update_dt
        for dt, held in steps:
            update_dt(dt)
            for obid in held:
                bar_map[obid]

    def run_history():
        history_bars = gateway.history_bars
        for dt, held in steps:
            for obid in held:
                history_bars(obid, HISTORY, "1d", "close", dt, adjust_type="none")

    calls = STEPS * PER_STEP
    return best_of(run_map) / calls, best_of(run_history) / calls


def report(label, miss, history):
    print("{}: bar-map miss {:.3f} us, unadjusted {}-bar history {:.3f} us per call, ratio {:.2f}".format(
        label, miss * 1e6, HISTORY, history * 1e6, miss / history))


def main():
    trees = large_bundle.timed_trees(__file__, ARGS, timings)
    if trees is None:
        return
    ours, theirs = trees
    report("this tree", *ours)
    if theirs is not None:
        report(ARGS.compare, *theirs)
        print("bar-map miss, this tree / {}: {:.3f}".format(ARGS.compare, ours[0] / theirs[0]))


if __name__ == "__main__":
    main()
