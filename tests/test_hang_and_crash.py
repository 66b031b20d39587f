"""Re-entrant calls and deep cycles neither hang nor kill the process.

Each case runs in its own interpreter with a timeout: a regression hangs or
kills only the child.
"""
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
TIMEOUT = 120

# Python code that runs while a module makes its first NumPy call (here
# NumPy's own, seen by a profile hook; as well a __del__ run by the collector)
# calls into the same module.
REENTRANT_FIRST_NUMPY_CALL = """
    import sys
    from zenvora.data.converter import StockBarConverter
    from zenvora.data.daily_bars import DailyBars

    bars = DailyBars(BUNDLE + "/stocks.bcolz", StockBarConverter)
    inner = []

    def hook(frame, event, arg):
        if event == "call" and not inner and frame.f_globals.get("__name__", "").startswith("numpy"):
            inner.append(bars.get_bars("000001.XSHE").tolist())

    sys.setprofile(hook)
    first = bars.get_bars("000001.XSHE").tolist()
    sys.setprofile(None)
    assert first and inner in ([], [first]), inner
"""

# A cycle met only by compiled getters and calls, in a thread whose stack is
# small: the recursion guard must trip before the stack runs out.
SMALL_STACK = """
    import datetime, threading, types
    from zenvora.environment import Environment
    from zenvora.model.bar import BarObject
    from zenvora.model.portfolio import Portfolio

    env = Environment(types.SimpleNamespace(base=types.SimpleNamespace(), extra=types.SimpleNamespace()))

    def bars_of_each_other():
        a = BarObject(None, None)
        a._instrument = BarObject(a, None)
        return a.symbol

    def portfolio(attribute):
        accounts = {{}}
        pf = Portfolio(datetime.date(2020, 1, 3), 1.0, 100, accounts, register_event=False)
        accounts["STOCK"] = pf
        return getattr(pf, attribute)

    outcome = []

    def run():
        try:
            {cycle}
        except RecursionError as exc:
            outcome.append(str(exc))

    threading.stack_size(256 * 1024)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    assert len(outcome) == 1 and "maximum recursion depth exceeded" in outcome[0], outcome
"""


@pytest.mark.parametrize("case", [
    pytest.param(REENTRANT_FIRST_NUMPY_CALL, id="hook-during-first-numpy-call"),
    pytest.param(SMALL_STACK.format(cycle="bars_of_each_other()"), id="bar-symbol-cycle-small-stack"),
    pytest.param(SMALL_STACK.format(cycle="portfolio('total_value')"), id="portfolio-total-value-small-stack"),
    pytest.param(SMALL_STACK.format(cycle="portfolio('cash')"), id="portfolio-cash-small-stack"),
])
def test_no_hang_and_no_crash(case, bundle_path):
    code = "BUNDLE = %r\n" % bundle_path + textwrap.dedent(case) + "print('done')\n"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "src"), str(ROOT / "tests")]))
    try:
        proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                              timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        pytest.fail("the child hung")
    assert proc.returncode == 0 and proc.stdout.split() == ["done"], (proc.returncode, proc.stderr[-2000:])
