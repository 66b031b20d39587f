"""Stands in for the outside argument checker of the strategy API: verify_that, apply_rules.

`verify_that(name)` starts a rule on the parameter `name`; each check method
adds one test and returns the rule, so checks chain.  `apply_rules(*rules)`
is a decorator: the wrapper finds the caller's argument for each rule's
parameter (its default when the caller left it out), runs every rule in
order and calls the function only when all pass.  A failing check raises
ZVInvalidArgument.  A call that does not fit the signature runs no rule:
the function itself reports it.  A one-shot iterator given for a checked
parameter is read into a list first, so that the checks and the function
see the same items.

How arguments map to parameters is worked out once, when a function is
decorated; calls of an unusual shape go through `inspect` binding instead.
A default that a check passes by its value alone (a type, a bound, a fixed
set of names, an allowed None) is checked once, when the function is
decorated, and not again on every call that leaves the argument out.
"""
import datetime
import functools
import inspect
import math
import numbers
import operator
import re
import sys
from collections.abc import Iterable, Iterator

from dateutil.parser import parse

from zenvora.utils.exception import ZVInvalidArgument

_FREQUENCY = re.compile(r"^[1-9][0-9]*[dm]$")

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


_frequencies = {}       # frequency text -> whether it is one; a run asks for very few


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


class ArgumentChecker(object):
    def __init__(self, arg_name):
        self._arg_name = arg_name
        self._checks = []

    @property
    def arg_name(self):
        return self._arg_name

    def verify(self, func_name, value):
        for check in self._checks:
            check(func_name, value)

    def _fail(self, func_name, value, expected):
        raise ZVInvalidArgument("function {}: invalid {} argument, expect {}, got {} (type: {})".format(
            func_name, self._arg_name, expected, repr(value), type(value).__name__))

    def _add(self, check, settled=None):
        """Adds a check; `settled(value)` tells the values on which its verdict
        can never change."""
        if settled is not None:
            check._settled = settled
        self._checks.append(check)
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
        self._fail(func_name, value, "a valid instrument (order_book_id, symbol or Instrument)")

    def _are_valid_instruments(self, func_name, value):
        if isinstance(value, (str, _instrument_class())):
            self._is_valid_instrument(func_name, value)
            return
        if not isinstance(value, Iterable):
            self._fail(func_name, value, "an instrument or an iterable of instruments")
        for element in value:
            self._is_valid_instrument(func_name, element)

    def is_valid_instrument(self):
        return self._add(self._is_valid_instrument)

    def are_valid_instruments(self):
        return self._add(self._are_valid_instruments)

    # -- types and numbers --------------------------------------------------

    def is_instance_of(self, types):
        wanted = types if isinstance(types, tuple) else (types,)
        # True and False are ints to the interpreter, not counts or sizes.
        bool_allowed = any(t is bool for t in wanted)

        def check(func_name, value):
            if isinstance(value, wanted) and (bool_allowed or not isinstance(value, bool)):
                return
            self._fail(func_name, value, " or ".join(t.__name__ for t in wanted))
        # a class of another metaclass may change its answer (abstract classes take registrations)
        return self._add(check, _is_constant if all(type(t) is type for t in wanted) else None)

    def is_number(self, allow_nan=False):
        """A real number other than a bool, and finite: an infinity is never
        a quantity or a price.  With `allow_nan` a NaN passes (a gap in a series)."""
        def check(func_name, value):
            if isinstance(value, bool) or not isinstance(value, numbers.Real):
                self._fail(func_name, value, "a number")
            if not _is_finite(value) and not (allow_nan and value != value):
                self._fail(func_name, value, "a number")
        return self._add(check)

    def _compare(self, op, text, bound):
        def check(func_name, value):
            try:
                ok = op(value, bound)
            except TypeError:
                ok = False
            if not ok:
                self._fail(func_name, value, "a value {} {}".format(text, bound))
        return self._add(check, _is_constant if type(bound) in (int, float) else None)

    def is_greater_than(self, value):
        return self._compare(operator.gt, ">", value)

    def is_greater_or_equal_than(self, value):
        return self._compare(operator.ge, ">=", value)

    # -- names and texts ----------------------------------------------------

    def is_in(self, valid, ignore_none=False):
        def check(func_name, value):
            if value is None and ignore_none:
                return
            try:
                ok = value in valid
            except TypeError:
                ok = False
            if not ok:
                self._fail(func_name, value, "one of {}".format(sorted(valid)))
        fixed = type(valid) in (frozenset, tuple) and all(_is_constant(v) for v in valid)
        return self._add(check, _is_constant if fixed else _is_none if ignore_none else None)

    def are_valid_fields(self, valid, ignore_none=True):
        def check(func_name, value):
            if value is None and ignore_none:
                return
            # a name or a list of names: bars are selected by field with either
            if isinstance(value, str):
                if value in valid:
                    return
            elif isinstance(value, list):
                for field in value:
                    if not isinstance(field, str) or field not in valid:
                        break
                else:
                    return
            self._fail(func_name, value, "a name or a list of names in {}".format(list(valid)))
        return self._add(check, _is_none if ignore_none else None)

    def is_valid_frequency(self):
        def check(func_name, value):
            if type(value) is str:
                known = _frequencies.get(value)
                if known is None:
                    known = _FREQUENCY.match(value) is not None
                    if len(_frequencies) < 64:
                        _frequencies[value] = known
            else:
                known = isinstance(value, str) and _FREQUENCY.match(value) is not None
            if not known:
                self._fail(func_name, value, 'a frequency such as "1d" or "1m"')
        return self._add(check, _is_constant)

    def is_valid_date(self, ignore_none=True):
        def check(func_name, value):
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
        return self._add(check, _is_none if ignore_none else None)


def verify_that(arg_name):
    return ArgumentChecker(arg_name)


# Exact types that are never one-shot iterators: their values skip the
# abstract-class test.
_NOT_ITERATORS = frozenset([str, int, float, bool, type(None), list, tuple, dict, set, frozenset, bytes])

def _may_iterate(args, kwargs):
    """Whether any argument might be a one-shot iterator (a cheap screen)."""
    for value in args:
        if type(value) not in _NOT_ITERATORS and isinstance(value, Iterator):
            return True
    for value in kwargs.values():
        if type(value) not in _NOT_ITERATORS and isinstance(value, Iterator):
            return True
    return False


_POSITIONAL = (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)
_NOWHERE = sys.maxsize      # the position of a parameter that takes no positional argument
_UNSEEN = object()


class _CallShape(object):
    """How the arguments of a call map to one function's parameters, worked
    out once from its signature."""

    def __init__(self, signature):
        params = list(signature.parameters.values())
        positional = [p for p in params if p.kind in _POSITIONAL]
        self.params = signature.parameters
        self.names = [p.name for p in positional]
        self.required = sum(1 for p in positional if p.default is p.empty)
        self.most = _NOWHERE if any(p.kind is p.VAR_POSITIONAL for p in params) else len(positional)
        self.any_keyword = any(p.kind is p.VAR_KEYWORD for p in params)
        self.required_keywords = [p.name for p in params if p.kind is p.KEYWORD_ONLY and p.default is p.empty]
        # keyword -> position; keyword-only parameters sit past every position
        self.keywords = {p.name: i for i, p in enumerate(positional) if p.kind is p.POSITIONAL_OR_KEYWORD}
        self.keywords.update((p.name, _NOWHERE) for p in params if p.kind is p.KEYWORD_ONLY)
        # the fewest positional arguments of a call that gives no keyword
        self.fewest = _NOWHERE if self.required_keywords else self.required

    def fits(self, n, kwargs):
        """Whether n positional arguments and these keywords bind without error."""
        if n > self.most:
            return False
        for key in kwargs:
            i = self.keywords.get(key)
            if i is None:
                if not self.any_keyword:
                    return False
            elif i < n:
                return False
        for name in self.names[n:self.required]:
            if name not in kwargs or name not in self.keywords:     # a positional-only one must come by position
                return False
        for key in self.required_keywords:
            if key not in kwargs:
                return False
        return True

    def locate(self, name):
        """(position, keyword, default) of a parameter that takes a positional
        or a keyword argument; None for any other name."""
        param = self.params.get(name)
        if param is None or param.kind in (param.VAR_POSITIONAL, param.VAR_KEYWORD):
            return None
        position = self.names.index(name) if param.kind in _POSITIONAL else _NOWHERE
        keyword = None if param.kind is param.POSITIONAL_ONLY else name
        return position, keyword, param.default


def _checks_of(rule):
    # the checks a rule holds when the function is decorated; any other rule object by its verify
    return list(rule._checks) if type(rule) is ArgumentChecker else [rule.verify]


def _passes_for_good(func_name, check, value):
    """Whether `check` passes `value` now and, by its nature, always will."""
    settled = getattr(check, "_settled", None)
    if settled is None or not settled(value):
        return False
    try:
        check(func_name, value)
    except Exception:
        return False
    return True


def apply_rules(*rules):
    def decorator(func):
        signature = inspect.signature(func)
        name = func.__name__
        shape = _CallShape(signature)
        places = [shape.locate(rule.arg_name) for rule in rules]
        fast = all(place is not None for place in places)
        plan = [place + (_checks_of(rule),) for place, rule in zip(places, rules)] if fast else []
        # the checks that a parameter's default passes for good: not run when the default is used
        settled = set()
        for _, _, default, checks in plan:
            if default is not inspect.Parameter.empty:
                settled.update(id(check) for check in checks if _passes_for_good(name, check, default))
        # one (position, default, check) a check, in rule order, for calls by position
        by_position = [(position, default, check) for position, _, default, checks in plan for check in checks]

        def split(n):
            """The checks that a call with n positional arguments runs: (position,
            check) of the given arguments, then (default, check) of the left-out
            ones; None when rule order puts a left-out one first."""
            run = [(position, default, check) for position, default, check in by_position
                   if position < n or id(check) not in settled]
            given = [(position, check) for position, _, check in run if position < n]
            left_out = [(default, check) for position, default, check in run if position >= n]
            given_first = [position < n for position, _, _ in run]
            return (given, left_out) if given_first == sorted(given_first, reverse=True) else None

        by_count = [split(n) for n in range(len(shape.names) + 1)]
        fewest, most = shape.fewest, shape.most

        def bind_and_check(args, kwargs):
            try:
                bound = signature.bind(*args, **kwargs)
            except TypeError:
                return func(*args, **kwargs)  # the interpreter reports the bad call
            read = [rule.arg_name for rule in rules if isinstance(bound.arguments.get(rule.arg_name), Iterator)]
            if read:
                for arg_name in read:
                    bound.arguments[arg_name] = list(bound.arguments[arg_name])
                args, kwargs = bound.args, bound.kwargs
            bound.apply_defaults()
            for rule in rules:
                rule.verify(name, bound.arguments[rule.arg_name])
            return func(*args, **kwargs)

        def gives_iterator(args, kwargs):
            # Only the arguments of checked parameters are read into lists.
            for position, keyword, _, _ in plan:
                if position < len(args):
                    value = args[position]
                elif keyword in kwargs:
                    value = kwargs[keyword]
                else:
                    continue
                if type(value) not in _NOT_ITERATORS and isinstance(value, Iterator):
                    return True
            return False

        # (positional count, keywords...) -> where each check finds its argument:
        # (0, position), (1, keyword) or (2, default); None for a shape that does not bind
        shapes = {}

        def locate_all(n, kwargs):
            if not shape.fits(n, kwargs):
                return None
            where = []
            for position, keyword, default, checks in plan:
                if position < n:
                    place = (0, position)
                elif keyword is not None and keyword in kwargs:
                    place = (1, keyword)
                else:
                    where.extend((2, default, check) for check in checks if id(check) not in settled)
                    continue
                where.extend(place + (check,) for check in checks)
            return where

        def any_shape(args, kwargs):
            key = (len(args),) + tuple(kwargs)
            where = shapes.get(key, _UNSEEN)
            if where is _UNSEEN:
                where = locate_all(len(args), kwargs)
                if len(shapes) < 64:
                    shapes[key] = where
            if where is None or _may_iterate(args, kwargs) and gives_iterator(args, kwargs):
                return bind_and_check(args, kwargs)
            for kind, at, check in where:
                check(name, args[at] if kind == 0 else kwargs[at] if kind == 1 else at)
            return func(*args, **kwargs)

        if not fast:
            @functools.wraps(func)
            def wrapper(*args, **kwargs):
                return bind_and_check(args, kwargs)
            return wrapper

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            # the common shape: enough plain values by position, no keyword
            n = len(args)
            if kwargs or not fewest <= n <= most:
                return any_shape(args, kwargs)
            for value in args:
                if type(value) not in _NOT_ITERATORS and isinstance(value, Iterator):
                    return any_shape(args, kwargs)
            checks = by_count[n] if n < len(by_count) else by_count[-1]
            if checks is None:
                return any_shape(args, kwargs)
            given, left_out = checks
            for position, check in given:
                check(name, args[position])
            for default, check in left_out:
                check(name, default)
            return func(*args)
        return wrapper
    return decorator
