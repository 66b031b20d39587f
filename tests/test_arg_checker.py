"""The argument checker: which argument each rule sees for every call shape,
bad calls, one-shot iterators, and the number and date rules."""
import datetime as dt
import decimal
import fractions
import inspect
import random
import types
from collections.abc import Iterable

import numpy as np
import pandas as pd
import pytest

from zenvora.utils.arg_checker import apply_rules, apply_rules_inner, verify_that
from zenvora.utils.exception import ZVInvalidArgument


class Seen(object):
    """A collection for `is_in` that holds everything and records what was asked."""

    def __init__(self):
        self.values = []

    def __contains__(self, value):
        self.values.append(value)
        return True


def watched(func, names):
    """func under one recording rule a parameter; returns (wrapper, {name: Seen})."""
    seen = {name: Seen() for name in names}
    return apply_rules(*[verify_that(name).is_in(seen[name]) for name in names])(func), seen


def plain(a, b, c=3, d=None):
    return a, b, c, d


def star(a, b=2, *rest, e, f=6, **extra):
    return a, b, rest, e, f, extra


def slash(a, b=2, /, c=3, **extra):
    return a, b, c, extra


SHAPES = [
    (plain, "abcd", (1, 2), {}),
    (plain, "abcd", (1, 2, 30, 40), {}),
    (plain, "abcd", (1,), {"b": 2}),
    (plain, "abcd", (), {"d": 4, "b": 2, "a": 1}),
    (plain, "abcd", (1, 2), {"d": 4}),
    (plain, "dca", (1, 2, 3), {}),                        # rules in another order than the parameters
    (star, "abef", (1,), {"e": 5}),
    (star, "abef", (1, 2, 3, 4), {"e": 5, "x": 9}),
    (star, "abef", (), {"a": 1, "e": 5, "f": 7}),
    (slash, "abc", (1,), {}),
    (slash, "abc", (1, 20, 30), {"a": "extra a"}),       # a positional-only name given by keyword is extra
    (slash, "abc", (1,), {"c": 3, "z": 0}),
]


@pytest.mark.parametrize("func, names, args, kwargs", SHAPES)
def test_each_rule_sees_the_bound_argument_or_its_default(func, names, args, kwargs):
    wrapper, seen = watched(func, names)
    assert wrapper(*args, **kwargs) == func(*args, **kwargs)
    bound = inspect.signature(func).bind(*args, **kwargs)
    bound.apply_defaults()
    assert {name: s.values for name, s in seen.items()} == {name: [bound.arguments[name]] for name in names}


@pytest.mark.parametrize("func, names, args, kwargs", [
    (plain, "abcd", (), {}),
    (plain, "abcd", (1,), {}),
    (plain, "abcd", (1, 2, 3, 4, 5), {}),
    (plain, "abcd", (1, 2), {"a": 1}),
    (plain, "abcd", (1, 2), {"e": 1}),
    (star, "abef", (1, 2), {}),                         # keyword-only e missing
    (slash, "abc", (), {"a": 1}),
])
def test_a_bad_call_runs_no_rule_and_the_function_reports_it(func, names, args, kwargs):
    wrapper, seen = watched(func, names)
    with pytest.raises(TypeError) as expected:
        func(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        wrapper(*args, **kwargs)
    assert str(got.value) == str(expected.value)
    assert all(s.values == [] for s in seen.values())


def test_a_rule_on_a_collected_parameter_sees_the_collection():
    wrapper, seen = watched(star, ["rest", "extra"])
    wrapper(1, 2, 3, e=5, x=9)
    assert seen["rest"].values == [(3,)] and seen["extra"].values == [{"x": 9}]


def test_a_failing_rule_stops_the_call_with_its_message():
    called = []

    @apply_rules(verify_that("count").is_instance_of(int).is_greater_than(0), verify_that("name").is_instance_of(str))
    def body(name, count=1):
        called.append((name, count))

    for args, kwargs, message in [
        (("x", 0), {}, "function body: invalid count argument, expect a value > 0, got 0 (type: int)"),
        (("x",), {"count": True}, "function body: invalid count argument, expect int, got True (type: bool)"),
        ((5,), {}, "function body: invalid name argument, expect str, got 5 (type: int)"),
    ]:
        with pytest.raises(ZVInvalidArgument) as info:
            body(*args, **kwargs)
        assert str(info.value) == message
    body("x")
    assert called == [("x", 1)] and body.__name__ == "body"


def test_a_default_is_checked_on_each_call_while_its_verdict_can_change():
    """Defaults checked against a collection that can change, or failing, are
    checked again on every call that leaves them out; rules keep their order."""
    kinds, fields = {"pre", "post"}, ["open", "close"]

    @apply_rules(verify_that("count").is_greater_than(0), verify_that("name").is_instance_of(str),
                 verify_that("kind").is_in(kinds), verify_that("field").are_valid_fields(fields))
    def body(name, count=1, kind="pre", field="close", *, flag=False):
        return name, count, kind, field

    assert body("x") == ("x", 1, "pre", "close") == body(name="x")
    kinds.discard("pre")
    fields.remove("close")
    for call in [lambda: body("x"), lambda: body(name="x"), lambda: body("x", 1, "post")]:
        with pytest.raises(ZVInvalidArgument, match="invalid (kind|field) argument"):
            call()
    assert body("x", 2, "post", "open") == ("x", 2, "post", "open")

    @apply_rules(verify_that("count").is_greater_than(0), verify_that("name").is_instance_of(str))
    def bad_default(name, count=0):
        return name

    for _ in range(2):
        with pytest.raises(ZVInvalidArgument, match="invalid count argument"):
            bad_default(5)     # the default's rule comes first
    assert bad_default("x", 1) == "x"


@pytest.mark.parametrize("call", [
    lambda f, items: f(items, iter("ab")),
    lambda f, items: f(items, other=iter("ab")),
    lambda f, items: f(items=items, other=iter("ab")),
])
def test_a_one_shot_iterator_is_read_once_for_rules_and_function(call):
    """The checked parameter's iterator arrives as a list; an unchecked one is untouched."""
    got = []

    @apply_rules(verify_that("items").are_valid_fields(["a", "b"]))
    def body(items, other=None):
        got.append((items, other))

    call(body, (x for x in "ab"))
    call(body, ["b"])
    (items, other), (listed, other_too) = got
    assert items == ["a", "b"] and next(other) == "a"
    assert listed == ["b"] and next(other_too) == "a"

    with pytest.raises(ZVInvalidArgument) as info:
        call(body, (x for x in "az"))
    assert "got ['a', 'z'] (type: list)" in str(info.value)


# ---------------------------------------------------------------------------
# Numbers

@pytest.mark.parametrize("value, plain_ok, nan_ok", [
    (1, True, True),
    (-2.5, True, True),
    (10 ** 400, True, True),
    (fractions.Fraction(10 ** 400, 3), True, True),
    (np.float32(1.5), True, True),
    (float("nan"), False, True),
    (np.float64("nan"), False, True),
    (float("inf"), False, False),
    (-float("inf"), False, False),
    (np.float32("-inf"), False, False),
    (True, False, False),
    ("1", False, False),
    (decimal.Decimal("1"), False, False),
    (None, False, False),
])
def test_is_number_refuses_non_finite_values(value, plain_ok, nan_ok):
    def outcome(rule):
        try:
            apply_rules(rule)(lambda value: None)(value)
            return True
        except ZVInvalidArgument as exc:
            assert str(exc) == "function <lambda>: invalid value argument, expect a number, got {!r} (type: {})".format(
                value, type(value).__name__)
            return False
    assert outcome(verify_that("value").is_number()) is plain_ok
    assert outcome(verify_that("value").is_number(allow_nan=True)) is nan_ok


# ---------------------------------------------------------------------------
# Dates

ZONED = [
    "2016-01-08T00:00+08:00",
    "2016-01-08 09:30:00Z",
    dt.datetime(2016, 1, 8, tzinfo=dt.timezone.utc),
    pd.Timestamp("2016-01-08", tz="Asia/Shanghai"),
]
NAIVE = ["2016-01-08", "20160108", dt.date(2016, 1, 8), dt.datetime(2016, 1, 8, 9, 30), pd.Timestamp("2016-01-08")]


@pytest.mark.parametrize("value", ZONED + NAIVE + [pd.NaT, "not a date", None])
def test_is_valid_date_refuses_zoned_times(value):
    check = apply_rules(verify_that("date").is_valid_date(ignore_none=False))(lambda date: "ok")
    if any(value is v for v in NAIVE):
        assert check(value) == "ok"
    else:
        with pytest.raises(ZVInvalidArgument) as info:
            check(value)
        zoned = any(value is v for v in ZONED)
        assert str(info.value).startswith("function <lambda>: invalid date argument, expect a date {}".format(
            "without a time zone" if zoned else "(a date string"))


# ---------------------------------------------------------------------------
# Binding against the interpreter's own

def _random_function(rng, index):
    """A function of random parameters whose body returns its bound
    arguments, and its parameter names in signature order."""
    n_po, n_pk, n_kw = rng.randint(0, 3), rng.randint(0, 4), rng.randint(0, 3)
    n_defaults = rng.randint(0, n_po + n_pk)        # a suffix of the positional ones
    names = ["p{}".format(i) for i in range(n_po + n_pk + n_kw)]
    parts = [name + ("={}".format(-i) if i >= n_po + n_pk - n_defaults else "") for i, name in enumerate(names[:n_po + n_pk])]
    if n_po:
        parts.insert(n_po, "/")
    var_positional = rng.random() < 0.4
    if var_positional or n_kw:
        parts.append("*rest" if var_positional else "*")
    parts += [name + ("=-9" if rng.random() < 0.5 else "") for name in names[n_po + n_pk:]]
    if rng.random() < 0.5:
        parts.append("**extra")
    space = {}
    exec("def f{}({}):\n    return dict(locals())\n".format(index, ", ".join(parts)), space)  # made up for the test
    func = space["f{}".format(index)]
    return func, list(inspect.signature(func).parameters)


@pytest.mark.parametrize("decorate", [apply_rules, apply_rules_inner])
def test_calls_bind_as_the_interpreter_binds_and_run_the_rules_in_order(decorate):
    """Random signatures and random calls: every rule sees the value the
    interpreter binds (defaults included) and rules run in the order given;
    a call that does not bind runs no rule and fails with the function's own
    error.  The compiled wrapper behaves as the plain one."""
    rng = random.Random(20)
    for index in range(300):
        func, params = _random_function(rng, index)
        order = rng.sample(params, len(params))
        seen = []

        class Log(object):
            def __init__(self, name):
                self.name = name

            def __contains__(self, value):
                seen.append((self.name, value))
                return True

        wrapper = decorate(*[verify_that(name).is_in(Log(name)) for name in order])(func)
        for _ in range(6):
            args = tuple(range(100, 100 + rng.randint(0, len(params) + 1)))
            keys = rng.sample(params + ["zz"], rng.randint(0, len(params)))
            kwargs = {key: "kw " + key for key in keys}
            del seen[:]
            try:
                expected = func(*args, **kwargs)
            except TypeError as exc:
                with pytest.raises(TypeError) as got:
                    wrapper(*args, **kwargs)
                assert str(got.value) == str(exc) and seen == []
                continue
            assert wrapper(*args, **kwargs) == expected
            assert seen == [(name, expected[name]) for name in order], (inspect.signature(func), args, kwargs)


def test_the_inner_wrapper_is_no_plain_function_and_wraps_its_function():
    """Only the plain wrapper of apply_rules takes the API's exception classifier."""
    def count(n, name="x"):
        return n, name

    plain_wrapper = apply_rules(verify_that("n").is_greater_than(0))(count)
    inner = apply_rules_inner(verify_that("n").is_greater_than(0))(count)
    assert isinstance(plain_wrapper, types.FunctionType) and not isinstance(inner, types.FunctionType)
    assert inner.__wrapped__ is count and inner.__name__ == "count"
    assert inspect.signature(inner) == inspect.signature(count)
    assert inner(2) == (2, "x") and inner(3, name="y") == (3, "y")
    with pytest.raises(ZVInvalidArgument) as info:
        inner(0)
    with pytest.raises(ZVInvalidArgument) as expected:
        plain_wrapper(0)
    assert str(info.value) == str(expected.value)


@pytest.mark.parametrize("rule, call", [
    (verify_that("x").is_instance_of(int), lambda f: f(iter(["bad"]), y=1)),
    (verify_that("y").is_instance_of(str), lambda f: f(1, y="a positional-only name goes to kw")),
    (verify_that("kw").is_in([{}]), lambda f: f(1, y=1)),
    (verify_that("kw").is_in([{}]), lambda f: f(1, x=1)),
])
def test_a_positional_only_name_given_by_keyword_is_still_checked(rule, call):
    called = []

    @apply_rules(rule)
    def f(x, y=0, /, **kw):
        called.append((x, y, kw))

    with pytest.raises(ZVInvalidArgument):
        call(f)
    assert called == []


def test_a_rule_on_a_name_that_is_no_parameter_fails_each_call_with_key_error():
    @apply_rules(verify_that("a").is_in([1]), verify_that("missing").is_in([1]))
    def f(a):
        return a

    with pytest.raises(KeyError, match="missing"):
        f(1)
    with pytest.raises(ZVInvalidArgument):
        f(2)


# ---------------------------------------------------------------------------
# Compiled checks against the same checks in Python


class Text(str):
    pass


class ClaimsText(object):
    """Not a str, but claims to be one through __class__."""

    @property
    def __class__(self):
        return str


VALUES = [0, 1, -3, 10 ** 400, True, False, 1.5, float("nan"), float("inf"), np.float64(2.0), np.int64(3),
          decimal.Decimal("1"), fractions.Fraction(1, 3), None, "", "1d", "1m", "10m", "01d", "1dd", "1d\n",
          "1d\n\n", "1D", "\u0661d", "close", "nope", Text("1d"), Text("close"), ClaimsText(), ["close", "open"],
          ["close", 1], [], ("close",), {"close": 1}, {"pre"}, object()]


@pytest.mark.parametrize("make", [
    lambda: verify_that("v").is_instance_of(int),
    lambda: verify_that("v").is_instance_of(bool),
    lambda: verify_that("v").is_instance_of((str, Iterable)),
    lambda: verify_that("v").is_greater_than(0),
    lambda: verify_that("v").is_greater_or_equal_than(1),
    lambda: verify_that("v").is_in({"pre", "none", "post"}),
    lambda: verify_that("v").is_in(["close", 1], ignore_none=True),
    lambda: verify_that("v").are_valid_fields(["close", "open"]),
    lambda: verify_that("v").are_valid_fields(("close",), ignore_none=False),
    lambda: verify_that("v").is_valid_frequency(),
    lambda: verify_that("v").is_number(),
    lambda: verify_that("v").is_number(allow_nan=True),
])
def test_compiled_checks_give_the_python_verdict_and_message(make):
    rule = make()
    checked = apply_rules(rule)(lambda v: "ok")
    for value in VALUES:
        try:
            rule.verify("<lambda>", value)
            expected = "ok"
        except Exception as exc:
            expected = (type(exc), str(exc))
        try:
            got = checked(value)
        except Exception as exc:
            got = (type(exc), str(exc))
        assert got == expected, value


@pytest.mark.parametrize("make", [
    lambda names: verify_that("v").is_in(names),
    lambda names: verify_that("v").are_valid_fields(names),
])
def test_a_name_in_a_list_is_compared_as_in_compares_it(make):
    """An item whose == runs code is asked whenever it comes before the name."""
    asked = []

    class Noted(object):
        def __eq__(self, other):
            asked.append(other)
            return False

    checked = apply_rules(make(["open", Noted(), "close"]))(lambda v: "ok")
    assert checked("open") == "ok" and asked == []
    assert checked("close") == "ok" and asked == ["close"]
