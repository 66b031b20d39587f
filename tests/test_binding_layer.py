"""The C++ functions of the utility modules behave as Python functions do."""
import functools
import gc
import inspect
import os
import pathlib
import pickle
import resource
import subprocess
import sys
import textwrap
import types
import weakref

import pytest

from zenvora.utils import repr as zrepr
from zenvora.utils.cli_types import Date
from zenvora.utils.compat import lru_cache
from zenvora.utils.dict_tools import deep_update
from zenvora.utils.import_tools import import_mod
from zenvora.utils.repr import properties, property_repr
from zenvora.utils.time_convert import get_month_begin_time
from zenvora.utils.zv_json import convert_dict_to_json


class Model:
    def __init__(self, value):
        self._value = value

    @property
    def value(self):
        return self._value

    __repr__ = property_repr
    as_dict = properties


def reference(qualname, source):
    """A plain Python function with the same parameters, for comparing messages."""
    namespace = {}
    exec(source, namespace)
    fn = namespace["f"]
    fn.__qualname__ = qualname
    return fn


def test_binds_as_a_method():
    m = Model(3)
    assert repr(m) == "Model({'value': 3})"
    assert m.as_dict() == {"value": 3}
    assert isinstance(m.as_dict, types.MethodType) and m.as_dict.__self__ is m
    assert Model.as_dict is properties  # no binding on the class
    assert Date().convert("2020-01-02", None, None).year == 2020


def test_not_a_python_function():
    for fn in (property_repr, deep_update, import_mod, Date.convert, Date.__init__):
        assert not isinstance(fn, types.FunctionType)
        assert callable(fn)


@pytest.mark.parametrize("fn, text", [
    (deep_update, "(from_dict, to_dict)"),
    (property_repr, "(inst)"),
    (zrepr.iter_properties_of_class, "(cls)"),
    (Date.convert, "(self, value, param, ctx)"),
    (Date.__init__, "(self, tz=None)"),
    (lru_cache, "(*args, **kwargs)"),
])
def test_signature_is_readable(fn, text):
    assert str(inspect.signature(fn)) == text


def test_bound_signature_and_getcallargs():
    d = Date()
    assert str(inspect.signature(d.convert)) == "(value, param, ctx)"
    assert inspect.getcallargs(deep_update, {"a": 1}, to_dict={}) == {"from_dict": {"a": 1}, "to_dict": {}}
    assert inspect.getcallargs(d.convert, "x", None, ctx=1) == {"self": d, "value": "x", "param": None, "ctx": 1}
    assert inspect.getcallargs(lru_cache, 1, typed=True) == {"args": (1,), "kwargs": {"typed": True}}


def test_names_module_and_doc():
    assert (deep_update.__name__, deep_update.__qualname__, deep_update.__module__) == (
        "deep_update", "deep_update", "zenvora.utils.dict_tools")
    assert (Date.convert.__name__, Date.convert.__qualname__, Date.convert.__module__) == (
        "convert", "Date.convert", "zenvora.utils.cli_types")


def test_attributes_are_writable_on_a_fresh_function():
    fn = lru_cache(None)  # a new decorator object each call
    fn.__name__ = "renamed"
    fn.__qualname__ = "Outer.renamed"
    fn.__module__ = "elsewhere"
    fn.__doc__ = "documented"
    fn.extra = 1
    assert (fn.__name__, fn.__qualname__, fn.__module__, fn.__doc__, fn.extra) == (
        "renamed", "Outer.renamed", "elsewhere", "documented", 1)
    with pytest.raises(TypeError):
        fn.__name__ = 5


def test_functools_wraps_and_lru_cache_accept_it():
    @functools.wraps(convert_dict_to_json)
    def wrapper(*args, **kwargs):
        return convert_dict_to_json(*args, **kwargs)

    assert wrapper.__name__ == "convert_dict_to_json" and wrapper.__wrapped__ is convert_dict_to_json
    assert wrapper.__module__ == "zenvora.utils.zv_json"
    assert str(inspect.signature(wrapper)) == "(dict_obj)"

    cached = functools.lru_cache(None)(import_mod)
    assert cached("json") is cached("json")
    assert cached.cache_info().hits == 1 and cached.__wrapped__ is import_mod

    class Holder:
        cached_repr = functools.lru_cache(None)(property_repr)

    h = Holder()
    assert h.cached_repr() == "Holder({})"


def test_pickles_by_reference():
    assert pickle.loads(pickle.dumps(deep_update)) is deep_update


@pytest.mark.parametrize("call, ref_source, ref_call", [
    (lambda: deep_update({}), "def f(from_dict, to_dict): pass", lambda f: f({})),
    (lambda: deep_update(), "def f(from_dict, to_dict): pass", lambda f: f()),
    (lambda: deep_update({}, {}, {}), "def f(from_dict, to_dict): pass", lambda f: f({}, {}, {})),
    (lambda: deep_update({}, from_dict={}), "def f(from_dict, to_dict): pass", lambda f: f({}, from_dict={})),
    (lambda: deep_update({}, {}, other=1), "def f(from_dict, to_dict): pass", lambda f: f({}, {}, other=1)),
    (lambda: property_repr(), "def f(inst): pass", lambda f: f()),
    (lambda: Date(1, 2), "def f(self, tz=None): pass", lambda f: f(object(), 1, 2)),
    (lambda: Date().convert("x"), "def f(self, value, param, ctx): pass", lambda f: f(object(), "x")),
    (lambda: get_month_begin_time(1, 2), "def f(time=None): pass", lambda f: f(1, 2)),
    # keywords are checked before the count of positionals
    (lambda: deep_update({}, {}, {}, other=1), "def f(from_dict, to_dict): pass", lambda f: f({}, {}, {}, other=1)),
    (lambda: deep_update({}, {}, {}, to_dict=1), "def f(from_dict, to_dict): pass",
     lambda f: f({}, {}, {}, to_dict=1)),
    # a keyword that is not valid UTF-8
    (lambda: deep_update({}, {}, **{"\udc80": 1}), "def f(from_dict, to_dict): pass",
     lambda f: f({}, {}, **{"\udc80": 1})),
])
def test_wrong_calls_give_the_interpreters_messages(call, ref_source, ref_call):
    with pytest.raises(TypeError) as ours:
        call()
    qualname = str(ours.value).split("(")[0]
    with pytest.raises(TypeError) as theirs:
        ref_call(reference(qualname, ref_source))
    assert str(ours.value) == str(theirs.value)


def test_wrapper_reports_the_wrapped_signature():
    import functools
    import inspect

    from zenvora.utils import compat

    def target(order_book_id, count=5, *, frequency="1d"):
        pass

    wrapper = compat.lru_cache(None)  # a layer function taking (func)
    assert str(inspect.signature(wrapper)) == "(func)"
    functools.update_wrapper(wrapper, target)
    assert inspect.signature(wrapper) == inspect.signature(target)
    wrapper.__signature__ = inspect.Signature()
    assert str(inspect.signature(wrapper)) == "()"
    del wrapper.__signature__
    assert inspect.signature(wrapper) == inspect.signature(target)


def test_signature_wrapper_loop_and_deleting_an_unset_signature():
    fn = lru_cache(None)
    with pytest.raises(AttributeError):
        del fn.__signature__
    fn.__wrapped__ = fn
    with pytest.raises(ValueError, match="wrapper loop"):
        inspect.signature(fn)


def test_default_values_are_visible_to_the_collector():
    from zenvora.api.extra_api import symbol

    assert ", " in gc.get_referents(symbol)


def test_captured_objects_are_visible_to_the_collector():
    from zenvora.model.position_core import Positions

    # __init__ calls super() through the class's cell, which it captures.
    captures = [r for r in gc.get_referents(vars(Positions)["__init__"]) if isinstance(r, tuple)]
    assert [c.cell_contents for c in captures[0]] == [Positions]


def test_a_cycle_through_a_memoisers_arguments_is_collected():
    # The module's decorator holds its arguments; here they reach the
    # namespace that holds the decorator, as a functools.wraps wrapper kept
    # in its function's globals does.
    namespace = {"lru_cache": lru_cache}
    exec("def f(x):\n    return x\nmemo = lru_cache(f)", namespace)
    refs = [weakref.ref(namespace[name]) for name in ("f", "memo")]
    del namespace
    gc.collect()
    assert [r() for r in refs] == [None, None]


# A function the collector has cleared (tp_clear, as for a cycle) fails its
# calls cleanly; run in a child, since a regression would crash.
CLEARED_FUNCTION = textwrap.dedent("""
    import ctypes
    from zenvora.model.tick import Tick
    from zenvora.utils.compat import lru_cache

    class TypeHead(ctypes.Structure):  # PyTypeObject up to tp_clear
        _fields_ = ([("refcnt", ctypes.c_ssize_t), ("type", ctypes.c_void_p), ("size", ctypes.c_ssize_t),
                     ("name", ctypes.c_char_p), ("basicsize", ctypes.c_ssize_t), ("itemsize", ctypes.c_ssize_t),
                     ("dealloc", ctypes.c_void_p), ("vectorcall_offset", ctypes.c_ssize_t)]
                    + [(n, ctypes.c_void_p) for n in ("getattr", "setattr", "as_async", "repr", "as_number",
                                                      "as_sequence", "as_mapping", "hash", "call", "str",
                                                      "getattro", "setattro", "as_buffer")]
                    + [("flags", ctypes.c_ulong), ("doc", ctypes.c_char_p), ("traverse", ctypes.c_void_p),
                       ("clear", ctypes.c_void_p)])

    decorator = lru_cache(None)
    head = TypeHead.from_address(id(type(decorator)))
    assert head.name == b"zenvora.function" and head.basicsize == type(decorator).__basicsize__
    clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(head.clear)  # called with the GIL held
    tick = Tick("000001.XSHE", {"open": 1.5})
    for call, function in [(lambda: decorator(len), decorator),
                           (lambda: tick.open, vars(Tick)["open"].fget)]:
        clear(function)
        try:
            call()
        except ReferenceError as exc:
            print(exc)
        print(repr(function).split(" at ")[0])
""")


def test_a_cleared_function_refuses_its_calls():
    root = pathlib.Path(__file__).resolve().parents[1]
    env = dict(os.environ, PYTHONPATH=str(root / "src"))
    proc = subprocess.run([sys.executable, "-c", CLEARED_FUNCTION], env=env, capture_output=True, text=True,
                          timeout=120)
    assert proc.stdout.splitlines() == [
        "lru_cache.<locals>.decorator() was cleared by the garbage collector",
        "<function lru_cache.<locals>.decorator",
        "Tick.open() was cleared by the garbage collector",
        "<function Tick.open",
    ], (proc.stdout, proc.stderr[-2000:])


def test_a_property_uses_the_getter_it_holds_now():
    from zenvora.model.tick import Tick

    tick = Tick("000001.XSHE", {"open": 1.5, "last": 2.5})
    prop = Tick.__dict__["open"]
    saved = (prop.fget, prop.fset, prop.fdel, prop.__doc__)
    try:
        prop.__init__(lambda self: "replaced")
        assert tick.open == "replaced"
        prop.__init__(Tick.__dict__["last"].fget)  # another C++ getter
        assert tick.open == 2.5
    finally:
        prop.__init__(*saved)
    assert tick.open == 1.5


def test_an_exception_handled_in_cpp_leaves_a_generators_state_alone():
    from zenvora.utils.compat import from_utf8

    def steps():
        yield from_utf8(5)  # AttributeError caught and handled in C++
        yield sys.exception()

    try:
        raise ValueError("outer")
    except ValueError:
        gen = steps()
        assert next(gen) == 5
    assert next(gen) is None


def test_class_namespace_from_prepare_is_used_as_returned():
    # A metaclass whose __prepare__ gives a mapping that is not a dict: the
    # class body's names must go into that mapping, in order.
    code = textwrap.dedent("""
        import collections.abc, click

        class Namespace(collections.abc.MutableMapping):
            def __init__(self):
                self.data, self.order = {}, []
            def __getitem__(self, k): return self.data[k]
            def __setitem__(self, k, v): self.order.append(k); self.data[k] = v
            def __delitem__(self, k): del self.data[k]
            def __iter__(self): return iter(self.data)
            def __len__(self): return len(self.data)

        seen = []
        class Meta(type):
            @classmethod
            def __prepare__(mcs, name, bases, **kw):
                return Namespace()
            def __new__(mcs, name, bases, ns, **kw):
                seen.append(ns)
                return super().__new__(mcs, name, bases, dict(ns), **kw)

        class Base(metaclass=Meta):
            pass

        seen.clear()
        click.ParamType = Base
        from zenvora.utils.cli_types import Date
        assert type(Date) is Meta and len(seen) == 1, seen
        assert isinstance(seen[0], Namespace), type(seen[0])
        assert seen[0].order[:2] == ["__module__", "__qualname__"] and "convert" in seen[0].order, seen[0].order
        assert Date().convert("2020-01-02", None, None).year == 2020
    """)
    root = pathlib.Path(__file__).resolve().parents[1]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(root / "src"), str(root / "tests")]))
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr


# Each cycle runs in its own interpreter: a regression kills only the child.
CYCLE_PRELUDE = textwrap.dedent("""
    import datetime, types
    from zenvora.const import SIDE
    from zenvora.environment import Environment
    from zenvora.model.order import Order
    from zenvora.model.portfolio import Portfolio
    from zenvora.utils.repr import properties

    env = Environment(types.SimpleNamespace(base=types.SimpleNamespace(), extra=types.SimpleNamespace()))
    env.calendar_dt = env.trading_dt = datetime.datetime(2020, 1, 3)

    class Account:
        cash = 1.0
        positions = {}

    class Model:
        __simple_object__ = properties

        @property
        def value(self):
            return self

    def portfolio(accounts):
        return Portfolio(datetime.date(2020, 1, 3), 1.0, 100, accounts, register_event=False)

    def positions_of_itself():
        account = Account()
        combined = portfolio({"STOCK": account})
        account.positions = combined.positions
        return len(combined.positions)

    def account_of_itself():
        accounts = {}
        combined = portfolio(accounts)
        accounts["STOCK"] = combined
        return combined.cash

    def rejected_by_itself():
        order = Order.__from_create__("000001.XSHE", 100, SIDE.BUY, None, None)
        order.mark_rejected(order)
        return repr(order)

    def simple_form_of_itself():
        return properties(Model())

    def reach():
        # The deepest list nesting repr() manages from here.
        low, high = 0, 5000
        while low < high:
            mid = (low + high + 1) // 2
            nested = []
            for _ in range(mid):
                nested = [nested]
            try:
                repr(nested)
                low = mid
            except RecursionError:
                high = mid - 1
        return low
""")


def _sanitizer_stack():
    # AddressSanitizer's frames are several times larger than plain ones, so
    # its runs get a 64 MiB stack in place of the usual 8 MiB.
    soft, hard = resource.getrlimit(resource.RLIMIT_STACK)
    want = 64 << 20 if hard == resource.RLIM_INFINITY else min(64 << 20, hard)
    resource.setrlimit(resource.RLIMIT_STACK, (max(soft, want), hard))


@pytest.mark.parametrize("cycle", ["positions_of_itself", "account_of_itself", "rejected_by_itself",
                                   "simple_form_of_itself"])
def test_cycles_through_cpp_raise_recursion_error(cycle):
    # Each failed call must give back every level it counted: the reach of
    # the interpreter's own recursion guard is the same afterwards.
    code = CYCLE_PRELUDE + textwrap.dedent(f"""
        before = reach()
        for _ in range(20):
            try:
                {cycle}()
            except RecursionError as exc:
                assert "maximum recursion depth exceeded" in str(exc), exc
            else:
                raise AssertionError("no RecursionError")
        assert reach() == before > 100, (reach(), before)
        print("done")
    """)
    root = pathlib.Path(__file__).resolve().parents[1]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(root / "src"), str(root / "tests")]))
    sanitized = "libasan" in os.environ.get("LD_PRELOAD", "")
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120,
                          preexec_fn=_sanitizer_stack if sanitized else None)
    assert proc.returncode == 0 and proc.stdout.split() == ["done"], (proc.returncode, proc.stderr[-2000:])


def test_one_function_and_property_type_for_the_whole_package():
    from zenvora.data.daily_bars import DailyBars
    from zenvora.model.bar import BarObject
    from zenvora.model.order import Order
    from zenvora.model.trade import Trade

    functions = {type(f) for f in (Order.fill, Trade.__init__, DailyBars.get_bars, property_repr, Date.convert,
                                   vars(Order)["order_id_gen"].__func__)}
    assert len(functions) == 1 and functions.pop().__name__ == "function"
    properties_ = {type(p) for p in (vars(BarObject)["close"], vars(Order)["order_id"])}
    assert len(properties_) == 1 and properties_.pop().__mro__[1] is property


@pytest.mark.parametrize("dependency, error", [
    ("raise ValueError('six is broken')", "ValueError: six is broken"),
    ("raise KeyboardInterrupt", "KeyboardInterrupt: "),
    (None, "ModuleNotFoundError: import of six halted; None in sys.modules"),
])
def test_a_failing_dependency_fails_the_import_with_its_own_error(tmp_path, dependency, error):
    if dependency is None:
        prelude = "import sys; sys.modules['six'] = None"
    else:
        (tmp_path / "six.py").write_text(dependency + "\n")
        prelude = "import sys; sys.path.insert(0, %r)" % str(tmp_path)
    code = prelude + textwrap.dedent("""
        try:
            import zenvora.core.user_context
        except BaseException as exc:
            print("%s: %s" % (type(exc).__name__, exc), exc.__cause__, exc.__traceback__ is not None, sep="|")
    """)
    root = pathlib.Path(__file__).resolve().parents[1]
    env = dict(os.environ, PYTHONPATH=str(root / "src"))
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert proc.stdout.splitlines() == [error + "|None|True"], (proc.stdout, proc.stderr[-2000:])


@pytest.mark.parametrize("source, name, importer", [
    ("zenvora.data.mutual_fund_fee", "MUTUAL_FUND_FEE", "zenvora.data.local_data_source"),
    ("zenvora.utils.time_convert", "TimeRange", "zenvora.utils.trading_hours"),
])
def test_a_name_missing_from_a_dependency_fails_as_the_import_statement_does(source, name, importer):
    code = textwrap.dedent(f"""
        import importlib
        delattr(importlib.import_module({source!r}), {name!r})
        for statement in ("import {importer}", "from {source} import {name}"):
            try:
                exec(statement)
            except BaseException as exc:
                print(type(exc).__name__, exc, exc.name, sep="|")
    """)
    root = pathlib.Path(__file__).resolve().parents[1]
    env = dict(os.environ, PYTHONPATH=str(root / "src"))
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    lines = proc.stdout.splitlines()
    assert len(lines) == 2 and lines[0] == lines[1] and lines[0].startswith("ImportError|"), (lines, proc.stderr[-2000:])
