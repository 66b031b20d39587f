"""A whole daily back-test: the sample moving-average cross strategy (20
closes of every stock through history_bars each day) over a generated bundle.

Prints days per second against three baselines measured in the same run (the
same back-test with history_bars bound straight to the data gateway, the bare
run loop with an empty strategy, and the strategy's history requests made to
the gateway without run loop or API), the peak resident
memory, the cost of the API's history_bars against the gateway's own for the
same requests, and from a cProfile profile the share of time spent in
Python source rather than in the compiled modules.

    .venv/bin/python bench/bench_backtest.py [n_stocks] [n_days]
"""
import cProfile
import datetime
import os
import pstats
import resource
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "src")
sys.path.insert(0, SRC)

from zenvora.backtest.loop import Backtest, make_config  # noqa: E402
from zenvora.core.script_loader import FileScriptLoader, SourceCodeScriptLoader  # noqa: E402
from zenvora.environment import Environment  # noqa: E402

STRATEGY = os.path.join(SRC, "zenvora", "backtest", "sample_strategy.py")
EMPTY = "def handle_bar(context, bar_dict):\n    pass\n"
PROFILED_DAYS = 250
RATIO_CALLS = 20000


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2 ** 20


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def backtest(bundle, start, end, loader, strategy_file="strategy.py"):
    config = make_config(start, end, {"STOCK": 10000000.0}, "000300.XSHG", strategy_file)
    return Backtest(bundle, config, loader)


def timed_run(run):
    start = time.perf_counter()
    run.run()
    return len(run.trading_dates) / (time.perf_counter() - start)


def gateway_history_rate(run):
    """The same run, history_bars in the strategy's scope bound straight to the
    gateway: the run loop and strategy without the API's guard and rules."""
    env = run.env
    gateway_history = env.data_gateway.history_bars
    run.scope["history_bars"] = lambda stock, count, frequency, fields: gateway_history(
        stock, count, frequency, fields, env.calendar_dt)
    return timed_run(run)


def direct_history(run):
    """The strategy's history requests and averages made straight to the gateway, per day."""
    gateway = run.env.data_gateway
    stocks = [i.order_book_id for i in gateway.all_instruments(["CS"])]
    history_bars = gateway.history_bars
    start = time.perf_counter()
    for day in run.trading_dates:
        dt = datetime.datetime.combine(day, datetime.time(15))
        for stock in stocks:
            closes = history_bars(stock, 20, "1d", "close", dt)
            if closes is not None and len(closes) == 20:
                closes[-5:].sum() / 5 > closes.sum() / 20
    return len(run.trading_dates) / (time.perf_counter() - start)


def api_to_gateway_ratio(run):
    """history_bars through the strategy API (phase guard, argument rules,
    body) against the gateway's own history_bars for the same requests."""
    from zenvora.api.core_api import history_bars as api_history_bars
    from zenvora.const import EXECUTION_PHASE
    from zenvora.phase_context import PhaseContext

    env = run.env
    gateway = env.data_gateway
    stocks = [i.order_book_id for i in gateway.all_instruments(["CS"])]
    calls = [stocks[i % len(stocks)] for i in range(RATIO_CALLS)]
    dt = env.calendar_dt
    with PhaseContext(EXECUTION_PHASE.ON_BAR):
        for stock in stocks:
            a, b = api_history_bars(stock, 20, "1d", "close"), gateway.history_bars(stock, 20, "1d", "close", dt)
            assert (a is None and b is None) or (a == b).all()

        def api():
            for stock in calls:
                api_history_bars(stock, 20, "1d", "close")

        def direct():
            for stock in calls:
                gateway.history_bars(stock, 20, "1d", "close", dt)

        api_time = min(_time(api) for _ in range(3)) / RATIO_CALLS
        gateway_time = min(_time(direct) for _ in range(3)) / RATIO_CALLS
    return api_time, gateway_time


def _time(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def python_share(run):
    """(share of profiled time in functions of Python source, the largest
    contributors by file).  cProfile sees no frame of a compiled module: the
    time of a compiled call is charged to the Python function that made it,
    so the share is an upper bound."""
    profile = cProfile.Profile()
    profile.enable()
    run.run()
    profile.disable()
    stats = pstats.Stats(profile).stats
    total = sum(entry[2] for entry in stats.values())
    by_file = {}
    for (filename, _, _), entry in stats.items():
        if filename.endswith(".py"):
            key = os.path.relpath(filename, ROOT) if filename.startswith(ROOT) else os.path.basename(filename)
            by_file[key] = by_file.get(key, 0.0) + entry[2]
    python = sum(by_file.values())
    top = sorted(by_file.items(), key=lambda kv: -kv[1])[:6]
    return python / total, [(name, t / total) for name, t in top]


def main():
    n_stocks = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    n_days = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    workdir = tempfile.mkdtemp(prefix="zv-bench-")
    bundle = os.path.join(workdir, "bundle")
    try:
        start = time.perf_counter()
        # Written by a child process, so this one's peak memory is the back-test's.
        subprocess.run([sys.executable, "-m", "zenvora", "make-sample-bundle", bundle, "--stocks", str(n_stocks),
                        "--days", str(n_days)], check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, PYTHONPATH=SRC))
        print("bundle: {} stocks x {} days written in {:.1f} s".format(n_stocks, n_days, time.perf_counter() - start))
        first, last = datetime.date(2000, 1, 1), datetime.date(2100, 1, 1)

        rss_start = rss_mib()
        run = backtest(bundle, first, last, FileScriptLoader(STRATEGY), STRATEGY)
        days = len(run.trading_dates)
        strategy_rate = timed_run(run)
        trades = len(run.broker.trades)
        net_value = run.net_values[-1]
        peak = peak_rss_mib()
        Environment.del_instance()

        unguarded_rate = gateway_history_rate(backtest(bundle, first, last, FileScriptLoader(STRATEGY), STRATEGY))
        Environment.del_instance()
        bare_rate = timed_run(backtest(bundle, first, last, SourceCodeScriptLoader(EMPTY)))
        Environment.del_instance()
        probe = backtest(bundle, first, last, SourceCodeScriptLoader(EMPTY))
        direct_rate = direct_history(probe)
        probe.env.calendar_dt = probe.env.trading_dt = datetime.datetime.combine(probe.trading_dates[-1],
                                                                                 datetime.time(15))
        api_time, gateway_time = api_to_gateway_ratio(probe)
        Environment.del_instance()

        profiled = backtest(bundle, first, first.replace(year=2006), FileScriptLoader(STRATEGY), STRATEGY)
        profiled.trading_dates = profiled.trading_dates[:PROFILED_DAYS]
        share, top = python_share(profiled)

        print("back-test: {} days x {} stocks, {} trades, final unit net value {:.4f}".format(
            days, n_stocks, trades, net_value))
        print("  sample strategy:                  {:8.1f} days/s  (aim: >= 150)".format(strategy_rate))
        print("  bare run loop, empty strategy:    {:8.1f} days/s  ratio strategy/bare    {:.3f}".format(
            bare_rate, strategy_rate / bare_rate))
        print("  history_bars bound to the gateway:{:8.1f} days/s  ratio strategy/unguarded {:.3f}".format(
            unguarded_rate, strategy_rate / unguarded_rate))
        print("  same history straight to gateway: {:8.1f} days/s  ratio strategy/direct  {:.3f}".format(
            direct_rate, strategy_rate / direct_rate))
        print("peak resident memory: {:.1f} MiB ({:.1f} MiB before the back-test was set up)".format(peak, rss_start))
        print("history_bars(id, 20, '1d', 'close'): API {:.2f} us, gateway {:.2f} us per call, "
              "ratio API/gateway {:.2f} (aim: <= 2.00)".format(api_time * 1e6, gateway_time * 1e6,
                                                              api_time / gateway_time))
        print("cProfile over {} days: {:.0%} of the time in Python source (an upper bound: compiled calls are "
              "charged to their Python callers)".format(PROFILED_DAYS, share))
        for name, part in top:
            print("  {:5.1%}  {}".format(part, name))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
