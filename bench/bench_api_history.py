"""Cost of the strategy API's history_bars(id, 20, "1d", "close") in a bar
phase against DataGateway.history_bars for the same request (the same id,
count, field, end time and keywords), both measured in this run.

The API call adds the phase guard, the argument rules and the body's choice
of end date; the aim is that all of it costs at most a quarter of the
gateway's own answer, a ratio of 1.25 or less.  The split shows each layer:
the body alone, the argument rules around it (called alone), the phase guard
around both.  Called whole, the guard and the instrument rule pass the
phase and the instrument they read to the body, which then reads them no
more: the guard's share is what the whole call adds to the rules called
alone, less what passing them on saves, and may be below zero.

    .venv/bin/python bench/bench_api_history.py [n_stocks] [n_days] [--compare SRC]

--compare SRC also measures the ratios of another built source tree (such as
an untouched checkout) in child interpreters, alternating with this tree's,
over one bundle; each ratio is taken within one process.
"""
import json
import time
import types

from compare import measure_in_child, parse_args  # noqa: E402

ARGS = parse_args(__doc__.splitlines()[0], [("n_stocks", 300), ("n_days", 2000)])

import large_bundle as bundle_gateway  # noqa: E402
import zenvora.api.core_api as api  # noqa: E402
from zenvora.const import EXECUTION_PHASE  # noqa: E402
from zenvora.data.data_gateway import DataGateway  # noqa: E402
from zenvora.data.local_data_source import LocalDataSource  # noqa: E402
from zenvora.environment import Environment  # noqa: E402
from zenvora.phase_context import PhaseContext  # noqa: E402

BAR_COUNT = 20
DAYS = 20


def best_of(fns, repeat=15):
    """Best time of each function, rounds interleaved so that load on the
    machine falls on all alike."""
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            start = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - start)
    return best


def measure(path, days):
    """Microseconds per call of each layer, by name."""
    gateway = DataGateway(LocalDataSource(path))
    config = types.SimpleNamespace(base=types.SimpleNamespace(frequency="1d"), extra=types.SimpleNamespace())
    env = Environment(config)
    env.set_data_gateway(gateway)

    ids = bundle_gateway.large_ids(ARGS.n_stocks)
    run_days = [d.to_pydatetime() for d in days[len(days) - DAYS:]]
    calls = len(ids) * len(run_days)
    guarded = api.history_bars
    ruled = guarded.__wrapped__            # the argument rules around the body
    body = ruled.__wrapped__

    def timed(history_bars, **keywords):
        def run():
            for when in run_days:
                env.trading_dt = env.calendar_dt = when
                for obid in ids:
                    history_bars(obid, BAR_COUNT, "1d", "close", **keywords)
        return run

    def run_gateway():
        history_bars = gateway.history_bars
        for when in run_days:
            env.trading_dt = env.calendar_dt = when
            for obid in ids:
                history_bars(obid, BAR_COUNT, "1d", "close", when, skip_suspended=True, include_now=False,
                             adjust_type="pre", adjust_orig=when)

    def run_keyword():
        history_bars = guarded
        for when in run_days:
            env.trading_dt = env.calendar_dt = when
            for obid in ids:
                history_bars(obid, BAR_COUNT, "1d", fields="close")

    with PhaseContext(EXECUTION_PHASE.ON_BAR):
        env.trading_dt = env.calendar_dt = run_days[-1]
        for obid in ids:        # every side warm, and the same answers
            a = guarded(obid, BAR_COUNT, "1d", "close")
            b = gateway.history_bars(obid, BAR_COUNT, "1d", "close", run_days[-1], adjust_orig=run_days[-1])
            assert a.tolist() == b.tolist()
        names = ["api", "keyword", "rules", "body", "gateway"]
        times = best_of([timed(guarded), run_keyword, timed(ruled), timed(body), run_gateway])
    return {name: t / calls * 1e6 for name, t in zip(names, times)}


def report(us, label="this tree"):
    gw = us["gateway"]
    print("{}: API {:.2f} us, by keyword {:.2f} us, gateway {:.2f} us per call".format(
        label, us["api"], us["keyword"], gw))
    print("  ratio API / gateway {:.2f} (aim: <= 1.25); by keyword {:.2f}".format(us["api"] / gw, us["keyword"] / gw))
    print("  over the gateway: body {:+.2f} us, argument rules {:+.2f} us, phase guard and what it passes on {:+.2f} us".format(
        us["body"] - gw, us["rules"] - us["body"], us["api"] - us["rules"]))


def compare(path):
    """This tree's ratios against another tree's, each in a fresh child
    interpreter, alternating; each layer's best time of each tree (a best
    ratio would pick the round whose gateway timing the load slowed most)."""
    def child(src):
        return measure_in_child(__file__, ARGS, src, path)

    best = {}
    for _ in range(ARGS.rounds):
        for src in (ARGS.compare, ARGS.src):
            us = child(src)
            best[src] = {name: min(t, best[src][name]) for name, t in us.items()} if src in best else us
    report(best[ARGS.src])
    report(best[ARGS.compare], ARGS.compare)
    print("ratio API / gateway of the best times over {} alternating runs: this tree {:.2f}, {} {:.2f}".format(
        ARGS.rounds, best[ARGS.src]["api"] / best[ARGS.src]["gateway"], ARGS.compare,
        best[ARGS.compare]["api"] / best[ARGS.compare]["gateway"]))


def main():
    if ARGS.bundle:
        import pandas as pd
        days = pd.bdate_range("2005-01-04", periods=ARGS.n_days)
        print(json.dumps(measure(ARGS.bundle, days)))
        return
    with bundle_gateway.temporary_large_bundle(ARGS.n_stocks, ARGS.n_days) as (path, days):
        print("{} stocks x {} days, {} calls per round".format(ARGS.n_stocks, ARGS.n_days, ARGS.n_stocks * DAYS))
        if ARGS.compare:
            compare(path)
        else:
            report(measure(path, days))


if __name__ == "__main__":
    main()
