"""Stands in for the outside logging component: the four loggers of the system."""
import logging


class ZvLogger(object):
    """A logger that accepts a finished message, a "{}" template with its
    values filled by str.format, or an exception object."""

    def __init__(self, name):
        self._logger = logging.getLogger(name)

    @staticmethod
    def _text(msg, args):
        if isinstance(msg, BaseException):
            return repr(msg)
        if args:
            return str(msg).format(*args)
        return msg if isinstance(msg, str) else str(msg)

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
