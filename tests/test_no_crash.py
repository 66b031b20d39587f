"""No call into a compiled module may take the interpreter down.

Each deliverable runs in its own interpreter (this file, run as a script):
its C++ functions, methods, property getters and setters are called with a
fixed table of hostile arguments, on real instances, on uninitialised ones
and on objects of the wrong type.  Any Python exception is an answer; a dead
child, a SystemError or a C++ exception text leaking into a message is not.
Before each call the child writes the call to a log, so a crash names it.
"""
import concurrent.futures
import datetime
import inspect
import json
import os
import pathlib
import subprocess
import sys

import pytest

from test_deliverables import DELIVERABLES

ROOT = pathlib.Path(__file__).resolve().parents[1]

# Calls never made, by "module:qualname", with the reason.
# None is needed yet: every child runs in its own temporary directory, so
# relative paths land there, and nothing swept blocks or exits.
SKIP = {}

LEAKS = ("std::", "pybind11::")
# Hostile values put in place of an object's own state.
STATE_JUNK = {"None", "-1", "2**70", "nan", "''", "b'\\xff'", "[]", "{}", "(1,)", "object()", "Hostile()",
              "JunkDict()", "RaisingDict()", "RaisingMapping()", "LyingList()", "np.empty(0)", "2-D array",
              "str array", "object array", "record array",
              "Mutator()", "clearing list", "clearing dict", "[2**70, nan, -1]", "{'close': nan}",
              "(None, None)", "('a', 2**70)"}
TIMEOUT = 120
MEMORY_LIMIT = 3 << 30


# ---------------------------------------------------------------------------
# The parent side: one child per deliverable


def _run_child(module, bundle, tmp_path, only=None, skip=()):
    log = tmp_path / "calls.log"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "src"), str(ROOT / "tests")]),
               PYTHONHASHSEED="0", PYTHONMALLOC="debug")
    args = [sys.executable, __file__, module, bundle, str(log), json.dumps(only), json.dumps(sorted(skip))]
    try:
        proc = subprocess.run(args, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return None, "hung at " + _last_call(log), ""
    return proc.returncode, _last_call(log), proc.stdout + proc.stderr


def _last_call(log):
    try:
        lines = log.read_text(errors="replace").splitlines()
    except OSError:
        return "<import>"
    return lines[-1] if lines else "<import>"


def _check(module, code, last, out):
    assert code is not None, f"zenvora.{module}: {last}"
    assert code == 0, f"zenvora.{module} died (exit {code}) in {last}\n{out[-3000:]}"
    faults = [line for line in out.splitlines() if line.startswith("FAULT ")]
    assert not faults, f"zenvora.{module}:\n" + "\n".join(faults[:40])


@pytest.fixture(scope="session")
def sweeps(request, bundle_path, tmp_path_factory):
    """The sweeps of every selected module, started at once on a small pool of processes."""
    selected = [item.callspec.params["module"] for item in request.session.items
                if item.originalname == "test_hostile_calls_raise_python_errors"]
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1))
    futures = {}
    for module in selected:
        futures[module] = pool.submit(_run_child, module, bundle_path, tmp_path_factory.mktemp(module))
    yield futures
    pool.shutdown(cancel_futures=True)


@pytest.mark.parametrize("module", DELIVERABLES)
def test_hostile_calls_raise_python_errors(module, sweeps):
    _check(module, *sweeps[module].result())


# ---------------------------------------------------------------------------
# The child side


class Boom(Exception):
    pass


def _boom(*_args, **_kwargs):
    raise Boom("hostile")


class Hostile:
    """Every protocol method raises."""
    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = _boom
    __hash__ = __index__ = __int__ = __float__ = __bool__ = __len__ = __iter__ = _boom
    __str__ = __repr__ = __format__ = __fspath__ = __call__ = __getitem__ = __contains__ = _boom

    def __getattr__(self, name):
        raise Boom(name)


class JunkDict(dict):
    """A dict whose methods answer junk: items() yields non-pairs, keys() is not iterable."""

    def __init__(self):
        super().__init__(a=1, close=1.0, order_book_id="000001.XSHE")

    def items(self):
        return iter([1, (1, 2, 3), "ab", None])

    def keys(self):
        return 5

    def values(self):
        return None

    def __getitem__(self, key):
        return object()

    def get(self, key, default=None):
        return Hostile()

    def __len__(self):
        return 7

    def __iter__(self):
        return iter([object(), None])

    def __contains__(self, key):
        return True


class RaisingDict(dict):
    """A dict whose every method raises."""
    items = keys = values = get = __getitem__ = __iter__ = __contains__ = __len__ = _boom
    copy = update = setdefault = pop = __setitem__ = __delitem__ = _boom


class RaisingMapping:
    """A mapping by protocol only, whose methods raise or lie."""

    def keys(self):
        return ["a", "b"]

    def __getitem__(self, key):
        raise Boom(key)

    def items(self):
        return [(1,)]

    def __len__(self):
        return 2

    def __iter__(self):
        return iter(["a"])


class LyingList(list):
    """A list whose length, iteration and indexing disagree."""

    def __len__(self):
        return 1 << 40

    def __iter__(self):
        return iter([None, object()])

    def __getitem__(self, i):
        raise IndexError(i)


class SelfFeedingIter:
    """An iterator whose __next__ re-enters the iterator it feeds."""

    def __init__(self):
        self.depth = 0

    def __iter__(self):
        return self

    def __next__(self):
        self.depth += 1
        if self.depth > 3:
            raise StopIteration
        return self


class Reentry:
    """What a Mutator does when poked: the call being made, and state to put back after it."""
    call = None
    depth = 0
    self_dict = None
    restores = []


def _reenter():
    if Reentry.call is not None and Reentry.depth == 0:
        Reentry.depth += 1
        try:
            Reentry.call()
        except BaseException:  # noqa: B036 - only a crash matters here
            pass
        finally:
            Reentry.depth -= 1


class Mutator:
    """Answers every protocol, but first empties its victim and re-enters the call under test."""

    def __init__(self, victim=None):
        self.victim = victim

    def _poke(self):
        victim = self.victim
        if victim == "self":
            victim = Reentry.self_dict
            if victim is not None:
                Reentry.restores.append((victim, dict(victim)))
        if victim is not None:
            victim.clear()
        _reenter()

    def __eq__(self, other):
        self._poke()
        return False

    __ne__ = __lt__ = __le__ = __gt__ = __ge__ = __eq__

    def __hash__(self):
        self._poke()
        return 1

    def __index__(self):
        self._poke()
        return 1

    __int__ = __index__

    def __float__(self):
        self._poke()
        return 1.0

    def __str__(self):
        self._poke()
        return "x"

    __repr__ = __fspath__ = __str__

    def __call__(self, *args, **kwargs):
        self._poke()


class MutatorSeq(Mutator):
    """A Mutator that also passes for a sequence (never put inside a container: NumPy's own
    discovery of a list does not survive elements that empty it)."""

    def __len__(self):
        self._poke()
        return 0

    def __iter__(self):
        self._poke()
        return iter(())

    def __getitem__(self, key):
        self._poke()
        raise KeyError(key)


class Fresh:
    """A hostile value made anew for each call (it is destroyed by use)."""

    def __init__(self, make):
        self.make = make


def _fresh(value):
    return value.make() if type(value) is Fresh else value


def _clearing_list():
    items = []
    items.extend([Mutator(items), Mutator(items), 1.0])
    return items


def _clearing_dict():
    items = {}
    items.update(close=Mutator(items), order_book_id=Mutator(items), a=Mutator(items))
    items[Mutator(items)] = Mutator(items)
    return items


def _hostile_values():
    import numpy as np
    import pandas as pd
    values = [
        ("None", None), ("-1", -1), ("0", 0), ("2**70", 2 ** 70), ("-2**70", -2 ** 70), ("2**63", 2 ** 63),
        ("True", True), ("nan", float("nan")), ("inf", float("inf")), ("-inf", float("-inf")), ("-0.0", -0.0),
        ("1e308", 1e308), ("1j", 1j),
        ("''", ""), ("'x'", "x"), ("surrogate", "\ud800"), ("'\\0'", "a\0b"), ("'2013-01-08'", "2013-01-08"),
        ("'000001.XSHE'", "000001.XSHE"), ("b'\\xff'", b"\xff"), ("bytearray", bytearray(b"\0")),
        ("memoryview", memoryview(b"ab")),
        ("[]", []), ("[None]", [None]), ("[[]]", [[]]), ("{}", {}), ("{None: None}", {None: None}),
        ("{'a': object()}", {"a": object()}), ("[2**70, nan, -1]", [2 ** 70, float("nan"), -1]),
        ("{'close': nan}", {"close": float("nan"), "volume": 2 ** 70, "datetime": -1, "order_book_id": None}),
        ("(None, None)", (None, None)), ("('a', 2**70)", ("a", 2 ** 70)), ("set", {1}), ("()", ()), ("(1,)", (1,)), ("9-tuple", tuple(range(9))),
        ("object()", object()), ("Hostile()", Hostile()), ("JunkDict()", JunkDict()), ("RaisingDict()", RaisingDict()),
        ("RaisingMapping()", RaisingMapping()), ("LyingList()", LyingList()), ("SelfFeedingIter()", SelfFeedingIter()),
        ("iter([])", iter(())), ("raising callable", _boom), ("lambda: None", lambda *a, **k: None), ("int", int),
        ("ValueError()", ValueError("v")), ("date.min", datetime.date.min), ("datetime.max", datetime.datetime.max),
        ("2013-01-08", datetime.datetime(2013, 1, 8)), ("time()", datetime.time()), ("NaT", pd.NaT),
        ("np.nan64", np.float64("nan")), ("np.int64(-1)", np.int64(-1)), ("np.empty(0)", np.empty(0)),
        ("2-D array", np.ones((2, 2))), ("str array", np.array(["a"])), ("object array", np.array([None, 1], dtype=object)),
        ("record array", np.zeros(2, dtype=[("a", "i4")])), ("DataFrame", pd.DataFrame({"a": [1.0]})),
        ("Series", pd.Series([float("nan")])),
        ("Mutator()", Fresh(MutatorSeq)), ("clearing list", Fresh(_clearing_list)), ("clearing dict", Fresh(_clearing_dict)),
        ("clearing self", Fresh(lambda: Mutator("self"))), ("[clearing self]", Fresh(lambda: [Mutator("self")])),
    ]
    return values


def _plausible(bundle):
    """A usable value per parameter name, so calls reach past their first check."""
    d = datetime.datetime(2013, 1, 8)
    return {
        "order_book_id": "000001.XSHE", "order_book_ids": ["000001.XSHE"], "id_or_symbol": "000001.XSHE",
        "id_or_ins": "000001.XSHE", "instrument": None, "dt": d, "date": d, "trading_date": d, "start_date": d,
        "end_date": datetime.datetime(2013, 1, 15), "frequency": "1d", "bar_count": 3, "count": 3, "n": 3,
        "fields": "close", "field": "close", "path": bundle, "quantity": 100, "amount": 100, "price": 10.0,
        "tenor": "1Y", "skip_suspended": True, "include_now": False, "adjust_type": "pre", "key": "k",
        "value": 1, "name": "x", "code": "x = 1\n", "source": "x = 1\n", "days": 3, "period": "daily",
    }


class Sweep:
    def __init__(self, module, bundle, log_path, only, skip):
        import importlib
        self.short = module
        self.module = importlib.import_module("zenvora." + module)
        self.bundle = bundle
        self.log = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_APPEND, 0o644)
        self.only = only
        self.skip = set(skip)
        self.hostile = _hostile_values()
        self.plausible = _plausible(bundle)
        self.faults = []

    # -- calling ------------------------------------------------------------

    def call(self, label, fn, args, kwargs=None):
        os.write(self.log, (label + "\n").encode("utf-8", "replace"))
        args = tuple(_fresh(a) for a in args)
        kwargs = {k: _fresh(v) for k, v in (kwargs or {}).items()}
        Reentry.call = lambda: fn(*args, **kwargs)
        try:
            result = fn(*args, **kwargs)
        except SystemError as e:
            self.fault(label, f"SystemError: {e}")
        except (SystemExit, KeyboardInterrupt, GeneratorExit) as e:
            self.fault(label, f"{type(e).__name__} escaped")
        except BaseException as e:  # noqa: B036 - every other Python exception is a valid answer
            try:
                text = str(e)
            except BaseException:  # noqa: B036
                text = ""
            if any(leak in text for leak in LEAKS):
                self.fault(label, f"C++ exception text leaked: {type(e).__name__}: {text[:200]}")
            return None
        finally:
            Reentry.call = None
            while Reentry.restores:
                victim, saved = Reentry.restores.pop()
                victim.update(saved)
        return result

    def fault(self, label, what):
        self.faults.append(f"FAULT {label}: {what}")

    def drain(self, label, result):
        """Exercises what a call handed back: iterators are run, generator-likes thrown into."""
        if result is None or isinstance(result, (str, bytes, int, float, type)):
            return
        nxt = getattr(type(result), "__next__", None)
        if nxt is not None and type(result).__module__.startswith("zenvora"):
            for _ in range(3):
                self.call(label + " -> next()", next, (result,))
            throw = getattr(result, "throw", None)
            if throw is not None:
                for name, value in self.hostile[:12]:
                    self.call(f"{label} -> throw({name})", throw, (value,))

    def args_for(self, params, skip_first):
        """Argument tuples: one hostile value per position, the others plausible."""
        pos = [p for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
        if skip_first:
            pos = pos[1:]
        required = [p for p in pos if p.default is inspect.Parameter.empty]
        var = any(p.kind == p.VAR_POSITIONAL for p in params)
        base = [self.plausible.get(p.name, p.default if p.default is not inspect.Parameter.empty else 1) for p in pos]
        calls = [("()", ())]
        calls.append(("plausible", tuple(base[:len(required)])))
        calls.append(("all plausible", tuple(base)))
        width = max(len(pos), 1 if var else 0)
        for i in range(min(width, 5)):
            for name, value in self.hostile:
                args = list(base[:max(len(required), i + 1)])
                while len(args) <= i:
                    args.append(1)
                args[i] = value
                calls.append((f"arg{i}={name}", tuple(args)))
        for name, value in self.hostile[:8]:
            calls.append((f"all={name}", (value,) * max(len(required), 1)))
        calls.append(("too many", tuple(base) + (1, 2, 3)))
        calls.append(("unknown keyword", tuple(base[:len(required)]), {"no_such_parameter": 1}))
        if pos:
            calls.append(("keyword twice", tuple(base[:max(len(required), 1)]), {pos[0].name: 1}))
        kwonly = [p.name for p in params if p.kind == p.KEYWORD_ONLY]
        return calls, kwonly, tuple(base[:len(required)])

    def wanted(self, name):
        """Is the callable `name` ("func", "Cls.meth") swept in this run?"""
        if name in self.skip or f"{self.short}:{name}" in SKIP:
            return False
        return not self.only or name == self.only

    def sweep_callable(self, label, fn, selves=None):
        if not self.wanted(label.split(" ")[0]):
            return
        try:
            params = list(inspect.signature(fn).parameters.values())
        except (TypeError, ValueError):
            params = []
        calls, kwonly, required = self.args_for(params, selves is not None)
        targets = [("", ())] if selves is None else selves
        for self_name, self_args in targets:
            Reentry.self_dict = getattr(self_args[0], "__dict__", None) if self_args else None
            # A wrong self is tried with a few argument sets only.
            wrong = self_name.startswith("wrong")
            for arg_name, args, *kwargs in (calls[:3] + calls[-3:] if wrong else calls):
                lab = f"{label}({self_name + ', ' if self_name else ''}{arg_name})"
                self.drain(lab, self.call(lab, fn, self_args + args, *kwargs))
            if not wrong:
                for kw in kwonly:
                    for name, value in self.hostile:
                        lab = f"{label}({self_name}, {kw}={name})"
                        self.call(lab, fn, self_args + required, {kw: value})

    # -- walking ------------------------------------------------------------

    def run(self):
        mod = self.module
        classes = []
        for name, obj in list(vars(mod).items()):
            if name.startswith("__"):
                continue
            if isinstance(obj, type):
                if obj.__module__ == mod.__name__:
                    classes.append((name, obj))
            elif callable(obj) and _is_native(obj) and getattr(obj, "__module__", None) == mod.__name__:
                self.sweep_callable(name, obj)
            elif isinstance(obj, dict):
                self.sweep_container(name, obj)
        for name, cls in classes:
            self.sweep_class(name, cls, classes)
        for line in self.faults:
            print(line)

    def sweep_container(self, name, obj):
        # Module tables built in C++ must answer lookups with hostile keys.
        for hname, value in self.hostile:
            self.call(f"{name}.get({hname})", obj.get, (value,))

    def instances(self, name, cls):
        """Real instances: a known seed, else the first successful plausible construction."""
        found = []
        seed = _seeds(self.short, self.bundle).get(name)
        if seed is not None:
            obj = self.call(f"seed {name}", seed, ())
            if obj is not None:
                found.append(("seed", obj))
        if not found:
            try:
                params = list(inspect.signature(cls).parameters.values())
            except (TypeError, ValueError):
                params = []
            _, _, required = self.args_for(params, False)
            obj = self.call(f"{name}(plausible)", cls, required)
            if obj is not None:
                found.append(("plausible", obj))
        try:
            found.append(("uninitialised", cls.__new__(cls)))
        except Exception:  # noqa: BLE001 - a class that cannot be made bare is simply not swept so
            pass
        return found

    def sweep_class(self, name, cls, classes):
        members = [(k, v) for k, v in vars(cls).items() if _is_native(v)]
        if not members:
            return
        selves = [(label, (obj,)) for label, obj in self.instances(name, cls)]
        other = next((c for n, c in classes if c is not cls and _is_native(vars(c).get("__init__"))), None)
        selves += [("wrong None", (None,)), ("wrong object()", (object(),)), ("wrong Hostile()", (Hostile(),)),
                   ("wrong JunkDict()", (JunkDict(),)), ("wrong 1", (1,))]
        if other is not None:
            try:
                selves.append(("wrong other", (other.__new__(other),)))
            except Exception:  # noqa: BLE001
                pass
        for label, (obj,) in selves:
            if label in ("seed", "plausible"):
                self.sweep_state(name, cls, obj, members)
        for attr, value in members:
            label = f"{name}.{attr}"
            if isinstance(value, property):
                if not self.wanted(label):
                    continue
                if value.fget is not None:
                    for self_name, self_args in selves:
                        self.call(f"{label}.fget({self_name})", value.fget, self_args)
                if value.fset is not None:
                    for self_name, self_args in selves[:1] + selves[-2:]:
                        for hname, h in self.hostile:
                            self.call(f"{label}.fset({self_name}, {hname})", value.fset, self_args + (h,))
            elif isinstance(value, (staticmethod, classmethod)):
                self.sweep_callable(label, getattr(cls, attr))
            elif attr == "__init__":
                self.sweep_callable(label, cls)
                self.sweep_callable(label + " on self", value, selves)
            else:
                self.sweep_callable(label, value, selves)


    def sweep_state(self, name, cls, obj, members):
        """Each attribute the methods read back, instance or class, replaced by junk in turn."""
        try:
            own = [("", obj, k) for k in list(vars(obj))]
        except TypeError:
            own = []
        shared = [("class ", cls, k) for k, v in list(vars(cls).items())
                  if not k.startswith("__") and not callable(v) and not isinstance(v, (property, staticmethod,
                                                                                       classmethod))]
        junk = [(n, v) for n, v in self.hostile if n in STATE_JUNK]
        calls = []
        for attr, value in members:
            if isinstance(value, property):
                if value.fget is not None:
                    calls.append((attr, value.fget, False))
            elif not isinstance(value, (staticmethod, classmethod)) and attr != "__init__":
                calls.append((attr, value, True))
        for where, holder, key in own + shared:
            if f"{self.short}:{name}.{key}" in SKIP:
                continue
            saved = getattr(holder, "__dict__")[key]
            for jname, j in junk:
                try:
                    setattr(holder, key, _fresh(j))
                except (AttributeError, TypeError):
                    break
                for attr, fn, is_method in calls:
                    if not self.wanted(f"{name}.{attr}"):
                        continue
                    label = f"{name}.{attr}({where}{key}={jname})"
                    if is_method:
                        try:
                            params = list(inspect.signature(fn).parameters.values())
                        except (TypeError, ValueError):
                            params = []
                        _, _, required = self.args_for(params, True)
                        self.drain(label, self.call(label, fn, (obj,) + required))
                    else:
                        self.call(label, fn, (obj,))
            setattr(holder, key, saved)


def _is_native(obj):
    """A function, property or decorator-wrapped function of the binding layer."""
    for _ in range(5):
        if obj is None:
            return False
        t = type(obj)
        if t.__module__ == "zenvora" and t.__name__ in ("function", "property"):
            return True
        if isinstance(obj, (staticmethod, classmethod)):
            obj = obj.__func__
        else:
            obj = getattr(obj, "__wrapped__", None) if t.__module__ == "functools" else None
    return False


def _seeds(module, bundle):
    """Builders of a working instance for classes a plausible call cannot make."""
    import types
    p = lambda name: os.path.join(bundle, name)  # noqa: E731

    def source():
        from zenvora.data.local_data_source import LocalDataSource
        return LocalDataSource(bundle)

    def instrument():
        import pickle
        from zenvora.model.instrument import Instrument
        with open(p("instruments.pk"), "rb") as f:
            return Instrument(pickle.load(f)[0])

    def env():
        from zenvora.environment import Environment
        return Environment(types.SimpleNamespace(base=types.SimpleNamespace(strategy_file="s.py"),
                                                 extra=types.SimpleNamespace(is_hold=False)))

    table = {
        "environment": {"Environment": env},
        "phase_context": {"PhaseContext": lambda: _imp("zenvora.phase_context", "PhaseContext")(
            _imp("zenvora.const", "EXECUTION_PHASE").ON_BAR)},
        "core.script_loader": {"UserFuncScriptLoader": lambda: _imp("zenvora.core.script_loader", "UserFuncScriptLoader")(
            {"init": lambda context: None})},
        "data.data_gateway": {"DataGateway": lambda: _imp("zenvora.data.data_gateway", "DataGateway")(source())},
        "data.instrument_lookup": {"InstrumentLookup": lambda: _imp("zenvora.data.instrument_lookup", "InstrumentLookup")(
            source().get_all_instruments())},
        "data.daily_bars": {"DailyBars": lambda: _imp("zenvora.data.daily_bars", "DailyBars")(
            p("stocks.bcolz"), _imp("zenvora.data.converter", "StockBarConverter"))},
        "data.instrument_table": {"InstrumentTable": lambda: _imp("zenvora.data.instrument_table", "InstrumentTable")(
            p("instruments.pk"))},
        "data.calendar_store": {"CalendarStore": lambda: _imp("zenvora.data.calendar_store", "CalendarStore")(
            p("trading_dates.bcolz"))},
        "data.dividend_table": {"DividendTable": lambda: _imp("zenvora.data.dividend_table", "DividendTable")(
            p("original_dividends.bcolz"))},
        "data.curve_table": {"CurveTable": lambda: _imp("zenvora.data.curve_table", "CurveTable")(p("yield_curve.bcolz"))},
        "data.factor_table": {"FactorTable": lambda: _imp("zenvora.data.factor_table", "FactorTable")(
            p("ex_cum_factor.bcolz"))},
        "data.day_set": {"DaySet": lambda: _imp("zenvora.data.day_set", "DaySet")(p("st_stock_days.bcolz"))},
        "model.bar": {
            "BarObject": lambda: _imp("zenvora.model.bar", "BarObject")(instrument(), {"close": 1.0, "volume": 2.0}),
            "BarMap": lambda: _imp("zenvora.model.bar", "BarMap")(
                _imp("zenvora.data.data_gateway", "DataGateway")(source()), "1d"),
        },
        "model.tick": {"Tick": lambda: _imp("zenvora.model.tick", "Tick")(
            "IF1301", {"datetime": 20130104093000500, "last": 1.0, "bid": [1.0, 2.0], "ask_vol": [3]})},
        "model.instrument": {"Instrument": instrument},
        "model.position_core": {
            "Positions": lambda: _imp("zenvora.model.position_core", "Positions")(
                _imp("zenvora.model.position_core", "PositionCore")),
        },
        "model.account_core": {"AccountCore": lambda: _imp("zenvora.model.account_core", "AccountCore")(
            100.0, _imp("zenvora.model.position_core", "Positions")(_imp("zenvora.model.position_core", "PositionCore")),
            register_event=False)},
        "model.portfolio": {
            "Portfolio": lambda: _imp("zenvora.model.portfolio", "Portfolio")(
                datetime.date(2013, 1, 4), 1.0, 100.0, {}, register_event=False),
            "MixedPositions": lambda: _imp("zenvora.model.portfolio", "MixedPositions")({}),
        },
        "utils.file_state_provider": {"FileStateProvider": lambda: _imp(
            "zenvora.utils.file_state_provider", "FileStateProvider")(os.path.abspath("persist"))},
        "utils.risk": {"Risk": lambda: _imp("zenvora.utils.risk", "Risk")([0.1, -0.05, 0.02], [0.0, 0.01, 0.0], 0.0, 3)},
    }
    return table.get(module, {})


def _imp(module, name):
    import importlib
    return getattr(importlib.import_module(module), name)


if __name__ == "__main__":
    import resource
    # A call that sizes a buffer from a lying length must fail, not swap the
    # machine (a sanitizer run reserves its own shadow memory and says so).
    if not os.environ.get("ZV_NO_MEMORY_LIMIT"):
        resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))
    import shutil
    sys.setrecursionlimit(2000)
    # A private copy of the bundle: the session's one is shared with other tests.
    bundle_copy = shutil.copytree(sys.argv[2], os.path.abspath("bundle"))
    Sweep(sys.argv[1], bundle_copy, sys.argv[3], json.loads(sys.argv[4]), json.loads(sys.argv[5])).run()
