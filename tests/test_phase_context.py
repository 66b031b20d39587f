"""The phase stack, the phase guard and the exits of phase blocks."""
import inspect
import types

import pytest

import zenvora.phase_context as phase_context_module
import zenvora.utils
from zenvora.const import EXC_TYPE, EXECUTION_PHASE
from zenvora.environment import Environment
from zenvora.phase_context import ContextStack, PhaseContext
from zenvora.utils.exception import EXC_EXT_NAME, CustomError, CustomException

P = EXECUTION_PHASE


@pytest.fixture(autouse=True)
def clean_stack():
    """The stack is one per process: each test starts and ends with it empty."""
    stack = PhaseContext.stack.stack
    saved = list(stack)
    stack.clear()
    yield stack
    stack[:] = saved


@pytest.fixture
def env():
    saved_env = Environment._env
    config = types.SimpleNamespace(base=types.SimpleNamespace(strategy_file="my_strategy.py"),
                                   extra=types.SimpleNamespace(is_hold=False))
    yield Environment(config)
    Environment._env = saved_env


def mark(exc):
    return getattr(exc, EXC_EXT_NAME, EXC_TYPE.NOTSET)


def assert_stack_is_empty_error(info):
    assert str(info.value) == "stack is empty"
    assert isinstance(info.value.__context__, IndexError)
    assert mark(info.value) is EXC_TYPE.NOTSET


def custom(inner=None):
    error = CustomError()
    error.set_exc(type(inner) if inner is not None else None, inner, None)
    return CustomException(error)


# ---------------------------------------------------------------------------
# ContextStack


def test_context_stack_push_pop_top():
    stack = ContextStack()
    assert stack.stack == []
    first, second = object(), object()
    assert stack.push(first) is None
    stack.push(second)
    assert stack.top is second and stack.stack == [first, second]
    assert stack.pop() is second and stack.pop() is first


@pytest.mark.parametrize("operation", [lambda s: s.pop(), lambda s: s.top], ids=["pop", "top"])
def test_empty_stack_error_chains_the_index_error(operation):
    with pytest.raises(RuntimeError) as info:
        operation(ContextStack())
    assert_stack_is_empty_error(info)


def test_empty_stack_converts_only_index_errors():
    stack = ContextStack()
    stack.stack = None
    with pytest.raises(AttributeError):
        stack.pop()
    with pytest.raises(TypeError):
        stack.top


def test_pushed_pops_once_on_every_exit():
    stack = ContextStack()
    stack.push("below")
    with stack.pushed("obj") as target:
        assert target is stack and stack.stack == ["below", "obj"]
    assert stack.stack == ["below"]

    error = ValueError("in block")
    with pytest.raises(ValueError) as info:
        with stack.pushed("obj"):
            stack.push("extra")  # pushed pops whatever is on top, no identity check
            raise error
    assert info.value is error and stack.stack == ["below", "obj"]


def test_pushed_pop_failure_leaves_the_statement():
    stack = ContextStack()
    error = ValueError("in block")
    with pytest.raises(RuntimeError) as info:
        with stack.pushed("obj"):
            stack.stack.clear()
            raise error
    assert_stack_is_empty_error(info)
    assert info.value.__context__.__context__ is error
    with pytest.raises(RuntimeError, match="stack is empty"):
        with stack.pushed("obj"):
            stack.stack.clear()


@pytest.mark.parametrize("args, message", [
    ((0,), "exceptions must be classes or instances deriving from BaseException, not int"),
    ((ValueError("v"), 1), "instance exception may not have a separate value"),
    ((ValueError, None, 5), "throw() third argument must be a traceback object"),
])
@pytest.mark.parametrize("emptied", [False, True], ids=["pushed", "emptied"])
def test_pushed_block_refuses_bad_throws_as_a_generator_does(args, message, emptied):
    stack = ContextStack()
    manager = stack.pushed("obj")
    manager.__enter__()
    if emptied:
        stack.stack.clear()
    block = manager.gen
    with pytest.raises(TypeError) as info:
        block.throw(*args)
    assert str(info.value) == message
    # Refused before the block was touched: nothing popped, the block still open.
    assert stack.stack == ([] if emptied else ["obj"])
    if not emptied:
        assert manager.__exit__(None, None, None) is False and stack.stack == []


def test_pushed_block_throw_builds_the_exception_from_its_class():
    stack = ContextStack()
    manager = stack.pushed("obj")
    manager.__enter__()
    with pytest.raises(KeyError) as info:
        manager.gen.throw(KeyError, ("a", "b"))
    assert info.value.args == ("a", "b") and stack.stack == []


# ---------------------------------------------------------------------------
# PhaseContext on the stack


def test_phase_is_a_class_method_and_an_instance_attribute(clean_stack):
    with pytest.raises(RuntimeError) as info:
        PhaseContext.phase()
    assert_stack_is_empty_error(info)

    ctx = PhaseContext(P.ON_BAR)
    assert ctx.phase is P.ON_BAR and clean_stack == []  # made, not entered
    with ctx as bound:
        assert bound is ctx and clean_stack == [ctx]
        assert PhaseContext.phase() is P.ON_BAR
    assert clean_stack == []
    assert isinstance(PhaseContext.__dict__["phase"], classmethod)
    assert PhaseContext.stack is PhaseContext(P.ON_INIT).stack


def test_nested_blocks_see_the_innermost_phase():
    with PhaseContext(P.BEFORE_TRADING):
        with PhaseContext(P.SCHEDULED):
            assert PhaseContext.phase() is P.SCHEDULED
        assert PhaseContext.phase() is P.BEFORE_TRADING


def test_clean_exit_returns_false():
    ctx = PhaseContext(P.ON_TICK)
    ctx.__enter__()
    assert ctx.__exit__(None, None, None) is False


def test_clean_exit_with_another_object_on_top(clean_stack):
    ctx = PhaseContext(P.ON_BAR)
    other = object()
    with pytest.raises(RuntimeError, match="^Popped wrong context$") as info:
        with ctx:
            clean_stack.append(other)
    assert mark(info.value) is EXC_TYPE.NOTSET
    assert clean_stack == [ctx]


def test_clean_exit_on_an_empty_stack(clean_stack):
    with pytest.raises(RuntimeError) as info:
        with PhaseContext(P.ON_BAR):
            clean_stack.clear()
    assert_stack_is_empty_error(info)


def test_nesting_after_a_caught_inner_error(env, clean_stack):
    outer = PhaseContext(P.ON_BAR)
    inner = PhaseContext(P.SCHEDULED)
    with pytest.raises(RuntimeError, match="^Popped wrong context$"):
        with outer:
            with pytest.raises(CustomException):
                with inner:
                    raise ValueError("strategy bug")
            # The inner context stayed on the stack after its error.
            assert clean_stack == [outer, inner] and PhaseContext.phase() is P.SCHEDULED
    # The outer exit popped the inner context and failed; the outer one stays.
    assert clean_stack == [outer]


# ---------------------------------------------------------------------------
# Exceptions leaving a phase block


@pytest.fixture
def created(monkeypatch):
    """Replaces the package's create_custom_exception, which the exit imports anew each time."""
    calls = []

    def create(exc_type, exc_val, exc_tb, strategy_file):
        made = custom(exc_val)
        calls.append((exc_type, exc_val, exc_tb, strategy_file, made))
        return made

    monkeypatch.setattr(zenvora.utils, "create_custom_exception", create)
    return calls


def test_plain_exception_is_converted(env, created, clean_stack):
    ctx = PhaseContext(P.ON_BAR)
    error = KeyError("missing")
    with pytest.raises(CustomException) as info:
        with ctx:
            raise error
    (exc_type, exc_val, exc_tb, strategy_file, made), = created
    assert (exc_type, exc_val, strategy_file) == (KeyError, error, "my_strategy.py")
    assert exc_tb is error.__traceback__ and exc_tb is not None
    assert info.value is made
    assert made.__context__ is error and made.__cause__ is None
    assert clean_stack == [ctx]


def test_conversion_through_the_real_package_function(env):
    with pytest.raises(CustomException) as info:
        with PhaseContext(P.ON_BAR):
            raise ZeroDivisionError("boom")
    assert isinstance(info.value.error.exc_val, ZeroDivisionError)
    assert mark(info.value) is EXC_TYPE.USER_EXC


def _wrapping_none():
    exc = custom(None)
    return exc, exc


def _wrapping_plain():
    exc = custom(ValueError("plain"))
    return exc, exc


def _two_customs_wrapping_plain():
    inner = custom(ValueError("plain"))
    return custom(inner), inner


def _cycle():
    first = custom(None)
    second = custom(first)
    first.error.exc_val = second
    return first, second


@pytest.mark.parametrize("make", [_wrapping_none, _wrapping_plain, _two_customs_wrapping_plain, _cycle],
                         ids=["wraps nothing", "wraps a plain error", "two customs", "a cycle"])
def test_custom_exception_chain(env, created, clean_stack, make):
    leaving, expected = make()
    ctx = PhaseContext(P.AFTER_TRADING)
    with pytest.raises(CustomException) as info:
        with ctx:
            raise leaving
    assert info.value is expected
    assert created == []
    assert clean_stack == [ctx]
    if expected is not leaving:
        assert expected.__context__ is leaving


def test_conversion_failures_replace_the_error(env, monkeypatch, created):
    Environment.del_instance()
    with pytest.raises(RuntimeError, match="has not been created") as info:
        with PhaseContext(P.ON_BAR):
            raise ValueError("strategy bug")
    assert isinstance(info.value.__context__, ValueError)

    monkeypatch.delattr(zenvora.utils, "create_custom_exception")
    with pytest.raises(ImportError, match="create_custom_exception"):
        with PhaseContext(P.ON_BAR):
            raise ValueError("strategy bug")
    assert created == []


# ---------------------------------------------------------------------------
# The phase guard


def guarded(*phases):
    calls = []

    @PhaseContext.enforce_phase(*phases)
    def order_shares(id_or_ins, amount, price=None, **extra):
        """Places an order."""
        calls.append((id_or_ins, amount, price, extra))
        return calls

    return order_shares, calls


def test_guard_lets_allowed_phases_through_with_arguments_unchanged():
    order_shares, calls = guarded(P.ON_BAR, P.ON_TICK)
    with PhaseContext(P.ON_TICK):
        result = order_shares("000001.XSHE", 100, price=9.5, style="limit")
    assert result is calls
    assert calls == [("000001.XSHE", 100, 9.5, {"style": "limit"})]


def test_guard_compares_the_phase_as_in_does():
    """A listed object whose == runs code is asked whenever it comes before the phase."""
    asked = []

    class Noted(object):
        def __eq__(self, other):
            asked.append(other)
            return False

    order_shares, calls = guarded(P.ON_BAR, Noted(), P.ON_TICK)
    with PhaseContext(P.ON_BAR):
        order_shares("000001.XSHE", 100)
    with PhaseContext(P.ON_TICK):
        order_shares("000001.XSHE", 200)
    assert asked == [P.ON_TICK] and len(calls) == 2


@pytest.mark.parametrize("phases, current", [
    ((P.ON_BAR, P.ON_TICK), P.BEFORE_TRADING),
    ((P.ON_INIT,), P.AFTER_TRADING),
    ((), P.ON_BAR),
])
def test_guard_refuses_other_phases(phases, current):
    order_shares, calls = guarded(*phases)
    with PhaseContext(current):
        with pytest.raises(RuntimeError) as info:
            order_shares("000001.XSHE", 100)
    assert str(info.value) == "You cannot call order_shares when executing {}".format(current.value)
    assert mark(info.value) is EXC_TYPE.USER_EXC
    assert info.value.__cause__ is None and info.value.__context__ is None
    assert calls == []


def test_guard_translates_before_filling(monkeypatch):
    monkeypatch.setattr(phase_context_module, "_", lambda text: "[t] " + text)
    order_shares, _ = guarded(P.ON_BAR)
    with PhaseContext(P.ON_INIT):
        with pytest.raises(RuntimeError, match=r"^\[t\] You cannot call order_shares when executing \[程序初始化\]$"):
            order_shares("X", 1)


def test_guard_on_an_empty_stack_is_unmarked():
    order_shares, calls = guarded(P.ON_BAR)
    with pytest.raises(RuntimeError) as info:
        order_shares("X", 1)
    assert_stack_is_empty_error(info)
    assert calls == []


def test_guard_reads_the_phase_at_each_call():
    order_shares, calls = guarded(P.BEFORE_TRADING)
    with PhaseContext(P.BEFORE_TRADING):
        order_shares("X", 1)
        with PhaseContext(P.ON_BAR):
            with pytest.raises(RuntimeError):
                order_shares("X", 2)
        order_shares("X", 3)
    assert [c[1] for c in calls] == [1, 3]


def test_guard_compares_phases_by_equality():
    class AnyPhase:
        value = "[any]"

        def __eq__(self, other):
            return True

    order_shares, calls = guarded(AnyPhase())
    with PhaseContext(P.ON_BAR):
        order_shares("X", 1)
    assert len(calls) == 1


def test_wrapper_looks_like_the_function_but_is_no_plain_function():
    order_shares, _ = guarded(P.ON_BAR)
    assert order_shares.__name__ == "order_shares"
    assert order_shares.__doc__ == "Places an order."
    assert order_shares.__module__ == __name__
    assert order_shares.__qualname__.endswith("guarded.<locals>.order_shares")
    assert inspect.unwrap(order_shares).__name__ == "order_shares"
    assert str(inspect.signature(order_shares)) == "(id_or_ins, amount, price=None, **extra)"
    assert not isinstance(order_shares, types.FunctionType)
    # A callable without a signature can be guarded too.
    guarded_max = PhaseContext.enforce_phase(P.ON_BAR)(max)
    assert guarded_max.__name__ == "max"
    with PhaseContext(P.ON_BAR):
        assert guarded_max(3, 7, key=abs) == 7


def test_any_callable_can_be_guarded_even_when_its_signature_fails():
    class Job:
        @property
        def __signature__(self):
            raise RuntimeError("no signature today")

        def __call__(self, *args):
            return args

    guarded_job = PhaseContext.enforce_phase(P.SCHEDULED)(Job())
    with PhaseContext(P.SCHEDULED):
        assert guarded_job(1, 2) == (1, 2)


def test_one_decorator_many_functions_and_methods():
    decorator = PhaseContext.enforce_phase(P.ON_BAR)
    first = decorator(lambda: "first")
    second = decorator(lambda: "second")
    assert first is not second

    class Api:
        @PhaseContext.enforce_phase(P.ON_BAR)
        def position(self, order_book_id):
            return (self, order_book_id)

    api = Api()
    with PhaseContext(P.ON_BAR):
        assert (first(), second()) == ("first", "second")
        assert api.position("X") == (api, "X")


def test_guard_made_on_a_subclass_reads_that_class_stack():
    class Local(PhaseContext):
        stack = ContextStack()

    status = Local.enforce_phase(P.ON_BAR)(lambda: "ok")
    with Local(P.ON_BAR):
        assert status() == "ok"
        assert PhaseContext.stack.stack == [] and Local.phase() is P.ON_BAR


class PinnedPhase:
    """A data descriptor: contexts read `phase`; what is set on them goes to
    their instance dict, where the look-up never reads it."""

    def __init__(self, phase):
        self.phase = phase

    def __get__(self, obj, cls):
        return self if obj is None else self.phase

    def __set__(self, obj, value):
        vars(obj)["phase"] = value


@pytest.mark.parametrize("when", ["from the start", "after a cached read"])
def test_guard_reads_the_phase_as_attribute_look_up_does(when):
    """A data descriptor `phase` on the top context's class answers before
    its instance dict, also one set after the phase was read and cached."""
    before_trading, calls = guarded(P.BEFORE_TRADING)
    Context = type("Context", (PhaseContext,), {})
    with Context(P.ON_BAR) as ctx:
        if when == "after a cached read":
            for _ in range(2):
                assert PhaseContext.phase() is P.ON_BAR
                with pytest.raises(RuntimeError):
                    before_trading("X", 1)
        Context.phase = PinnedPhase(P.BEFORE_TRADING)
        assert vars(ctx)["phase"] is P.ON_BAR and ctx.phase is P.BEFORE_TRADING
        for amount in (1, 2):
            assert PhaseContext.phase() is P.BEFORE_TRADING
            before_trading("X", amount)
    assert [c[1] for c in calls] == [1, 2]


def test_module_namespace_and_class_order():
    names = [n for n in vars(phase_context_module) if not n.startswith("__")]
    assert names == ["wraps", "contextmanager", "_", "CustomException", "patch_user_exc", "Environment",
                     "ContextStack", "PhaseContext"]
    skip = {"__module__", "__qualname__", "__dict__", "__weakref__", "__doc__"}
    assert [n for n in vars(ContextStack) if n not in skip] == ["__init__", "push", "pop", "pushed", "top"]
    assert [n for n in vars(PhaseContext) if n not in skip] == [
        "stack", "__init__", "_push", "_pop", "__enter__", "__exit__", "enforce_phase", "phase"]
    assert isinstance(ContextStack.top, property)
