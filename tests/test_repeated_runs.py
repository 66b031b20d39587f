"""Back-tests run in one process: the caller's frozen objects stay frozen."""
import os

from child import run_child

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
