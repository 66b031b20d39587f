"""Stands in for the outside argument checker of the strategy API: verify_that, apply_rules.

`verify_that(name)` starts a rule on the parameter `name`; each check method
adds one test and returns the rule, so checks chain.  `apply_rules(*rules)`
is a decorator: the wrapper binds the caller's arguments to the function's
signature (defaults included), runs every rule in order and calls the
function only when all pass.  A failing check raises ZVInvalidArgument.
A one-shot iterator given for a checked parameter is read into a list first,
so that the checks and the function see the same items.
"""
import datetime
import functools
import inspect
import numbers
import re
from collections.abc import Iterable, Iterator

from dateutil.parser import parse

from zenvora.utils.exception import ZVInvalidArgument

_FREQUENCY = re.compile(r"^[1-9][0-9]*[dm]$")


def _instrument_class():
    from zenvora.model.instrument import Instrument
    return Instrument


def _look_up(text):
    from zenvora.environment import Environment
    gateway = Environment.get_instance().data_gateway
    if gateway is None:
        return None
    return gateway.instruments(text)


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

    def _add(self, check):
        self._checks.append(check)
        return self

    # -- instruments --------------------------------------------------------

    def _is_valid_instrument(self, func_name, value):
        if isinstance(value, _instrument_class()):
            return
        if isinstance(value, str) and _look_up(value) is not None:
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
        bool_allowed = any(t is bool for t in wanted)

        def check(func_name, value):
            # True and False are ints to the interpreter, not counts or sizes.
            if isinstance(value, bool) and not bool_allowed:
                self._fail(func_name, value, " or ".join(t.__name__ for t in wanted))
            if not isinstance(value, wanted):
                self._fail(func_name, value, " or ".join(t.__name__ for t in wanted))
        return self._add(check)

    def is_number(self):
        def check(func_name, value):
            if isinstance(value, bool) or not isinstance(value, numbers.Real):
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
        return self._add(check)

    def is_greater_than(self, value):
        return self._compare(lambda a, b: a > b, ">", value)

    def is_greater_or_equal_than(self, value):
        return self._compare(lambda a, b: a >= b, ">=", value)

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
        return self._add(check)

    def are_valid_fields(self, valid, ignore_none=True):
        def check(func_name, value):
            if value is None and ignore_none:
                return
            # a name or a list of names: bars are selected by field with either
            if isinstance(value, str):
                fields = [value]
            elif isinstance(value, list):
                fields = value
            else:
                fields = None
            if fields is None or any(not isinstance(f, str) or f not in valid for f in fields):
                self._fail(func_name, value, "a name or a list of names in {}".format(list(valid)))
        return self._add(check)

    def is_valid_frequency(self):
        def check(func_name, value):
            if not isinstance(value, str) or not _FREQUENCY.match(value):
                self._fail(func_name, value, 'a frequency such as "1d" or "1m"')
        return self._add(check)

    def is_valid_date(self, ignore_none=True):
        def check(func_name, value):
            if value is None and ignore_none:
                return
            # A missing time (NaT) is a date-time that is not equal to itself.
            if isinstance(value, (datetime.date, datetime.datetime)) and value == value:
                return
            if isinstance(value, str):
                try:
                    parse(value)
                    return
                except (ValueError, OverflowError):
                    pass
            self._fail(func_name, value, "a date (a date string, date, datetime or Timestamp)")
        return self._add(check)


def verify_that(arg_name):
    return ArgumentChecker(arg_name)


def apply_rules(*rules):
    def decorator(func):
        signature = inspect.signature(func)
        name = func.__name__

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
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
        return wrapper
    return decorator
