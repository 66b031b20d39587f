"""all_instruments as a strategy calls it, over the sample bundle: inside a
back-test of the sample strategy (which reads its stock list before trading
every 20 days), and in a bar phase on its own, split into its parts: the
gateway's walk by day and type, the suspension queries of the listed stocks
and the pandas frame of the answer.

    .venv/bin/python bench/bench_all_instruments.py [n_stocks] [n_days] [--compare SRC]

Prints microseconds per call of the API ("CS", the full form, and every type,
the summary form) and of each part, and the API's cost against the sum of its
parts.  "api CS in a run" is the median of the sample strategy's own calls in
a back-test over the whole bundle (its first call left out): each comes
after a day of other work, with the caches that back-to-back calls share
gone cold.  --compare SRC times another built source tree on the same bundle,
each in fresh child interpreters, alternating, and prints the best of each.
"""
import argparse
import datetime
import json
import os
import statistics
import tempfile
import time
import types

from compare import best_of, measure_in_child, parse_args  # noqa: E402

ARGS = parse_args(__doc__, [("n_stocks", 300), ("n_days", 600)], rounds=5,
                  formatter_class=argparse.RawDescriptionHelpFormatter)

import pandas as pd  # noqa: E402

import zenvora  # noqa: E402
import zenvora.api.core_api as api  # noqa: E402
from zenvora.backtest import sample_bundle  # noqa: E402
from zenvora.backtest.loop import Backtest, make_config  # noqa: E402
from zenvora.const import EXECUTION_PHASE  # noqa: E402
from zenvora.core.script_loader import FileScriptLoader  # noqa: E402
from zenvora.data.data_gateway import DataGateway  # noqa: E402
from zenvora.data.local_data_source import LocalDataSource  # noqa: E402
from zenvora.environment import Environment  # noqa: E402
from zenvora.phase_context import PhaseContext  # noqa: E402

CALLS = 50
REPEAT = 7
NAMES = ("api CS in a run", "api CS", "api every type", "gateway walk", "suspension queries", "frame")


def per_call(fn):
    def run():
        for _ in range(CALLS):
            fn()
    return best_of(run, REPEAT) / CALLS * 1e6


def in_run(path):
    """Microseconds per call of the sample strategy's all_instruments calls
    in a back-test over the bundle: the median, the first call left out."""
    strategy = os.path.join(os.path.dirname(zenvora.__file__), "backtest", "sample_strategy.py")
    Environment.del_instance()
    config = make_config(datetime.date(2000, 1, 1), datetime.date(2100, 1, 1), {"STOCK": 10000000.0},
                         "000300.XSHG", strategy)
    run = Backtest(path, config, FileScriptLoader(strategy))
    listing, seconds = run.scope["all_instruments"], []

    def timed(*args, **kwargs):
        start = time.perf_counter()
        try:
            return listing(*args, **kwargs)
        finally:
            seconds.append(time.perf_counter() - start)

    run.scope["all_instruments"] = timed
    run.run()
    Environment.del_instance()
    return statistics.median(seconds[1:]) * 1e6


def measure(path):
    """Microseconds per call, by name."""
    ran = in_run(path)
    gateway = DataGateway(LocalDataSource(path))
    config = types.SimpleNamespace(base=types.SimpleNamespace(frequency="1d"), extra=types.SimpleNamespace())
    env = Environment(config)
    env.set_data_gateway(gateway)
    when = gateway.get_trading_calendar()[-5].to_pydatetime().replace(hour=9)
    env.trading_dt = env.calendar_dt = when
    PhaseContext.stack.stack[:] = [PhaseContext(EXECUTION_PHASE.ON_BAR)]

    listed = gateway.all_instruments({"CS"}, when)
    ids = [ins.order_book_id for ins in listed]
    records = [ins.__dict__ for ins in listed]
    return {
        "api CS in a run": ran,
        "api CS": per_call(lambda: api.all_instruments("CS")),
        "api every type": per_call(lambda: api.all_instruments()),
        "gateway walk": per_call(lambda: gateway.all_instruments({"CS"}, when)),
        "suspension queries": per_call(lambda: [gateway.is_suspended(i, when) for i in ids]),
        "frame": per_call(lambda: pd.DataFrame(records)),
        "stocks": len(listed),
    }


def main():
    if ARGS.bundle:
        print(json.dumps(measure(ARGS.bundle)))
        return
    with tempfile.TemporaryDirectory(prefix="zv-bench-") as workdir:
        path = os.path.join(workdir, "bundle")
        sample_bundle.write_sample_bundle(path, ARGS.n_stocks, ARGS.n_days)
        ours = measure(path)
        parts = ours["gateway walk"] + ours["suspension queries"] + ours["frame"]
        print("{} stocks listed on the day timed alone; microseconds per call".format(ours["stocks"]))
        for name in NAMES:
            print("  {:<20} {:8.1f}".format(name, ours[name]))
        print("api CS against its parts: {:.2f}; in a run against alone: {:.2f}".format(
            ours["api CS"] / parts, ours["api CS in a run"] / ours["api CS"]))
        if ARGS.compare:
            best = {ARGS.src: {}, ARGS.compare: {}}
            for _ in range(ARGS.rounds):
                for src in (ARGS.compare, ARGS.src):
                    for name, value in measure_in_child(__file__, ARGS, src, path).items():
                        best[src][name] = min(best[src].get(name, float("inf")), value)
            mine, theirs = best[ARGS.src], best[ARGS.compare]
            print("best of {} alternating runs (this tree / {}):".format(ARGS.rounds, ARGS.compare))
            for name in NAMES:
                a, b = mine[name], theirs[name]
                print("  {:<20} {:8.1f} / {:8.1f} us, ratio {:.3f}".format(name, a, b, a / b))


if __name__ == "__main__":
    main()
