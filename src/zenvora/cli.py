"""Stands in for the outside command line: `zenvora make-sample-bundle` and `zenvora run`."""
import errno
import json
import logging
import math
import os
import shutil
import stat
import sys

import click
import pandas as pd

import zenvora
from zenvora import ctrl_c, standard_streams
from zenvora.utils.cli_types import Date
from zenvora.utils.logger import system_log


def _is_interrupt(exc):
    """Whether an error was caused by Ctrl-C: the error of the strategy that
    carries it, or one whose cause it is, however deeply wrapped."""
    seen = set()
    while exc is not None and id(exc) not in seen:
        if isinstance(exc, KeyboardInterrupt):
            return True
        seen.add(id(exc))
        inner = getattr(getattr(exc, "error", None), "exc_val", None)
        exc = inner if isinstance(inner, BaseException) else exc.__cause__
    return False


DEFAULT_CASH = 1000000.0
DEFAULT_COMMISSION_RATE = 0.0003
DEFAULT_MIN_COMMISSION = 5.0


class _Date(Date):
    """The date type, reporting a text that is no date (NaT included: an empty
    text or "nat") as a usage error."""

    def convert(self, value, param, ctx):
        try:
            stamp = super().convert(value, param, ctx)
        except (ValueError, TypeError) as exc:
            self.fail("{!r} is not a date (YYYY-MM-DD): {}".format(value, exc), param, ctx)
        if stamp is pd.NaT:
            self.fail("{!r} is not a date (YYYY-MM-DD)".format(value), param, ctx)
        return stamp


class _Commands(click.Group):
    """The command group; Ctrl-C in any command, whenever it comes, prints one
    line and exits with 130 (`zenvora.ctrl_c`)."""

    def main(self, *args, **kwargs):
        ctrl_c.begin()
        try:
            return super().main(*args, **kwargs)
        finally:
            if ctrl_c.settle():
                ctrl_c.stop()

    def invoke(self, ctx):
        return ctrl_c.stoppable(super().invoke, ctx)


@click.group(cls=_Commands)
@click.version_option(zenvora.__version__, prog_name="zenvora", message="%(prog)s %(version)s")
def main():
    """Event-driven back-tests of strategies on Chinese markets."""


@main.command("make-sample-bundle")
@click.argument("directory", type=click.Path(file_okay=False))
@click.option("--stocks", type=click.IntRange(min=1), default=None,
              help="number of stocks (default 300)")
@click.option("--days", type=click.IntRange(min=30), default=None,
              help="number of trading days (default 2000)")
def make_sample_bundle(directory, stocks, days):
    """Write a deterministic synthetic data bundle into DIRECTORY."""
    with ctrl_c.held():
        from zenvora.backtest import sample_bundle

    stocks = sample_bundle.DEFAULT_STOCKS if stocks is None else stocks
    days = sample_bundle.DEFAULT_DAYS if days is None else days
    try:
        sample_bundle.write_sample_bundle(directory, stocks, days)
    except OSError as exc:
        raise click.ClickException("cannot write the sample bundle into {}: {}".format(directory, exc))
    _StandardOutput().echo("sample bundle of {} stocks over {} trading days written to {}".format(
        stocks, days, directory))


def _drop_standard_output():
    """Points the file descriptor of standard output at the null device, so
    that what is still buffered for it goes nowhere when the interpreter
    flushes it at exit, rather than failing again."""
    try:
        descriptor = sys.stdout.fileno()
    except (AttributeError, OSError, ValueError):  # no file of its own (a test's capture)
        return
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, descriptor)
    finally:
        os.close(null)


class _StandardOutput(object):
    """Prints the command's results, a line at a time.  A reader that closed
    the pipe (`| head -1`) ends the printing quietly: the command has done its
    work and ends as usual.  Any other failure to write (a full disk, a
    file-size limit, standard output closed when the command started) is one
    `Error:` line.  Either way what is left unprinted is dropped."""

    def __init__(self, written=None):
        self.written = written  # the result file, in place before anything is printed
        self.closed = False

    def echo(self, line):
        if self.closed:
            return
        try:
            if standard_streams.output_closed():  # its descriptor holds the null device
                raise OSError(errno.EBADF, "it is closed")
            click.echo(line)
        except OSError as exc:
            self.closed = True
            _drop_standard_output()
            if exc.errno != errno.EPIPE:
                raise click.ClickException("cannot write to standard output: {}{}".format(
                    exc.strerror or exc, "" if self.written is None else " (the result is written to {})".format(
                        self.written)))


def _format(value):
    if value is None:
        return "nan"
    if isinstance(value, int):
        return str(value)
    return "{:.6f}".format(value)


def print_summary(summary, echo=click.echo, width=None):
    width = width or max(len(k) for k in summary)
    for key, value in summary.items():
        echo("{:<{w}}  {:>14}".format(key, _format(value), w=width))


def print_result(result, echo=click.echo):
    """The 15 figures of the risk summary, then the run's totals when the result has them."""
    tables = [result["summary"]] + ([result["totals"]] if result.get("totals") else [])
    width = max(len(k) for table in tables for k in table)
    for table in tables:
        print_summary(table, echo, width)


def _check_amount(what, value, below=None):
    """Refuses an amount that is no finite number or lies outside its range."""
    if not math.isfinite(value):
        raise click.ClickException("{} must be a finite number, not {}".format(what, value))
    if value < 0:
        raise click.ClickException("{} must not be negative, not {}".format(what, value))
    if below is not None and not value < below:
        raise click.ClickException("{} must be below {}, not {}".format(what, below, value))


def _inside(path, directory):
    """Whether path names directory itself or something inside it, links resolved."""
    path, directory = os.path.realpath(path), os.path.realpath(directory)
    return os.path.commonpath([path, directory]) == directory


def _temporary(output):
    """(the file the output names, links resolved; the temporary file beside it that the result is written to)."""
    target = os.path.realpath(output)
    directory, name = os.path.split(target)
    return target, os.path.join(directory, ".{}.{}.tmp".format(name, os.getpid()))


# What a file that is not a regular one is, by its type bits.
_NODE_KINDS = ((stat.S_ISFIFO, "a named pipe"), (stat.S_ISCHR, "a character device"),
               (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"))


def _not_regular(path):
    """What path names, links followed, when it exists and is no regular file; else None."""
    try:
        mode = os.stat(path).st_mode
    except OSError:  # nothing there (or a dangling link): a new file is made
        return None
    if stat.S_ISREG(mode):
        return None
    return next((kind for test, kind in _NODE_KINDS if test(mode)), "not a regular file")


def _check_output(output, strategy_file, bundle):
    """Refuses an output file that cannot be written, before the run."""
    if not output:
        raise click.ClickException("the output file name is empty: give a file name, or leave --output out")
    try:
        os.stat(output)
    except OSError as exc:  # a loop of links, or more than the system follows: nothing opens by that name
        if exc.errno == errno.ELOOP:
            raise click.ClickException("the output file {} leads through a loop of links, or too long a chain "
                                       "of them: {}".format(output, exc.strerror))
    if not os.path.isdir(os.path.dirname(os.path.realpath(output))):
        raise click.ClickException("no directory for the output file: {}".format(output))
    # The result replaces the output file: a pipe or a device would be replaced by it.
    kind = _not_regular(output)
    if kind is not None:
        raise click.ClickException("the output file {} is {}, not a regular file".format(output, kind))
    if os.path.realpath(output) == os.path.realpath(strategy_file) or (
            os.path.exists(output) and os.path.samefile(output, strategy_file)):
        raise click.ClickException("the output file {} is the strategy file".format(output))
    if _inside(output, bundle):
        raise click.ClickException("the output file {} is inside the bundle {}".format(output, bundle))
    target, temporary = _temporary(output)
    if os.path.exists(target) and not os.access(target, os.W_OK):
        raise click.ClickException("the output file {} is not writable".format(output))
    directory = os.path.dirname(target)
    try:
        open(temporary, "x").close()
        os.unlink(temporary)
    except OSError as exc:
        raise click.ClickException("cannot write the output file {}: {}".format(
            output, _why_no_new_file(directory, exc)))


def _why_no_new_file(directory, exc):
    """Why no file could be created in directory, which exists: the result is
    written to a new file there and renamed over the output file."""
    if exc.errno in (errno.EACCES, errno.EPERM):
        return "the directory {} is not writable".format(directory)
    if exc.errno == errno.EROFS:
        return "the directory {} is on a read-only file system".format(directory)
    if exc.errno == errno.ENOENT:  # the directory is there: its file system makes no new files (as /proc)
        return "the file system of {} does not let a new file be made there".format(directory)
    return "no new file can be made in {} ({})".format(directory, exc.strerror or exc)


def _write_json(result, output):
    """Writes the result through a temporary file beside it, so that the output
    file is only ever whole; a link is written through, and a file keeps its mode.
    Ctrl-C before the file is in place leaves no file: while it is written,
    Ctrl-C is only remembered, so that the temporary file is always removed."""
    target, temporary = _temporary(output)
    ctrl_c.hold()
    try:
        with open(temporary, "x") as f:
            json.dump(result, f, indent=1, allow_nan=False)
        if os.path.exists(target):
            shutil.copymode(target, temporary)
        if ctrl_c.settle():
            raise KeyboardInterrupt
        os.replace(temporary, target)
    except BaseException:
        if os.path.lexists(temporary):
            os.unlink(temporary)
        raise


_TRACEBACK = logging.Formatter()  # formats a logged exception's traceback as logging does


class _LogLines(logging.Handler):
    """Writes each log message on its own line of standard error, followed by
    the traceback of a logged exception; while a progress bar is shown, the
    message goes above it and the bar is drawn again."""

    def __init__(self, stream):
        super().__init__()
        self.stream = stream
        self.bar = None

    def emit(self, record):
        try:
            text = "{}: {}".format(record.levelname, record.getMessage())
            if record.exc_info and record.exc_info[0] is not None:  # logger.exception in an except block
                text += "\n" + _TRACEBACK.formatException(record.exc_info)
            bar = self.bar
            if bar is not None:
                self.stream.write("\r\x1b[K")  # the bar's line, cleared
            self.stream.write(text + "\n")
            if bar is not None:
                bar._last_line = None  # click draws only a changed line
                bar.render_progress()
            self.stream.flush()
        except Exception:
            self.handleError(record)


class _RunLog(object):
    """The loggers of the system for one run: the strategy's own log from
    INFO on, every other logger from WARNING on, all through one `_LogLines`."""

    LEVELS = {"zenvora": logging.WARNING, "zenvora.user": logging.INFO}

    def __enter__(self):
        self.handler = _LogLines(sys.stderr)
        self.saved = {name: logging.getLogger(name).level for name in self.LEVELS}
        for name, level in self.LEVELS.items():
            logging.getLogger(name).setLevel(level)
        logging.getLogger("zenvora").addHandler(self.handler)
        return self.handler

    def __exit__(self, *exc):
        logging.getLogger("zenvora").removeHandler(self.handler)
        for name, level in self.saved.items():
            logging.getLogger(name).setLevel(level)
        return False


@main.command("run")
@click.argument("strategy_file")
@click.option("--bundle", required=True, metavar="DIR", help="data bundle directory")
@click.option("--start", "start_date", required=True, type=_Date(), metavar="YYYY-MM-DD", help="first day")
@click.option("--end", "end_date", required=True, type=_Date(), metavar="YYYY-MM-DD", help="last day")
@click.option("--cash", type=float, default=DEFAULT_CASH, show_default=True, metavar="AMOUNT",
              help="starting cash of the stock account")
@click.option("--futures-cash", type=float, default=0.0, show_default=True, metavar="AMOUNT",
              help="starting cash of the futures account")
@click.option("--commission-rate", type=float, default=DEFAULT_COMMISSION_RATE, show_default=True,
              metavar="RATE", help="commission of a stock or ETF fill, as a share of its value (0: none)")
@click.option("--min-commission", type=float, default=DEFAULT_MIN_COMMISSION, show_default=True,
              metavar="AMOUNT", help="least commission of a stock or ETF fill (0: none)")
@click.option("--benchmark", default=None, metavar="ID", help="order_book_id of the benchmark")
@click.option("--output", type=click.Path(dir_okay=False), default=None, metavar="RESULT.json",
              help="write summary, totals, plot series and net values as JSON")
def run(strategy_file, bundle, start_date, end_date, cash, futures_cash, commission_rate, min_commission,
        benchmark, output):
    """Back-test STRATEGY_FILE over a bundle and print its risk summary."""
    with ctrl_c.held():
        from zenvora.backtest.loop import Backtest, RunError, make_config
        from zenvora.backtest.result import collect
        from zenvora.core.script_loader import FileScriptLoader
        from zenvora.utils.exception import CustomException

    if os.path.isdir(strategy_file):
        raise click.ClickException("the strategy file {} is a directory".format(strategy_file))
    kind = _not_regular(strategy_file)  # never read: a named pipe would block the command
    if kind is not None:
        raise click.ClickException("the strategy file {} is {}, not a regular file".format(strategy_file, kind))
    if not os.path.isfile(strategy_file):
        raise click.ClickException("strategy file not found: {}".format(strategy_file))
    if not os.path.isdir(bundle):
        raise click.ClickException("bundle directory not found: {}".format(bundle))
    start, end = start_date.date(), end_date.date()
    if end < start:
        raise click.ClickException("the end date {} is before the start date {}".format(end, start))
    if output is not None:
        _check_output(output, strategy_file, bundle)
    _check_amount("the starting cash", cash)
    _check_amount("the futures cash", futures_cash)
    if not cash + futures_cash > 0:
        raise click.ClickException("the starting cash ({}) and the futures cash ({}) together must be more than 0"
                                   .format(cash, futures_cash))
    if benchmark is not None and not benchmark.strip():
        raise click.ClickException("the benchmark is empty: give the order_book_id of an instrument in the bundle, "
                                   "or leave --benchmark out")
    _check_amount("the commission rate", commission_rate, below=1)
    _check_amount("the minimum commission", min_commission)

    config = make_config(start, end, {"STOCK": cash, "FUTURE": futures_cash}, benchmark, strategy_file,
                         commission_rate=commission_rate, min_commission=min_commission)
    with _RunLog() as log:
        try:
            try:
                backtest = Backtest(bundle, config, FileScriptLoader(strategy_file))
            except (CustomException, RunError):
                raise
            except Exception as exc:  # a damaged bundle: whatever its readers raise
                if _is_interrupt(exc):
                    raise KeyboardInterrupt
                raise click.ClickException("cannot run over bundle {}: {}".format(bundle, _describe(exc)))
            _warn_if_cut(backtest, start, end)
            try:
                if sys.stderr.isatty():
                    with click.progressbar(length=len(backtest.trading_dates), label="back-testing",
                                           file=sys.stderr) as bar:
                        log.bar = bar
                        try:
                            backtest.run(on_day=lambda day: _day_done(bar))
                        finally:
                            log.bar = None
                else:
                    backtest.run(on_day=lambda day: _day_done(None))
            except (CustomException, RunError):
                raise
            except Exception as exc:  # outside the strategy's code: a table that fails to read mid-run
                raise click.ClickException("cannot run over bundle {} on {}: {}".format(
                    bundle, backtest.env.calendar_dt.date(), _describe(exc)))
        except CustomException as exc:
            if _is_interrupt(exc):
                raise KeyboardInterrupt
            raise click.ClickException(str(exc))
        except RunError as exc:
            raise click.ClickException(str(exc))

    result = collect(backtest).as_json()
    # The result file first: whatever becomes of standard output, it is in place.
    unwritten = None
    if output is not None:
        try:
            _write_json(result, output)
        except OSError as exc:  # told after the summary, which is printed all the same
            unwritten = click.ClickException("cannot write {}: {}".format(output, exc.strerror or exc))
    out = _StandardOutput(output if output is not None and unwritten is None else None)
    days = backtest.trading_dates
    try:
        out.echo("{} trading day{} from {} to {}, benchmark {}".format(
            len(days), "" if len(days) == 1 else "s", days[0], days[-1], benchmark or "none"))
        print_result(result, out.echo)
    except click.ClickException:
        if unwritten is None:
            raise
    if unwritten is not None:  # the file's error rather than standard output's
        raise unwritten
    if output is not None:
        out.echo("result written to {}".format(output))


def _day_done(bar):
    """After each day: a Ctrl-C swallowed during it (in a `__del__`, or by the
    strategy's own `except`) ends the run here; the progress bar moves on."""
    ctrl_c.check()
    if bar is not None:
        bar.update(1)


def _warn_if_cut(backtest, start, end):
    """One warning when the dates asked for reach beyond the bundle's trading days."""
    calendar = backtest.env.data_source.get_trading_calendar()
    first, last = calendar[0].date(), calendar[-1].date()
    if start < first or end > last:
        system_log.warn("the bundle holds trading days from {} to {}: the run from {} to {} is cut to them",
                        first, last, start, end)


def _describe(exc):
    """An error's message on one line (its type when it has none)."""
    return " ".join(str(exc).split()) or type(exc).__name__


if __name__ == "__main__":
    main()
