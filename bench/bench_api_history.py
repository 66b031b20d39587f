"""Cost of the strategy API's history_bars(id, 20, "1d", "close") in a bar
phase against DataGateway.history_bars for the same request (the same id,
count, field, end time and keywords), both measured in this run.

The API call adds the phase guard, the argument rules and the body's choice
of end date; the aim is that all of it costs no more than the gateway's own
answer, a ratio of 2 or less.

    .venv/bin/python bench/bench_api_history.py [n_stocks] [n_days]
"""
import os
import shutil
import sys
import tempfile
import time
import types

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "src"))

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
    machine falls on both sides alike."""
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            start = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - start)
    return best


def main():
    n_stocks = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    n_days = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    workdir = tempfile.mkdtemp(prefix="zv-bench-")
    try:
        path, days = bundle_gateway.write_large_bundle(os.path.join(workdir, "bundle"), n_stocks, n_days)
        gateway = DataGateway(LocalDataSource(path))
        config = types.SimpleNamespace(base=types.SimpleNamespace(frequency="1d"), extra=types.SimpleNamespace())
        env = Environment(config)
        env.set_data_gateway(gateway)

        ids = bundle_gateway.large_ids(n_stocks)
        run_days = [d.to_pydatetime() for d in days[n_days - DAYS:]]
        calls = len(ids) * len(run_days)

        def run_api():
            history_bars = api.history_bars
            for when in run_days:
                env.trading_dt = env.calendar_dt = when
                for obid in ids:
                    history_bars(obid, BAR_COUNT, "1d", "close")

        def run_api_keyword():
            history_bars = api.history_bars
            for when in run_days:
                env.trading_dt = env.calendar_dt = when
                for obid in ids:
                    history_bars(obid, BAR_COUNT, "1d", fields="close")

        def run_gateway():
            history_bars = gateway.history_bars
            for when in run_days:
                env.trading_dt = env.calendar_dt = when
                for obid in ids:
                    history_bars(obid, BAR_COUNT, "1d", "close", when, skip_suspended=True, include_now=False,
                                 adjust_type="pre", adjust_orig=when)

        with PhaseContext(EXECUTION_PHASE.ON_BAR):
            env.trading_dt = env.calendar_dt = run_days[-1]
            for obid in ids:        # both sides warm, and the same answers
                a = api.history_bars(obid, BAR_COUNT, "1d", "close")
                b = gateway.history_bars(obid, BAR_COUNT, "1d", "close", run_days[-1], adjust_orig=run_days[-1])
                assert a.tolist() == b.tolist()
            ours, keyword, base = (t / calls for t in best_of([run_api, run_api_keyword, run_gateway]))

        print("{} stocks x {} days, {} calls per round".format(n_stocks, n_days, calls))
        print("API history_bars(id, {}, '1d', 'close'):     {:.2f} us per call".format(BAR_COUNT, ours * 1e6))
        print("the same, fields given by keyword:          {:.2f} us per call".format(keyword * 1e6))
        print("DataGateway.history_bars, same request:    {:.2f} us per call".format(base * 1e6))
        print("ratio API / gateway: {:.2f} (aim: <= 2.00); by keyword {:.2f}".format(ours / base, keyword / base))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
