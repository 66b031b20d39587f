"""Stands in for the outside argument checker of the strategy API: verify_that, apply_rules, apply_rules_inner.

`verify_that(name)` starts a rule on the parameter `name`; each check method
adds one test and returns the rule, so checks chain.  `apply_rules(*rules)`
is a decorator: the wrapper finds the caller's argument for each rule's
parameter (its default when the caller left it out), runs every rule in
order and calls the function only when all pass.  A failing check raises
ZVInvalidArgument.  A call that does not fit the signature runs no rule:
the function itself reports it.  A one-shot iterator given for a checked
parameter is read into a list first, so that the checks and the function
see the same items.

When a function is decorated, its `_Plan` is worked out once: the layout of
its parameters and, rule by rule, the checks to run on a given argument and
on the default (a default that a check passes by its value alone, such as a
type, a bound, a fixed set of names or an allowed None, is checked then and
not again).  The compiled `arg_rules` module binds each call's arguments to
the parameters as the interpreter does and runs the plan; it performs the
common checks itself and calls the others, and every failure message comes
from this module.
"""
import datetime
import functools
import inspect
import math
import numbers
import operator
import re
from collections.abc import Iterable

from dateutil.parser import parse

from zenvora.utils import arg_rules
from zenvora.utils.exception import ZVInvalidArgument

_FREQUENCY = re.compile(r"^[1-9][0-9]*[dm]$")
_NOT_AN_INSTRUMENT = "a valid instrument (order_book_id, symbol or Instrument)"

_Instrument = None      # imported on first use: those modules load after this one
_Environment = None


def _instrument_class():
    global _Instrument
    if _Instrument is None:
        from zenvora.model.instrument import Instrument
        _Instrument = Instrument
    return _Instrument


def _environment_class():
    global _Environment
    if _Environment is None:
        from zenvora.environment import Environment
        _Environment = Environment
    return _Environment


# Types whose values never change; a check that reads nothing but such a value
# and data fixed when the rule was made always gives it the same verdict.
_CONSTANT_TYPES = frozenset([type(None), bool, int, float, str, bytes])


def _is_constant(value):
    return type(value) in _CONSTANT_TYPES


def _is_none(value):
    return value is None


def _is_finite(value):
    try:
        return math.isfinite(value)
    except OverflowError:       # an integer or fraction too large for a float is still finite
        return True


class _Check(object):
    """One test of a rule.

    `test(func_name, value)` runs it in Python and raises on failure.  `kind`
    names the test for the compiled runner, which performs the kinds it knows
    with `data` and `flag` and calls `fail(func_name, value)` for the message
    when the value fails; kind "call" it leaves to `test`.  `settled(value)`
    tells the values on which the verdict can never change (None: none)."""

    __slots__ = ("kind", "data", "flag", "test", "fail", "settled")

    def __init__(self, kind, test, fail=None, data=None, flag=False, settled=None):
        self.kind, self.test, self.fail = kind, test, fail
        self.data, self.flag, self.settled = data, flag, settled

    def passes_for_good(self, func_name, value):
        """Whether the check passes `value` now and, by its nature, always will."""
        if self.settled is None or not self.settled(value):
            return False
        try:
            self.test(func_name, value)
        except Exception:
            return False
        return True


class ArgumentChecker(object):
    def __init__(self, arg_name):
        self._arg_name = arg_name
        self._checks = []

    @property
    def arg_name(self):
        return self._arg_name

    def verify(self, func_name, value):
        for check in self._checks:
            check.test(func_name, value)

    def _fail(self, func_name, value, expected):
        raise ZVInvalidArgument("function {}: invalid {} argument, expect {}, got {} (type: {})".format(
            func_name, self._arg_name, expected, repr(value), type(value).__name__))

    def _add(self, kind, verdict, expected, data=None, flag=False, settled=None):
        """Adds a check whose verdict is `verdict(value)` and whose failure
        expects `expected()`."""
        def fail(func_name, value):
            self._fail(func_name, value, expected())

        def test(func_name, value):
            if not verdict(value):
                fail(func_name, value)
        self._checks.append(_Check(kind, test, fail, data, flag, settled))
        return self

    def _add_test(self, kind, test, fail=None, flag=False, settled=None):
        """Adds a check that raises its own failures."""
        self._checks.append(_Check(kind, test, fail, None, flag, settled))
        return self

    # -- instruments --------------------------------------------------------

    def _is_valid_instrument(self, func_name, value):
        if isinstance(value, str):
            env_class = _Environment if _Environment is not None else _environment_class()
            gateway = env_class.get_instance().data_gateway
            if gateway is not None and gateway.instruments(value) is not None:
                return
        if isinstance(value, _instrument_class()):
            return
        self._fail(func_name, value, _NOT_AN_INSTRUMENT)

    def _are_valid_instruments(self, func_name, value):
        if isinstance(value, (str, _instrument_class())):
            self._is_valid_instrument(func_name, value)
            return
        if not isinstance(value, Iterable):
            self._fail(func_name, value, "an instrument or an iterable of instruments")
        for element in value:
            self._is_valid_instrument(func_name, element)

    def is_valid_instrument(self):
        def fail(func_name, value):
            self._fail(func_name, value, _NOT_AN_INSTRUMENT)
        return self._add_test("instrument", self._is_valid_instrument, fail)

    def are_valid_instruments(self):
        return self._add_test("call", self._are_valid_instruments)

    # -- types and numbers --------------------------------------------------

    def is_instance_of(self, types):
        wanted = types if isinstance(types, tuple) else (types,)
        # True and False are ints to the interpreter, not counts or sizes.
        bool_allowed = any(t is bool for t in wanted)

        def verdict(value):
            return isinstance(value, wanted) and (bool_allowed or not isinstance(value, bool))
        # a class of another metaclass may change its answer (abstract classes take registrations)
        settled = _is_constant if all(type(t) is type for t in wanted) else None
        return self._add("instance_of", verdict, lambda: " or ".join(t.__name__ for t in wanted),
                         wanted, bool_allowed, settled)

    def is_number(self, allow_nan=False):
        """A real number other than a bool, and finite: an infinity is never
        a quantity or a price.  With `allow_nan` a NaN passes (a gap in a series)."""
        def verdict(value):
            if isinstance(value, bool) or not isinstance(value, numbers.Real):
                return False
            return _is_finite(value) or (allow_nan and value != value)
        return self._add("number", verdict, lambda: "a number", flag=allow_nan)

    def _compare(self, kind, op, text, bound):
        def verdict(value):
            try:
                ok = op(value, bound)
            except TypeError:
                ok = False
            return bool(ok)
        settled = _is_constant if type(bound) in (int, float) else None
        return self._add(kind, verdict, lambda: "a value {} {}".format(text, bound), bound, settled=settled)

    def is_greater_than(self, value):
        return self._compare("greater", operator.gt, ">", value)

    def is_greater_or_equal_than(self, value):
        return self._compare("greater_or_equal", operator.ge, ">=", value)

    # -- names and texts ----------------------------------------------------

    def is_in(self, valid, ignore_none=False):
        def verdict(value):
            if value is None and ignore_none:
                return True
            try:
                return bool(value in valid)
            except TypeError:
                return False
        fixed = type(valid) in (frozenset, tuple) and all(_is_constant(v) for v in valid)
        return self._add("is_in", verdict, lambda: "one of {}".format(sorted(valid)), valid, ignore_none,
                         _is_constant if fixed else _is_none if ignore_none else None)

    def are_valid_fields(self, valid, ignore_none=True):
        def verdict(value):
            if value is None and ignore_none:
                return True
            # a name or a list of names: bars are selected by field with either
            if isinstance(value, str):
                return value in valid
            if isinstance(value, list):
                for field in value:
                    if not isinstance(field, str) or field not in valid:
                        return False
                return True
            return False
        return self._add("fields", verdict, lambda: "a name or a list of names in {}".format(list(valid)),
                         valid, ignore_none, _is_none if ignore_none else None)

    def is_valid_frequency(self):
        def verdict(value):
            return isinstance(value, str) and _FREQUENCY.match(value) is not None
        return self._add("frequency", verdict, lambda: 'a frequency such as "1d" or "1m"', settled=_is_constant)

    def is_valid_date(self, ignore_none=True):
        def test(func_name, value):
            if value is None and ignore_none:
                return
            # A missing time (NaT) is a date-time that is not equal to itself.
            if isinstance(value, (datetime.date, datetime.datetime)) and value == value:
                when = value
            elif isinstance(value, str):
                try:
                    when = parse(value)
                except (ValueError, OverflowError):
                    when = None
            else:
                when = None
            if when is None:
                self._fail(func_name, value, "a date (a date string, date, datetime or Timestamp)")
            # The run's clocks have no time zone: a zoned time cannot be compared with them.
            if isinstance(when, datetime.datetime) and when.tzinfo is not None:
                self._fail(func_name, value, "a date without a time zone")
        return self._add_test("call", test, settled=_is_none if ignore_none else None)


def verify_that(arg_name):
    return ArgumentChecker(arg_name)


class _Parameters(object):
    """A signature's parameters as calls bind to them: the positional ones
    (positional-only first), then the keyword-only ones, by name; the names
    of the collecting parameters, or None; the defaults by name."""

    __slots__ = ("names", "positional_only", "positional", "var_positional", "var_keyword", "defaults")

    def __init__(self, signature):
        params = list(signature.parameters.values())
        positional = [p for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
        keyword_only = [p for p in params if p.kind is p.KEYWORD_ONLY]
        self.names = tuple(p.name for p in positional + keyword_only)
        self.positional_only = sum(1 for p in positional if p.kind is p.POSITIONAL_ONLY)
        self.positional = len(positional)
        self.var_positional = next((p.name for p in params if p.kind is p.VAR_POSITIONAL), None)
        self.var_keyword = next((p.name for p in params if p.kind is p.VAR_KEYWORD), None)
        self.defaults = {p.name: p.default for p in params if p.default is not p.empty}


class _RulePlan(object):
    """One rule of a plan: the parameter it reads, the checks of a given
    argument and those of the default (the checks that the default does not
    pass for good), in rule order."""

    __slots__ = ("param", "checks", "default_checks")

    def __init__(self, param, checks, default_checks):
        self.param, self.checks, self.default_checks = param, tuple(checks), tuple(default_checks)


class _Plan(object):
    """What the compiled runner does for every call of one decorated function."""

    __slots__ = ("name", "parameters", "rules")

    def __init__(self, func, rules):
        self.name = func.__name__
        self.parameters = _Parameters(inspect.signature(func))
        self.rules = tuple(self._rule_plan(rule) for rule in rules)

    def _rule_plan(self, rule):
        # the checks a rule holds when the function is decorated; any other rule object by its verify
        if type(rule) is ArgumentChecker:
            checks = list(rule._checks)
        else:
            checks = [_Check("call", rule.verify)]
        param = rule.arg_name
        if param not in self.parameters.defaults:
            return _RulePlan(param, checks, checks)
        default = self.parameters.defaults[param]
        return _RulePlan(param, checks, [c for c in checks if not c.passes_for_good(self.name, default)])


def apply_rules(*rules):
    def decorator(func):
        run = arg_rules.compile(_Plan(func, rules))

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            return run(func, args, kwargs)
        return wrapper
    return decorator


def apply_rules_inner(*rules):
    """apply_rules for a function that another wrapper publishes, such as the
    phase guard: the same checks in the same order, its wrapper compiled.  It
    is no plain function, so it must not be what export_as_api is given where
    the exception classifier is wanted."""
    def decorator(func):
        return functools.wraps(func)(arg_rules.wrap(_Plan(func, rules), func))
    return decorator
