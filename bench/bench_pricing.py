"""Cost of pricing the held positions once a day: the stock account's BAR
listener on a fresh step (price board, bar map, the gateway's get_bar, the
bar's close), per position, with each step of that path timed alone.

    .venv/bin/python bench/bench_pricing.py [n_stocks] [n_days] [--compare SRC]

Per position held, best of --rounds:

    listener   the account's BAR listener: every position priced on a fresh
               step of the bar map and a fresh table of the price board
    board      price_board.get_last_price on a fresh step, alone
    bar map    bar_dict[order_book_id] on a fresh step (a miss)
    get_bar    the gateway's get_bar
    close      bar.close of a bar already made

Also printed: the listener per stock-day of a day of --held positions out of
n_stocks stocks.  --compare SRC times another built source tree the same
way, each tree in fresh child interpreters, alternating, and prints the
ratios this tree / SRC.
"""
import datetime
import random

from compare import best_of, parse_args

ARGS = parse_args(__doc__.splitlines()[0], [("n_stocks", 300), ("n_days", 2000), ("held", 28)])

import large_bundle  # noqa: E402
from zenvora.backtest.loop import Backtest, make_config  # noqa: E402
from zenvora.core.script_loader import SourceCodeScriptLoader  # noqa: E402
from zenvora.environment import Environment  # noqa: E402

STEPS = 300
BAR_TIME = datetime.time(15)
MEASURES = ("listener", "board", "bar map", "get_bar", "close")


def timings(path):
    """Seconds per position of each measure, on the bundle at path."""
    Environment.del_instance()
    config = make_config(datetime.date(2000, 1, 1), datetime.date(2100, 1, 1), {"STOCK": 1e7})
    test = Backtest(path, config, SourceCodeScriptLoader("def handle_bar(context, bar_dict):\n    pass\n"))
    env = test.env
    account, board, bar_dict, gateway = test.account, env.price_board, env.bar_dict, env.data_gateway
    ids = large_bundle.large_ids(ARGS.n_stocks)
    rng = random.Random(3)
    held = rng.sample(ids, ARGS.held)
    for obid in held:
        account.positions.get_or_create(obid)
    days = test.trading_dates[len(test.trading_dates) // 2:]
    steps = [datetime.datetime.combine(days[rng.randrange(len(days))], BAR_TIME) for _ in range(STEPS)]
    for obid in held:  # every stock's bars read and memoised
        gateway.get_bar(obid, steps[0])

    def fresh_step(dt):
        test._set_clock(dt)
        board._on_new_day(None)
        board._on_bar(None)

    def run_listener():
        on_bar = account._on_bar
        for dt in steps:
            fresh_step(dt)
            on_bar(None)

    def run_step():
        for dt in steps:
            fresh_step(dt)

    def run_board():
        get_last_price = board.get_last_price
        for dt in steps:
            fresh_step(dt)
            for obid in held:
                get_last_price(obid)

    def run_map():
        for dt in steps:
            fresh_step(dt)
            for obid in held:
                bar_dict[obid]

    def run_get_bar():
        get_bar = gateway.get_bar
        for dt in steps:
            for obid in held:
                get_bar(obid, dt)

    bars = [gateway.get_bar(obid, dt) for dt in steps[:10] for obid in held]

    def run_close():
        for _ in range(STEPS // 10):
            for bar in bars:
                bar.close

    calls = STEPS * len(held)
    step = best_of(run_step)
    return [(best_of(run_listener) - step) / calls, (best_of(run_board) - step) / calls,
            (best_of(run_map) - step) / calls, best_of(run_get_bar) / calls, best_of(run_close) / calls]


def report(label, figures):
    listener = figures[0]
    print("{}: per position {} us; the listener per stock-day at {} held of {}: {:.3f} us".format(
        label, ", ".join("{} {:.3f}".format(name, t * 1e6) for name, t in zip(MEASURES, figures)),
        ARGS.held, ARGS.n_stocks, listener * ARGS.held / ARGS.n_stocks * 1e6))


def main():
    trees = large_bundle.timed_trees(__file__, ARGS, timings)
    if trees is None:
        return
    ours, theirs = trees
    report("this tree", ours)
    if theirs is not None:
        report(ARGS.compare, theirs)
        print("this tree / {}: {}".format(ARGS.compare, ", ".join(
            "{} {:.2f}".format(name, a / b) for name, a, b in zip(MEASURES, ours, theirs))))


if __name__ == "__main__":
    main()
