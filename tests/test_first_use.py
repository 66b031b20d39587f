"""Objects the compiled modules make on first use (an import, an attribute
look-up) are made without a C++ static's guard held while Python code runs.

Each case runs in a fresh interpreter, with a time limit, whose hook runs when
the first use reaches the Python code that makes such an object: an import
through `builtins.__import__`, or an attribute look-up.  There the hook lets
the GIL go until a second thread has reached the same code (a static's guard
would keep that thread waiting while it holds the GIL), or calls the same
function again in the same thread (a guard would block it, or abort).
"""
import json
import textwrap

import pytest

from child import run_child

CHILD = r"""if True:
    import builtins, datetime, json, os, sys, tempfile, threading
    import numpy, numpy.ma, pandas  # loaded: the hook sees only the imports of the first use

    BUNDLE, MODE = sys.argv[1], sys.argv[2]
    first, inner, other_came, in_hook = [], [], threading.Event(), threading.Event()

    def reached():
        # The first use's Python code runs: for a second thread to make the
        # object meanwhile, or for this one to come back.
        me = threading.get_ident()
        if not first:
            first.append(me)
            if MODE == "threads":
                in_hook.set()
                other_came.wait(10)
            else:
                inner.append(outcome())
        elif me != first[0]:
            other_came.set()

    def on_import(name):
        real = builtins.__import__

        def hooked(module, *args, **kwargs):
            if module == name:
                reached()
            return real(module, *args, **kwargs)

        builtins.__import__ = hooked

    def outcome():
        try:
            return ["returned", repr(call())]
        except Exception as exc:
            return ["raised", type(exc).__name__, str(exc)]

    CASE

    if MODE == "threads":
        answers = {}
        runs = [threading.Thread(target=lambda key=key: answers.__setitem__(key, outcome())) for key in "ab"]
        runs[0].start()
        while not in_hook.wait(0.01) and runs[0].is_alive():
            pass
        if in_hook.is_set():
            runs[1].start()
            runs[1].join()
        runs[0].join()
        made = [answers.get("a"), answers.get("b")] if in_hook.is_set() else [answers["a"]]
    else:
        made = [outcome()] + inner
    print(json.dumps({"made": made, "fired": bool(first), "both": other_came.is_set(), "after": outcome()}))
"""

# name, the code that defines call() and arms the hook, what a call answers
# (its outcome's type and a part of its text), whether the first use still
# runs Python code that makes an object.
FIRST_USES = [
    ("saved-state-not-json", """
        from zenvora.model.portfolio import Portfolio
        portfolio = Portfolio(datetime.date(2020, 1, 3), 1.0, 100, {}, register_event=False)
        def call(): portfolio.set_state(b"{not json")
        on_import("json")
     """, ("raised", "JSONDecodeError", "saved state refused: its text is not JSON"), True),
    ("saved-date", """
        from zenvora.model.portfolio import Portfolio
        state = Portfolio(datetime.date(2020, 1, 3), 1.0, 100, {}, register_event=False).get_state()
        def call():
            portfolio = Portfolio(None, 0.0, 1, {}, register_event=False)
            portfolio.set_state(state)
            return portfolio.start_date, portfolio.units
        on_import("base64")
     """, ("returned", "(datetime.date(2020, 1, 3), 100)"), True),
    ("bundle-first-opening", """
        from zenvora.data.converter import StockBarConverter
        from zenvora.data.daily_bars import DailyBars
        def call():
            return DailyBars(BUNDLE + "/stocks.bcolz", StockBarConverter).get_bars("000001.XSHE")[-1].tolist()
        on_import("numpy")  # the check of each column's element type
     """, ("returned", "(20130117000000, 10.85, 10.9, 11.0, 10.8"), True),
    ("instrument-file", """
        from zenvora.data.instrument_table import InstrumentTable
        def call():
            return sorted(i.order_book_id for i in InstrumentTable(BUNDLE + "/instruments.pk").get_all_instruments())[:2]
        on_import("io")
     """, ("returned", "['000001.OF', '000001.XSHE']"), True),
    ("risk-statistics", """
        from zenvora.utils.risk import Risk
        def call():
            risk = Risk([0.01, 0.02], [0.0, 0.01], 0.05, 365)
            return round(risk.sharpe, 6), round(risk.max_drawdown, 6)
        on_import("numpy")
     """, ("returned", "(32.683404, 0.0)"), True),
    ("state-file-key-check", """
        import zenvora.utils.file_state_provider as fsp
        class OsSeen:  # the provider's os, its separator read through Python code
            def __getattr__(self, name):
                if name == "sep":
                    reached()
                return getattr(os, name)
        fsp.os = OsSeen()
        provider = fsp.FileStateProvider(tempfile.mkdtemp())
        def call():
            try:
                provider.store("../out", b"x")
            except ValueError as exc:
                return str(exc)
     """, ("returned", "a key must name a file inside the state directory"), True),
    ("account-market-value", """
        import types
        from zenvora.model.account_core import AccountCore
        account = types.SimpleNamespace(_positions={"A": types.SimpleNamespace(market_value=2.5)})
        account._positions["B"] = account._positions["A"]
        def call(): return AccountCore.market_value.fget(account)
        on_import("operator")
     """, ("returned", "5.0"), True),
    # NumPy's table is taken when the module loads: a bar's first field
    # imports nothing.
    ("bar-first-field", """
        from zenvora.model.bar import BarObject
        def call(): return BarObject(None, numpy.array([(9.5,)], [("close", "f8")])[0]).close
        on_import("numpy")
     """, ("returned", "9.5"), False),
]


@pytest.mark.parametrize("mode", ["threads", "same-thread-again"])
@pytest.mark.parametrize("code, answer, runs_python", [case[1:] for case in FIRST_USES],
                         ids=[case[0] for case in FIRST_USES])
def test_first_use_makes_its_objects_without_a_guard(bundle_path, mode, code, answer, runs_python):
    child = CHILD.replace("    CASE", textwrap.indent(textwrap.dedent(code).strip(), "    "))
    out = json.loads(run_child(child, bundle_path, mode, timeout=60).splitlines()[-1])
    assert out["fired"] is runs_python, out
    expected = 2 if runs_python else 1
    assert len(out["made"]) == expected, out
    if runs_python and mode == "threads":
        assert out["both"], out  # the second thread made one while the first was making its own
    for made in out["made"] + [out["after"]]:
        assert made is not None and made[:len(answer) - 1] == list(answer[:-1]) and answer[-1] in made[-1], out
