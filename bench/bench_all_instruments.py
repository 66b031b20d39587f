"""all_instruments as a strategy calls it, in a bar phase over a large
bundle, split into its parts: the gateway's walk by day and type, the
suspension queries of the listed stocks and the pandas frame of the answer.

    .venv/bin/python bench/bench_all_instruments.py [n_stocks] [--compare SRC]

Prints microseconds per call of the API ("CS", the full form, and every type,
the summary form) and of each part, and the API's cost against the sum of its
parts.  --compare SRC times the API of another built source tree on the same
bundle, each in fresh child interpreters, alternating, and prints the best of
each.
"""
import argparse
import json
import os
import tempfile
import types

from compare import best_of, measure_in_child, parse_args  # noqa: E402

ARGS = parse_args(__doc__, [("n_stocks", 300)], rounds=5,
                  formatter_class=argparse.RawDescriptionHelpFormatter)

import pandas as pd  # noqa: E402

import large_bundle  # noqa: E402
import zenvora.api.core_api as api  # noqa: E402
from zenvora.const import EXECUTION_PHASE  # noqa: E402
from zenvora.data.data_gateway import DataGateway  # noqa: E402
from zenvora.data.local_data_source import LocalDataSource  # noqa: E402
from zenvora.environment import Environment  # noqa: E402
from zenvora.phase_context import PhaseContext  # noqa: E402

CALLS = 50
REPEAT = 7


def per_call(fn):
    def run():
        for _ in range(CALLS):
            fn()
    return best_of(run, REPEAT) / CALLS * 1e6


def measure(path):
    """Microseconds per call, by name."""
    gateway = DataGateway(LocalDataSource(path))
    config = types.SimpleNamespace(base=types.SimpleNamespace(frequency="1d"), extra=types.SimpleNamespace())
    env = Environment(config)
    env.set_data_gateway(gateway)
    when = gateway.get_trading_calendar()[-5].to_pydatetime()
    env.trading_dt = env.calendar_dt = when
    PhaseContext.stack.stack[:] = [PhaseContext(EXECUTION_PHASE.ON_BAR)]

    listed = gateway.all_instruments({"CS"}, when)
    ids = [ins.order_book_id for ins in listed]
    records = [ins.__dict__ for ins in listed]
    return {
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
        path, _ = large_bundle.write_large_bundle(os.path.join(workdir, "bundle"), ARGS.n_stocks, 300)
        ours = measure(path)
        parts = ours["gateway walk"] + ours["suspension queries"] + ours["frame"]
        print("{} stocks listed; microseconds per call".format(ours["stocks"]))
        for name in ("api CS", "api every type", "gateway walk", "suspension queries", "frame"):
            print("  {:<20} {:8.1f}".format(name, ours[name]))
        print("api CS against its parts: {:.2f}".format(ours["api CS"] / parts))
        if ARGS.compare:
            best = {ARGS.src: {}, ARGS.compare: {}}
            for _ in range(ARGS.rounds):
                for src in (ARGS.compare, ARGS.src):
                    got = measure_in_child(__file__, ARGS, src, path)
                    for name, value in got.items():
                        best[src][name] = min(best[src].get(name, float("inf")), value)
            print("best of {} alternating runs (this tree / {}):".format(ARGS.rounds, ARGS.compare))
            for name in ("api CS", "api every type", "gateway walk", "suspension queries", "frame"):
                a, b = best[ARGS.src][name], best[ARGS.compare][name]
                print("  {:<20} {:8.1f} / {:8.1f} us, ratio {:.3f}".format(name, a, b, a / b))


if __name__ == "__main__":
    main()
