"""Cost of an order inside a running back-test (the sample moving-average
strategy's `order` and `order_to` calls, from the API to the fill) against
the same order placed in isolation, warm.

    .venv/bin/python bench/bench_orders.py [n_stocks] [n_days] [--compare SRC] [--rounds N]

In the run, each order is of another stock than the one before and follows
the strategy's history requests of the day, so it meets the day's first
look-ups of that stock (bar map, price board) and caches that the strategy
has filled with other work.  In isolation, after the run, the same stocks
are bought 100 shares at a time over and over in a bar phase: everything
the order's path touches is warm.

--compare SRC times another built source tree (for instance an untouched
checkout, built in place) against this one on the same bundle, each in
fresh child interpreters, alternating, best of --rounds.
"""
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from compare import alternate, best_of, measure_in_child, parse_args  # noqa: E402

ARGS = parse_args(__doc__.splitlines()[0], [("n_stocks", 300), ("n_days", 2000)])

FIRST, LAST = datetime.date(2000, 1, 1), datetime.date(2100, 1, 1)
ISOLATED_STOCKS = 50
ISOLATED_ROUNDS = 20


def backtest(bundle):
    from zenvora.backtest.loop import Backtest, make_config
    from zenvora.core.script_loader import FileScriptLoader
    from zenvora.environment import Environment
    strategy = os.path.join(ARGS.src, "zenvora", "backtest", "sample_strategy.py")
    Environment.del_instance()
    config = make_config(FIRST, LAST, {"STOCK": 10000000.0}, "000300.XSHG", strategy)
    return Backtest(bundle, config, FileScriptLoader(strategy))


def in_run(bundle):
    """(the back-test, seconds per order placed by the strategy, orders, seconds of the whole run)."""
    run = backtest(bundle)
    spent = [0.0, 0]
    for name in ("order", "order_to"):
        api = run.scope[name]

        def timed(*args, _api=api, **kwargs):
            start = time.perf_counter()
            try:
                return _api(*args, **kwargs)
            finally:
                spent[0] += time.perf_counter() - start
                spent[1] += 1
        run.scope[name] = timed
    start = time.perf_counter()
    run.run()
    whole = time.perf_counter() - start
    return run, spent[0] / spent[1], spent[1], whole


def isolated(run):
    """Seconds per warm buy of 100 shares of a stock already held, placed
    through the API in a bar phase on the run's last day."""
    from zenvora.const import EXECUTION_PHASE
    from zenvora.phase_context import PhaseContext
    env = run.env
    stocks = [i.order_book_id for i in env.data_gateway.all_instruments(["CS"])]
    bars = [env.bar_dict[s] for s in stocks]
    # Stocks that trade that day below their limit-up price: every buy fills.
    stocks = [s for s, bar in zip(stocks, bars) if bar.volume and bar.close < bar.limit_up][:ISOLATED_STOCKS]
    env.portfolio.stock_account._total_cash = 1e15  # every buy fills
    order = run.scope["order"]

    def buys():
        for _ in range(ISOLATED_ROUNDS):
            for stock in stocks:
                order(stock, 100)
    with PhaseContext(EXECUTION_PHASE.ON_BAR):
        for stock in stocks:
            order(stock, 100)
        return best_of(buys, repeat=3) / (ISOLATED_ROUNDS * len(stocks))


def child_timing(bundle):
    run, per_order, orders, whole = in_run(bundle)
    print(json.dumps([per_order, isolated(run), whole, orders]))


def main():
    if ARGS.bundle:
        child_timing(ARGS.bundle)
        return
    n_stocks, n_days = ARGS.sizes
    workdir = tempfile.mkdtemp(prefix="zv-bench-orders-")
    bundle = os.path.join(workdir, "bundle")
    try:
        subprocess.run([sys.executable, "-m", "zenvora", "make-sample-bundle", bundle, "--stocks", str(n_stocks),
                        "--days", str(n_days)], check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, PYTHONPATH=ARGS.src))
        if ARGS.compare:
            ours, theirs = alternate(__file__, ARGS, bundle)
        else:
            ours, theirs = measure_in_child(__file__, ARGS, ARGS.src, bundle), None
        trees = [("this tree", ours)] + ([(ARGS.compare, theirs)] if theirs else [])
        print("{} stocks x {} days, {} orders placed by the strategy; best of {} round(s)".format(
            n_stocks, n_days, int(ours[3]), ARGS.rounds if theirs else 1))
        for name, (per_order, alone, whole, _) in trees:
            print("  {:<30} in the run {:6.2f} us per order, isolated {:6.2f} us, in-run/isolated {:.2f}, "
                  "whole run {:.2f} s".format(name, per_order * 1e6, alone * 1e6, per_order / alone, whole))
        if theirs:
            print("  ratio this/other: in the run {:.2f}, isolated {:.2f}, whole run {:.2f}".format(
                ours[0] / theirs[0], ours[1] / theirs[1], ours[2] / theirs[2]))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
