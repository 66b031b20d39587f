"""Back-tests run one after another in one process: what a finished run
releases, what a kept one still answers, and the caller's frozen objects."""
import contextlib
import datetime
import gc
import json
import os
import weakref

import pytest

import bundle_writer as bw
from child import run_child

from zenvora.backtest import sample_bundle
from zenvora.backtest.loop import Backtest, RunError, make_config
from zenvora.backtest.result import collect
from zenvora.core.script_loader import SourceCodeScriptLoader
from zenvora.data.local_data_source import LocalDataSource
from zenvora.environment import Environment

SAMPLE_STRATEGY = os.path.join(os.path.dirname(sample_bundle.__file__), "sample_strategy.py")
DAYS = [datetime.date(d // 10000, d // 100 % 100, d % 100) for d in bw.TRADING_DATES]

# Reads history, orders, plots and changes the universe every day; fails on
# the third bar when asked to.
STRATEGY = """
def init(context):
    context.bars = 0
    subscribe("{stock}")

def handle_bar(context, bar_dict):
    context.bars += 1
    history_bars("{stock}", 3, "1d", "close")
    order("{stock}", 100)
    plot("bars", context.bars)
    if context.bars == 3 and {fail}:
        raise ValueError("strategy failed")
"""


def no_environment():
    try:
        Environment.get_instance()
    except RuntimeError:
        return True
    return False


@contextlib.contextmanager
def collector_off():
    """No automatic collection: what is freed meanwhile is freed by reference counts."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def start(bundle_path, refs, fail=False, accounts=None):
    """A back-test over a data source of its own; weak references to the
    source and the environment go to `refs` as they are made."""
    config = make_config(DAYS[0], DAYS[-1], accounts or {"STOCK": 100000.0}, bw.INDEX_300)
    source = LocalDataSource(bundle_path)
    refs.append(weakref.ref(source))
    run = Backtest(bundle_path, config, SourceCodeScriptLoader(STRATEGY.format(stock=bw.STOCK, fail=fail)),
                   data_source=source)
    refs.append(weakref.ref(run.env))
    return run


def note_orders(run, refs, interrupt=False):
    """An on_day hook: weak references to the day's last order and trade go
    to `refs`; with `interrupt`, the third day is interrupted."""
    def on_day(day):
        refs.extend(weakref.ref(x) for x in run.broker.orders[-1:] + run.broker.trades[-1:])
        if interrupt and day == DAYS[2]:
            raise KeyboardInterrupt
    return on_day


def run_and_let_go(bundle_path, refs, fail=False, interrupt=False, accounts=None):
    """Runs a back-test and lets it go: the name of the error that ended it, or None."""
    try:
        run = start(bundle_path, refs, fail, accounts)
        run.run(on_day=note_orders(run, refs, interrupt))
    except BaseException as exc:  # its traceback holds the back-test until here
        return type(exc).__name__
    return None


@pytest.mark.parametrize("how, raised", [
    ({}, None),
    ({"fail": True}, "CustomException"),
    ({"interrupt": True}, "KeyboardInterrupt"),
    # refused in start-up, after the benchmark's bars were memoised
    ({"accounts": {"STOCK": 100000.0, "NO_SUCH_ACCOUNT": 1.0}}, RunError.__name__),
])
def test_a_back_test_let_go_keeps_no_data_alive(bundle_path, empty_environment_registry, how, raised):
    # Freed as it is let go, without waiting for the collector.
    refs = []
    with collector_off():
        assert run_and_let_go(bundle_path, refs, **how) == raised
        assert refs and [ref() for ref in refs] == [None] * len(refs)
    assert no_environment()


def test_a_kept_back_test_answers_its_figures_until_let_go(bundle_path, empty_environment_registry):
    refs = []
    run = start(bundle_path, refs, accounts={"STOCK": 100000.0, "FUTURE": 100000.0})
    run.run(on_day=note_orders(run, refs))
    # The run's bar arrays are no longer memoised; what the run object reads still works.
    assert LocalDataSource._all_day_bars_of.cache_info().currsize == 0
    assert Environment.get_instance() is run.env
    assert "FutureAccount" in repr(run.env.portfolio)  # figures that read the environment
    assert collect(run).totals["trades"] == len(run.broker.trades) > 0
    assert all(ref() is not None for ref in refs)
    with collector_off():
        del run
        assert len(refs) > 2 and [ref() for ref in refs] == [None] * len(refs)
    assert no_environment()


SWEEP = """
import datetime, gc, json, os, sys, weakref
from zenvora.backtest.loop import Backtest, make_config
from zenvora.backtest.result import collect
from zenvora.core.script_loader import FileScriptLoader

bundle, strategy, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])

def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2 ** 20

gc.disable()  # nobody collects: a run is freed as it is let go, or not at all
sizes, results, alive = [], [], 0
for _ in range(runs):
    config = make_config(datetime.date(2005, 2, 1), datetime.date(2006, 6, 30), {"STOCK": 1e6}, "000300.XSHG",
                         strategy)
    run = Backtest(bundle, config, FileScriptLoader(strategy))
    refs = [weakref.ref(run.env), weakref.ref(run.env.data_source)]
    results.append(collect(run.run()))  # the results are kept
    refs += [weakref.ref(x) for x in run.broker.orders[:1] + run.broker.trades[:1]]
    del run
    alive += sum(ref() is not None for ref in refs)
    sizes.append(rss_mib())
print(json.dumps({"sizes": sizes, "alive": alive, "trades": results[-1].totals["trades"],
                  "garbage": gc.collect()}))
"""


def test_a_sweep_of_runs_does_not_grow(tmp_path):
    # Each run reads every stock's whole history: about 10 MiB a run if kept.
    bundle = sample_bundle.write_sample_bundle(str(tmp_path / "bundle"), 60, 600)
    report = json.loads(run_child(SWEEP, bundle, SAMPLE_STRATEGY, 12))
    sizes = report["sizes"]
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):  # the sanitizer holds freed memory back
        assert sizes[-1] - sizes[2] < 12, sizes
    # Each run's environment, data source, first order and trade are gone as
    # it is let go, and nothing waits for the collector.
    assert report["trades"] > 0
    assert report["alive"] == 0
    assert report["garbage"] == 0


FROZEN = """
import datetime, gc, sys
sys.path.insert(0, sys.argv[1])
import bundle_writer as bw
from run_loop import Backtest

days = [datetime.date(d // 10000, d // 100 % 100, d % 100) for d in bw.TRADING_DATES]
run = Backtest(sys.argv[2], "def handle_bar(context, bar_dict):\\n    pass\\n", days)
gc.freeze()
before = gc.get_freeze_count()
run.run()
print(before, gc.get_freeze_count())
"""


def test_a_run_leaves_the_callers_frozen_objects_frozen(bundle_path):
    tests = os.path.dirname(os.path.abspath(__file__))
    before, after = map(int, run_child(FROZEN, tests, bundle_path).split())
    # Some frozen objects may be freed during the run; none of the run's is left frozen.
    assert 0.99 * before < after <= before
