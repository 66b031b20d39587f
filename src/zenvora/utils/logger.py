"""Stands in for the outside logging component: the four loggers of the system."""
import collections.abc
import logging
import re
import string


class _Template(string.Formatter):
    """str.format that records which positional values its fields took."""

    used = ()

    def check_unused_args(self, used_args, args, kwargs):
        self.used = used_args


def _joined(text, values):
    return " ".join([text] + [str(value) for value in values])


# A "%" conversion as the % operator reads it: "%%", or an optional (key),
# flags, width and precision (a "*" takes a value of its own), a length
# modifier and the conversion character.
_PERCENT = re.compile(r"%(?:%|(\([^)]*\))?[-+ #0]*(\*|\d*)(?:\.(\*|\d*))?[hlL]?.)", re.S)


def _percent_values(template):
    """How many values the "%" placeholders of template take; None when one names a key."""
    taken = 0
    for match in _PERCENT.finditer(template):
        key, width, precision = match.groups()
        if key is not None:
            return None
        if match.group() != "%%":
            taken += 1 + (width == "*") + (precision == "*")
    return taken


def _filled(template, args):
    """template with args: "{}" fields filled as str.format fills them, else
    "%" placeholders as the logging module fills them; values that no
    placeholder takes follow the text, separated by spaces."""
    formatter = _Template()
    try:
        text = formatter.format(template, *args)
    except (IndexError, KeyError, ValueError, AttributeError, TypeError):
        pass
    else:
        if formatter.used:
            return _joined(text, [value for i, value in enumerate(args) if i not in formatter.used])
    values = args[0] if len(args) == 1 and isinstance(args[0], collections.abc.Mapping) and args[0] else args
    try:
        return template % values
    except (TypeError, ValueError, KeyError):
        pass
    taken = _percent_values(template)
    if taken and taken < len(args):
        try:
            return _joined(template % args[:taken], args[taken:])
        except (TypeError, ValueError, KeyError):
            pass
    return _joined(template, args)


class ZvLogger(object):
    """A logger that accepts a finished message, a "{}" or "%" template
    followed by its values, or an exception object."""

    def __init__(self, name):
        self._logger = logging.getLogger(name)

    @staticmethod
    def _text(msg, args):
        if isinstance(msg, BaseException):
            return _joined(repr(msg), args)
        text = msg if isinstance(msg, str) else str(msg)
        return _filled(text, args) if args else text

    def _log(self, level, msg, args, exc_info=False):
        if self._logger.isEnabledFor(level):
            self._logger.log(level, self._text(msg, args), exc_info=exc_info)

    def debug(self, msg, *args, **kwargs):
        self._log(logging.DEBUG, msg, args)

    def info(self, msg, *args, **kwargs):
        self._log(logging.INFO, msg, args)

    def warn(self, msg, *args, **kwargs):
        self._log(logging.WARNING, msg, args)

    warning = warn

    def error(self, msg, *args, **kwargs):
        self._log(logging.ERROR, msg, args)

    def exception(self, msg, *args, **kwargs):
        self._log(logging.ERROR, msg, args, exc_info=True)


system_log = ZvLogger("zenvora.system")
user_log = ZvLogger("zenvora.user")
user_detail_log = ZvLogger("zenvora.user_detail")
user_system_log = ZvLogger("zenvora.user_system")
