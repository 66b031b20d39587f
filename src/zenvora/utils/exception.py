"""Stands in for the outside error-classification component."""
import traceback

EXC_EXT_NAME = "_zv_exc_type"


def _exc_type(name):
    from zenvora.const import EXC_TYPE
    return getattr(EXC_TYPE, name)


def get_exc_type(exc):
    return getattr(exc, EXC_EXT_NAME, _exc_type("NOTSET"))


def patch_user_exc(exc, force=False):
    """Mark exc as an error of the strategy and return it.  An exception
    already marked keeps its mark unless force is true."""
    if force or getattr(exc, EXC_EXT_NAME, _exc_type("NOTSET")) == _exc_type("NOTSET"):
        setattr(exc, EXC_EXT_NAME, _exc_type("USER_EXC"))
    return exc


def patch_system_exc(exc, force=False):
    """Mark exc in place as a system error and return it."""
    if force or getattr(exc, EXC_EXT_NAME, _exc_type("NOTSET")) == _exc_type("NOTSET"):
        setattr(exc, EXC_EXT_NAME, _exc_type("SYSTEM_EXC"))
    return exc


class ZVInvalidArgument(Exception):
    """An invalid argument given to a strategy API function."""


class CustomError(object):
    """The record of an error raised by strategy code."""

    def __init__(self):
        self.stacks = []
        self.msg = None
        self.exc_type = None
        self.exc_val = None
        self.exc_tb = None

    def set_msg(self, msg):
        self.msg = msg

    def set_exc(self, exc_type, exc_val, exc_tb):
        self.exc_type = exc_type
        self.exc_val = exc_val
        self.exc_tb = exc_tb

    def add_stack_info(self, filename, lineno, func_name, code):
        self.stacks.append((filename, lineno, func_name, code))

    @property
    def stacks_length(self):
        return len(self.stacks)

    def __str__(self):
        lines = [str(self.msg)] if self.msg else []
        syntax = isinstance(self.exc_val, SyntaxError)
        for filename, lineno, func_name, code in self.stacks:
            if syntax and not func_name:
                continue  # where the compiler stopped: the error's own lines below show it
            place = '  File "{}", line {}'.format(filename, lineno)
            lines.append(place + ", in {}".format(func_name) if func_name else place)
            if code:
                lines.append("    " + str(code).strip())
        if syntax:  # as the interpreter prints it: the place, the line, a caret and the message
            lines += "".join(traceback.format_exception_only(type(self.exc_val), self.exc_val)).rstrip("\n").split("\n")
        elif self.exc_val is not None:
            lines.append("{}: {}".format(type(self.exc_val).__name__, self.exc_val))
        return "\n".join(lines)


class CustomException(Exception):
    """Carries a CustomError in `error`."""

    def __init__(self, error):
        super().__init__(error)
        self.error = error

    def __str__(self):
        return str(self.error)
