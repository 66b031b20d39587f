"""A whole daily back-test: the sample moving-average cross strategy (20
closes of every stock trading that day through history_bars) over a
generated bundle, and where its time goes.

One recording run notes the stocks the strategy asks for on each day.  The
same requests are then replayed without run loop, day by day: once straight
to the gateway, unadjusted, with the strategy's own arithmetic (the parts of
a back-test), and once through the strategy API's history_bars with the same
arithmetic.  Per stock-day asked, the split is

    parts      the replay against the gateway
    API        the API replay less the parts (phase guard, argument rules,
               adjustment)
    run loop   the whole back-test less the API replay (events, clocks,
               orders, accounts, broker, price board, bar map, portfolio)

Every measure is the best of --rounds rounds, the rounds interleaved so that
load on the machine falls on all of them alike.  Also printed: the bare run
loop (an empty strategy), the peak resident memory, the API's history_bars
against the gateway's own for one request, and from a cProfile profile the
share of time spent in Python source.  The recording run also times the
strategy's other API calls (orders, plots, its stock list), the listeners
of the run's events and the bar map's misses (the first of a stock has the
data source read the stock's whole history), to show where the run loop's
time goes.

    .venv/bin/python bench/bench_backtest.py [n_stocks] [n_days] [--src SRC] [--rounds N]

--src times another built source tree (for instance an earlier checkout,
built in place) with its own sample strategy.
"""
import argparse
import collections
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


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("n_stocks", type=int, nargs="?", default=300)
    parser.add_argument("n_days", type=int, nargs="?", default=2000)
    parser.add_argument("--src", default=os.path.join(ROOT, "src"), help="the source tree whose zenvora is timed")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of every measure; the best counts")
    return parser.parse_args()


ARGS = parse_args()
SRC = os.path.abspath(ARGS.src)
sys.path.insert(0, SRC)

from zenvora.backtest.loop import Backtest, make_config  # noqa: E402
from zenvora.const import EXECUTION_PHASE  # noqa: E402
from zenvora.core.script_loader import FileScriptLoader, SourceCodeScriptLoader  # noqa: E402
from zenvora.environment import Environment  # noqa: E402
from zenvora.phase_context import PhaseContext  # noqa: E402

STRATEGY = os.path.join(SRC, "zenvora", "backtest", "sample_strategy.py")
EMPTY = "def handle_bar(context, bar_dict):\n    pass\n"
BAR_TIME = datetime.time(15)
FIRST, LAST = datetime.date(2000, 1, 1), datetime.date(2100, 1, 1)
PROFILED_DAYS = 250
RATIO_CALLS = 20000


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2 ** 20


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def backtest(bundle, source=None, last=LAST):
    """A fresh back-test of the sample strategy (or of `source`) over the bundle."""
    Environment.del_instance()
    loader = FileScriptLoader(STRATEGY) if source is None else SourceCodeScriptLoader(source)
    config = make_config(FIRST, last, {"STOCK": 10000000.0}, "000300.XSHG",
                         STRATEGY if source is None else "strategy.py")
    return Backtest(bundle, config, loader)


def timed_run(run):
    start = time.perf_counter()
    run.run()
    return time.perf_counter() - start


def _timing(totals, name, fn):
    def timed(*args, **kwargs):
        start = time.perf_counter()
        try:
            return fn(*args, **kwargs)
        finally:
            totals[name] += time.perf_counter() - start
    return timed


def record_requests(bundle):
    """One run whose history_bars notes each request (the stocks asked on
    each day) and whose other API calls and event listeners are timed:
    (the run, the requests, seconds by call)."""
    run = backtest(bundle)
    api_history = run.scope["history_bars"]
    asked = [[]]

    def history_bars(order_book_id, *args, **kwargs):
        asked[-1].append(order_book_id)
        return api_history(order_book_id, *args, **kwargs)

    run.scope["history_bars"] = history_bars
    totals = collections.defaultdict(float)
    for name in ("order", "order_to", "plot", "all_instruments"):
        run.scope[name] = _timing(totals, "API " + name, run.scope[name])
    bus = run.env.event_bus
    for event_type, handlers in list(bus._listeners.items()):
        bus._listeners[event_type] = [
            _timing(totals, "{} {}.{}".format(event_type.name, type(getattr(h, "__self__", h)).__name__,
                                              getattr(h, "__name__", "?")), h) for h in handlers]
    # The bar map's misses: the first of an instrument has the data source read its whole history.
    gateway, seen = run.env.data_gateway, set()
    get_bar = gateway.get_bar

    def timed_get_bar(order_book_id, *args, **kwargs):
        name = "bar map misses, later ones" if order_book_id in seen else "bar map misses, first of a stock"
        seen.add(order_book_id)
        return _timing(totals, name, get_bar)(order_book_id, *args, **kwargs)

    gateway.get_bar = timed_get_bar
    run.run(on_day=lambda day: asked.append([]))
    return run, asked[:-1], totals, len(seen)


def replay(requests, history_bars, days, fast, slow, on_day=None):
    """The strategy's requests and arithmetic, day by day, without run loop:
    history_bars(stock, dt) answers each request.  Returns the seconds taken."""
    above = {}
    start = time.perf_counter()
    for day, stocks in zip(days, requests):
        dt = datetime.datetime.combine(day, BAR_TIME)
        if on_day is not None:
            on_day(dt)
        for stock in stocks:
            closes = history_bars(stock, dt)
            if closes is None or len(closes) < slow:
                continue
            is_above = bool(closes[-fast:].sum() / fast > closes.sum() / slow)
            was_above = above.get(stock)
            above[stock] = is_above
            if was_above is None or is_above == was_above:
                continue
    return time.perf_counter() - start


def replay_parts(gateway, requests, days, fast, slow):
    history_bars = gateway.history_bars

    def request(stock, dt):
        return history_bars(stock, slow, "1d", "close", dt, adjust_type="none")
    return replay(requests, request, days, fast, slow)


def replay_api(probe, requests, days, fast, slow):
    """The same requests through the strategy API in a bar phase, the
    environment's clocks moved to each day."""
    env = probe.env
    api_history = probe.scope["history_bars"]

    def on_day(dt):
        env.calendar_dt = env.trading_dt = dt

    def request(stock, dt):
        return api_history(stock, slow, "1d", "close")
    with PhaseContext(EXECUTION_PHASE.ON_BAR):
        return replay(requests, request, days, fast, slow, on_day)


def api_to_gateway_ratio(probe):
    """history_bars through the strategy API (phase guard, argument rules,
    body) against the gateway's own history_bars for the same requests."""
    env = probe.env
    gateway = env.data_gateway
    api_history = probe.scope["history_bars"]
    env.calendar_dt = env.trading_dt = dt = datetime.datetime.combine(probe.trading_dates[-1], BAR_TIME)
    stocks = [i.order_book_id for i in gateway.all_instruments(["CS"])]
    calls = [stocks[i % len(stocks)] for i in range(RATIO_CALLS)]
    with PhaseContext(EXECUTION_PHASE.ON_BAR):
        for stock in stocks:
            a, b = api_history(stock, 20, "1d", "close"), gateway.history_bars(stock, 20, "1d", "close", dt)
            assert (a is None and b is None) or (a == b).all()

        def api():
            for stock in calls:
                api_history(stock, 20, "1d", "close")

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
    n_stocks, n_days = ARGS.n_stocks, ARGS.n_days
    workdir = tempfile.mkdtemp(prefix="zv-bench-")
    bundle = os.path.join(workdir, "bundle")
    try:
        start = time.perf_counter()
        # Written by a child process, so this one's peak memory is the back-test's.
        subprocess.run([sys.executable, "-m", "zenvora", "make-sample-bundle", bundle, "--stocks", str(n_stocks),
                        "--days", str(n_days)], check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, PYTHONPATH=SRC))
        print("bundle: {} stocks x {} days written in {:.1f} s ({})".format(
            n_stocks, n_days, time.perf_counter() - start, SRC))

        rss_start = rss_mib()
        recorded, requests, call_times, bars_read = record_requests(bundle)
        days = recorded.trading_dates
        fast, slow = recorded.scope["FAST"], recorded.scope["SLOW"]
        stock_days = sum(len(stocks) for stocks in requests)
        different = len(set().union(*requests))
        trades, net_value = len(recorded.broker.trades), recorded.net_values[-1]
        peak = peak_rss_mib()

        whole = parts = api = bare = float("inf")
        for _ in range(ARGS.rounds):
            whole = min(whole, timed_run(backtest(bundle)))
            bare = min(bare, timed_run(backtest(bundle, EMPTY)))
            probe = backtest(bundle, EMPTY)
            parts = min(parts, replay_parts(probe.env.data_gateway, requests, days, fast, slow))
            api = min(api, replay_api(probe, requests, days, fast, slow))
        api_time, gateway_time = api_to_gateway_ratio(backtest(bundle, EMPTY))

        profiled = backtest(bundle, last=FIRST.replace(year=2006))
        profiled.trading_dates = profiled.trading_dates[:PROFILED_DAYS]
        share, top = python_share(profiled)

        per = 1e6 / stock_days
        print("back-test: {} days, {} trades, final unit net value {:.4f}".format(len(days), trades, net_value))
        print("stocks asked: {:.1f} a day on average, {} different ({} in the bundle), {} stock-days".format(
            stock_days / len(days), different, n_stocks, stock_days))
        print("  whole back-test:               {:8.1f} days/s  (aim: >= 500 at 300 stocks)".format(len(days) / whole))
        print("  bare run loop, empty strategy: {:8.1f} days/s".format(len(days) / bare))
        print("per stock-day asked, best of {} rounds:".format(ARGS.rounds))
        print("  parts (gateway history unadjusted + the strategy's arithmetic) {:6.2f} us".format(parts * per))
        print("  API (through history_bars, less the parts)                    +{:6.2f} us".format((api - parts) * per))
        print("  run loop (the whole back-test less the API replay)            +{:6.2f} us".format((whole - api) * per))
        print("  whole back-test                                                {:6.2f} us   "
              "ratio whole/parts {:.2f} (aim: <= 1.5)".format(whole * per, whole / parts))
        print("  of the run loop, the recording run's timed calls (the strategy's other API calls and the"
              " listeners of the run's events):")
        bar_reads = {name: call_times.pop(name) for name in list(call_times) if name.startswith("bar map misses")}
        for name, seconds in sorted(call_times.items(), key=lambda kv: -kv[1])[:8]:
            print("    {:6.2f} us  {}".format(seconds * per, name))
        print("  of the run loop, inside the calls above:")
        for name, seconds in sorted(bar_reads.items()):
            print("    {:6.2f} us  {} (the gateway's get_bar{})".format(
                seconds * per, name, ", {} stocks".format(bars_read) if "first" in name else ""))
        print("peak resident memory: {:.1f} MiB ({:.1f} MiB before the back-test was set up)".format(peak, rss_start))
        print("history_bars(id, 20, '1d', 'close'): API {:.2f} us, gateway {:.2f} us per call, "
              "ratio API/gateway {:.2f}".format(api_time * 1e6, gateway_time * 1e6, api_time / gateway_time))
        print("cProfile over {} days: {:.0%} of the time in Python source (an upper bound: compiled calls are "
              "charged to their Python callers)".format(PROFILED_DAYS, share))
        for name, part in top:
            print("  {:5.1%}  {}".format(part, name))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
