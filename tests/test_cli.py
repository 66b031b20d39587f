"""The zenvora command: a short back-test of the sample strategy over a small
sample bundle, the bundle it writes, one clear line for each bad input, Ctrl-C,
and the strategy's log lines."""
import concurrent.futures
import datetime
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest
from click.testing import CliRunner

from zenvora.backtest import sample_bundle
from zenvora.backtest.result import SUMMARY_KEYS
from zenvora.cli import main

SRC = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")
SAMPLE_STRATEGY = os.path.join(SRC, "zenvora", "backtest", "sample_strategy.py")
STOCKS, DAYS = 8, 700
CALENDAR_CHUNK = os.path.join("trading_dates.bcolz", "data", "__0.blp")


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("sample") / "bundle")
    result = CliRunner().invoke(main, ["make-sample-bundle", path, "--stocks", str(STOCKS), "--days", str(DAYS)])
    assert result.exit_code == 0, result.output
    return path


def gateway_over(path):
    from zenvora.data.data_gateway import DataGateway
    from zenvora.data.local_data_source import LocalDataSource
    return DataGateway(LocalDataSource(path))


def test_python_m_zenvora_runs_a_short_backtest(sample, tmp_path):
    out = tmp_path / "result.json"
    env = dict(os.environ, PYTHONPATH=SRC + os.pathsep + os.environ.get("PYTHONPATH", ""))
    proc = subprocess.run([sys.executable, "-m", "zenvora", "run", SAMPLE_STRATEGY, "--bundle", sample,
                           "--start", "2005-01-04", "--end", "2005-04-29", "--benchmark", sample_bundle.BENCHMARK,
                           "--cash", "500000", "--output", str(out)],
                          capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    # The strategy's own log line, and no progress bar when standard error is no terminal.
    assert proc.stderr.startswith("INFO: moving-average cross over ") and proc.stderr.count("\n") == 1
    rows = [line.split() for line in proc.stdout.splitlines()]
    table = [row for row in rows if row[:1] and row[0] in SUMMARY_KEYS]
    assert [row[0] for row in table] == SUMMARY_KEYS

    result = json.loads(out.read_text())
    assert list(result) == ["summary", "plots", "net_values", "benchmark_net_values", "risk_free_rate", "totals"]
    totals = result["totals"]  # printed after the 15 figures, in their order
    printed = [row for row in rows if row[:1] and (row[0] in SUMMARY_KEYS or row[0] in totals)]
    assert [row[0] for row in printed] == SUMMARY_KEYS + list(totals)
    for key, value in printed[len(SUMMARY_KEYS):]:
        assert float(value) == pytest.approx(totals[key], abs=1e-6)
    assert list(result["summary"]) == SUMMARY_KEYS
    days = [d.isoformat() for d in gateway_over(sample).get_trading_dates("2005-01-04", "2005-04-29")]
    assert list(result["net_values"]) == days
    net = list(result["net_values"].values())
    assert result["summary"]["return"] == pytest.approx(net[-1] - 1)
    assert len(set(net)) > 1  # the strategy traded
    assert list(result["plots"]["holdings"]) == days
    for row in table:
        value = result["summary"][row[0]]
        assert row[1] == "nan" if value is None else float(row[1]) == pytest.approx(value, abs=1e-6)


def figures_from(result):
    """The 15 figures of the risk summary, worked out from the result file alone as README defines them."""
    dates = list(result["net_values"])
    first, last = datetime.date.fromisoformat(dates[0]), datetime.date.fromisoformat(dates[-1])
    n, span = len(dates), (last - first).days + 1

    def returns(series):  # each day's value over the previous day's (over 1 on the first), less 1
        values = np.array([1.0] + [series[d] for d in dates])
        return values[1:] / values[:-1] - 1

    p = returns(result["net_values"])
    b = returns(result["benchmark_net_values"]) if result["benchmark_net_values"] else np.zeros(n)
    rf = result["risk_free_rate"] / 244
    total, benchmark_total = np.prod(1 + p) - 1, np.prod(1 + b) - 1
    annual = (1 + total) ** (365 / span) - 1
    wealth = np.cumprod(1 + p)
    drawdown = np.min(wealth / np.maximum.accumulate(wealth) - 1)
    with np.errstate(divide="ignore", invalid="ignore"):
        beta = np.cov(p, b)[0, 1] / np.var(b, ddof=1)
        downside = np.sqrt(np.sum(np.minimum(p - b, 0) ** 2) / (n - 1))
        figures = {
            "return": total, "annual_return": annual, "benchmark_return": benchmark_total,
            "benchmark_annual_return": (1 + benchmark_total) ** (365 / span) - 1,
            "alpha": 244 * np.mean((p - rf) - beta * (b - rf)), "beta": beta,
            "sharpe": 244 ** 0.5 * np.mean(p - rf) / np.std(p - rf, ddof=1),
            "max_drawdown": drawdown, "volatility": np.std(p, ddof=1), "annual_volatility": np.std(p, ddof=1) * 244 ** 0.5,
            "information_ratio": 244 ** 0.5 * np.mean(p - b) / np.std(p - b, ddof=1), "downside_risk": downside,
            "sortino": 244 ** 0.5 * np.mean(p - rf) / downside, "tracking_error": np.std(p - b, ddof=1),
            "calmar": annual / -drawdown,
        }
    return {key: float(value) if np.isfinite(value) else None for key, value in figures.items()}


@pytest.mark.parametrize("benchmark", [sample_bundle.BENCHMARK, None])
def test_every_figure_recomputes_from_the_result_file(benchmark, sample, tmp_path):
    out = tmp_path / "result.json"
    args = run_args(SAMPLE_STRATEGY, sample, "2005-01-04", "2006-06-30", "--output", str(out))
    result = CliRunner().invoke(main, args + (["--benchmark", benchmark] if benchmark else []))
    assert result.exit_code == 0, result.output
    written = json.loads(out.read_text())
    assert written["totals"]["trades"] > 0 and written["risk_free_rate"] > 0
    # the benchmark's values on the same days, none without a benchmark
    assert list(written["benchmark_net_values"]) == (list(written["net_values"]) if benchmark else [])
    recomputed = figures_from(written)
    assert benchmark is None or written["summary"]["beta"] is not None
    for key, value in written["summary"].items():
        assert recomputed[key] == (None if value is None else pytest.approx(value, rel=1e-9, abs=1e-12)), key


def test_sample_bundle_is_deterministic_and_complete(sample, tmp_path):
    again = sample_bundle.write_sample_bundle(str(tmp_path / "again"), STOCKS, DAYS)
    import bcolz
    for table in ("stocks.bcolz", "futures.bcolz", "ex_cum_factor.bcolz", "original_dividends.bcolz"):
        a, b = bcolz.open(os.path.join(sample, table)), bcolz.open(os.path.join(again, table))
        assert a.attrs["line_map"] == b.attrs["line_map"]
        for name in a.names:
            np.testing.assert_array_equal(a[name][:], b[name][:])

    gw = gateway_over(sample)
    types = {}
    for ins in gw.all_instruments(None):
        types.setdefault(ins.type, []).append(ins.order_book_id)
    assert len(types["CS"]) == STOCKS and sample_bundle.BENCHMARK in types["INDX"]
    assert len(types["Future"]) >= 2 and len(types["ETF"]) >= 2 and len(types["PublicFund"]) >= 2
    assert any(gw.get_dividend(s) is not None for s in types["CS"])
    assert any(gw.get_split(s) is not None for s in types["CS"])
    last = gw.get_trading_dates("2005-01-01", "2030-01-01")[-1]
    assert any(any(gw.is_suspended(s, last, DAYS)) for s in types["CS"])


@pytest.mark.parametrize("stocks, days", [(STOCKS, DAYS), (40, 1000)])
def test_every_traded_day_closes_within_its_limits(stocks, days, sample, tmp_path):
    # In the 40-stock bundle 000020.XSHE splits on 2008-05-21, the day after a suspension.
    import bcolz
    path = sample if (stocks, days) == (STOCKS, DAYS) else sample_bundle.write_sample_bundle(
        str(tmp_path / "bundle"), stocks, days)
    for table in ("stocks.bcolz", "futures.bcolz", "funds.bcolz"):
        bars = bcolz.open(os.path.join(path, table))
        close, up, down, volume = (bars[name][:] for name in ("close", "limit_up", "limit_down", "volume"))
        traded = volume > 0
        assert np.all((down[traded] <= close[traded]) & (close[traded] <= up[traded])), table


def test_pre_adjusted_history_is_continuous_across_splits_and_dividends(sample):
    # The raw closes drop on an ex-date; the ex-cum factors must undo the drop.
    gw = gateway_over(sample)
    end = datetime.datetime.combine(gw.get_trading_dates("2005-01-01", "2030-01-01")[-1], datetime.time(15))
    for obid in sample_bundle.stock_ids(STOCKS):
        raw = gw.history_bars(obid, DAYS, "1d", "close", end, skip_suspended=False, adjust_type="none")
        pre = gw.history_bars(obid, DAYS, "1d", "close", end, skip_suspended=False, adjust_type="pre")
        assert np.all(np.abs(pre[1:] / pre[:-1] - 1) < 0.2), obid
        if gw.get_split(obid) is not None:
            assert np.min(raw[1:] / raw[:-1]) < 0.6  # the split itself shows in raw prices


@pytest.fixture
def strategy(tmp_path):
    def write(source):
        path = tmp_path / "strategy.py"
        path.write_text(source)
        return str(path)
    return write


def run(args):
    result = CliRunner().invoke(main, args)
    assert result.exit_code != 0
    assert isinstance(result.exception, SystemExit), result.exception  # no traceback escaped
    assert "Traceback" not in result.output
    return result.output


def run_args(strategy_file, bundle, start="2005-01-04", end="2005-03-31", *more):
    return ["run", strategy_file, "--bundle", bundle, "--start", start, "--end", end] + list(more)


def damaged_copy(sample, target, damage):
    """A copy of the sample bundle with one file damaged by damage(path of the copy)."""
    shutil.copytree(sample, target)
    damage(target)
    return target


def truncate(relative, size):
    def damage(bundle):
        os.truncate(os.path.join(bundle, relative), size)
    return damage


@pytest.mark.parametrize("case, expected, also", [
    ("no strategy", "strategy file not found: {missing}", None),
    ("strategy a directory", "the strategy file {empty} is a directory", None),
    ("no bundle", "bundle directory not found: {missing}", None),
    ("not a bundle", "cannot run over bundle {empty}: ", None),
    ("truncated instrument file", "cannot run over bundle {copy}: ", "instruments.pk"),
    ("damaged column", "cannot run over bundle {copy}: ", "trading_dates.bcolz"),
    ("end before start", "the end date 2005-01-04 is before the start date 2005-03-31", None),
    ("no trading days", "no trading days between 2030-01-01 and 2030-02-01", None),
    ("unknown benchmark", "benchmark 999999.XSHG is not in the bundle", None),
    ("strategy not UTF-8", "cannot read the strategy: 'utf-8' codec can't decode", None),
    ("no output directory", "no directory for the output file: {missing}/result.json", None),
    ("output is the strategy", "the output file {good} is the strategy file", None),
    ("output links to the strategy", "the output file {link} is the strategy file", None),
    ("output inside the bundle", "the output file {sample}/instruments.pk is inside the bundle {sample}", None),
    ("cash not positive", "the starting cash (0.0) and the futures cash (0.0) together must be more than 0", None),
    ("cash negative", "the starting cash must not be negative, not -5.0", None),
    ("cash infinite", "the starting cash must be a finite number, not inf", None),
    ("cash not a number", "the starting cash must be a finite number, not nan", None),
    ("futures cash negative", "the futures cash must not be negative, not -1.0", None),
    ("futures cash infinite", "the futures cash must be a finite number, not inf", None),
    ("commission rate negative", "the commission rate must not be negative, not -0.001", None),
    ("commission rate not a number", "the commission rate must be a finite number, not nan", None),
    ("commission rate whole value", "the commission rate must be below 1, not 1.0", None),
    ("minimum commission negative", "the minimum commission must not be negative, not -5.0", None),
    ("minimum commission infinite", "the minimum commission must be a finite number, not inf", None),
])
def test_bad_input_gets_one_clear_line(case, expected, also, sample, strategy, tmp_path):
    good = strategy("def init(context):\n    pass\n")
    missing, empty, copy, link = (str(tmp_path / name) for name in ("missing", "empty", "copy", "link.json"))
    os.mkdir(empty)
    os.symlink(good, link)
    latin = tmp_path / "latin.py"
    latin.write_bytes("# caf\xe9\n".encode("latin-1"))
    kept = {path: open(path, "rb").read() for path in (good, os.path.join(sample, "instruments.pk"))}
    span = ("2005-01-04", "2005-03-31")
    args = {
        "no strategy": lambda: run_args(missing, sample),
        "strategy a directory": lambda: run_args(empty, sample),
        "no bundle": lambda: run_args(good, missing),
        "not a bundle": lambda: run_args(good, empty),
        "truncated instrument file": lambda: run_args(good, damaged_copy(sample, copy,
                                                                         truncate("instruments.pk", 100))),
        "damaged column": lambda: run_args(good, damaged_copy(sample, copy, truncate(CALENDAR_CHUNK, 30))),
        "end before start": lambda: run_args(good, sample, "2005-03-31", "2005-01-04"),
        "no trading days": lambda: run_args(good, sample, "2030-01-01", "2030-02-01"),
        "unknown benchmark": lambda: run_args(good, sample, *span, "--benchmark", "999999.XSHG"),
        "strategy not UTF-8": lambda: run_args(str(latin), sample),
        "no output directory": lambda: run_args(good, sample, *span, "--output", os.path.join(missing, "result.json")),
        "output is the strategy": lambda: run_args(good, sample, *span, "--output", good),
        "output links to the strategy": lambda: run_args(good, sample, *span, "--output", link),
        "output inside the bundle": lambda: run_args(good, sample, *span, "--output",
                                                     os.path.join(sample, "instruments.pk")),
        "cash not positive": lambda: run_args(good, sample, *span, "--cash", "0"),
        "cash negative": lambda: run_args(good, sample, *span, "--cash", "-5"),
        "cash infinite": lambda: run_args(good, sample, *span, "--cash", "inf"),
        "cash not a number": lambda: run_args(good, sample, *span, "--cash", "nan"),
        "futures cash negative": lambda: run_args(good, sample, *span, "--futures-cash", "-1"),
        "futures cash infinite": lambda: run_args(good, sample, *span, "--cash", "0", "--futures-cash", "inf"),
        "commission rate negative": lambda: run_args(good, sample, *span, "--commission-rate", "-0.001"),
        "commission rate not a number": lambda: run_args(good, sample, *span, "--commission-rate", "nan"),
        "commission rate whole value": lambda: run_args(good, sample, *span, "--commission-rate", "1"),
        "minimum commission negative": lambda: run_args(good, sample, *span, "--min-commission", "-5"),
        "minimum commission infinite": lambda: run_args(good, sample, *span, "--min-commission", "inf"),
    }[case]()
    output = run(args)
    lines = output.strip().splitlines()
    names = dict(missing=missing, empty=empty, copy=copy, good=good, link=link, sample=sample)
    assert len(lines) == 1 and lines[0].startswith("Error: " + expected.format(**names)), output
    assert also is None or also in lines[0]
    assert {path: open(path, "rb").read() for path in kept} == kept  # nothing overwritten


def test_date_that_is_no_date_is_a_usage_error(sample, strategy):
    output = run(run_args(strategy("def init(context):\n    pass\n"), sample, "2005-13-45"))
    assert "'2005-13-45' is not a date" in output


def test_syntax_error_names_file_and_line(sample, strategy):
    path = strategy("def init(context):\n    pass\n\ndef handle_bar(context, bar_dict)\n    pass\n")
    output = run(run_args(path, sample))
    assert output.startswith("Error: ")
    assert 'File "{}", line 4'.format(path) in output
    assert "SyntaxError" in output


def test_strategy_exception_shows_its_own_frames_only(sample, strategy):
    path = strategy("def init(context):\n    pass\n\n\ndef handle_bar(context, bar_dict):\n"
                    "    ratio(context.now.day)\n\n\ndef ratio(day):\n    return day / 0\n")
    output = run(run_args(path, sample))
    assert output.startswith("Error: division by zero")
    frames = [line.strip() for line in output.splitlines() if line.strip().startswith("File ")]
    assert frames == ['File "{}", line 6, in handle_bar'.format(path), 'File "{}", line 10, in ratio'.format(path)]
    assert "ZeroDivisionError: division by zero" in output
    assert "zenvora" + os.sep not in output


def test_api_misuse_is_reported_as_the_strategys_error(sample, strategy):
    path = strategy('def handle_bar(context, bar_dict):\n    history_bars("000001.XSHE", 0, "1d", "close")\n')
    output = run(run_args(path, sample))
    assert 'File "{}", line 2, in handle_bar'.format(path) in output
    assert "bar_count" in output


def read_terminal(master):
    """All that a child wrote to the terminal whose master side this is."""
    shown = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal is drained
            break
        if not chunk:
            break
        shown += chunk
    return shown


def test_progress_bar_only_on_a_terminal(sample):
    import pty
    master, slave = pty.openpty()
    env = dict(os.environ, PYTHONPATH=SRC + os.pathsep + os.environ.get("PYTHONPATH", ""))
    try:
        proc = subprocess.run([sys.executable, "-m", "zenvora", "run", SAMPLE_STRATEGY, "--bundle", sample,
                               "--start", "2005-01-04", "--end", "2005-02-28"],
                              stdout=subprocess.PIPE, stderr=slave, text=True, env=env, timeout=120)
        os.close(slave)
        shown = read_terminal(master)
    finally:
        os.close(master)
    assert proc.returncode == 0
    assert b"back-testing" in shown and b"100%" in shown
    assert "back-testing" not in proc.stdout and "return" in proc.stdout


def test_sample_bundle_into_a_file_is_refused(tmp_path):
    target = tmp_path / "file"
    target.write_text("")
    output = run(["make-sample-bundle", str(target), "--stocks", "2", "--days", "30"])
    assert "is a file" in output


def test_smallest_sample_bundle_opens(tmp_path):
    gw = gateway_over(sample_bundle.write_sample_bundle(str(tmp_path / "small"), 1, 30))
    futures = [i.order_book_id for i in gw.all_instruments(["Future"])]
    assert futures and len(futures) == len(set(futures))
    assert len(gw.get_trading_dates("2005-01-01", "2030-01-01")) == 30


def zenvora_child(args, prelude="", stderr=subprocess.PIPE, preexec_fn=None):
    """`python -m zenvora ARGS` in a child process, after the Python lines of prelude."""
    env = dict(os.environ, PYTHONPATH=SRC + os.pathsep + os.environ.get("PYTHONPATH", ""))
    code = prelude + "\nimport runpy, sys\nsys.argv = ['zenvora'] + " + repr(list(args)) + \
        "\nrunpy.run_module('zenvora', run_name='__main__')\n"
    return subprocess.Popen([sys.executable, "-c", code], env=env, text=True, stdout=subprocess.PIPE, stderr=stderr,
                            preexec_fn=preexec_fn)


# The strategy says when it is inside its endless loop; the test then sends Ctrl-C.
LOOPING = {
    "loading the strategy": 'logger.info("looping")\nwhile True:\n    pass\n',
    "running the strategy": ('def handle_bar(context, bar_dict):\n'
                             '    logger.info("looping")\n    while True:\n        pass\n'),
}
# Ctrl-C while a module of start-up is being imported: the child signals itself there.
SIGNAL_ON_IMPORT = """
import os, signal, sys
class Interrupt:
    def find_spec(self, name, path=None, target=None):
        if name == {!r}:
            os.kill(os.getpid(), signal.SIGINT)
        return None
sys.meta_path.insert(0, Interrupt())
"""
# Ctrl-C inside the first import that one of pandas' extension modules makes while it is executed:
# they make theirs through PyCapsule_Import, which turns any error raised there into an ImportError.
SIGNAL_IN_EXTENSION_IMPORT = """
import signal, sys
def hook(frame, event, arg):
    if event == "call" and frame.f_code.co_name == "_lock_unlock_module":
        caller = frame.f_back.f_locals
        if (getattr(caller.get("f"), "__name__", None) == "exec_dynamic"
                and caller["args"][0].__name__.startswith("pandas.")):
            sys.setprofile(None)
            signal.raise_signal(signal.SIGINT)
sys.setprofile(hook)
"""
IMPORTING = {"importing the command": SIGNAL_ON_IMPORT.format("zenvora.utils.cli_types"),
             "importing the run loop": SIGNAL_ON_IMPORT.format("zenvora.backtest.loop"),
             "inside an import made by pandas' extension modules": SIGNAL_IN_EXTENSION_IMPORT}


@pytest.mark.parametrize("case", sorted(LOOPING) + sorted(IMPORTING))
def test_ctrl_c_prints_one_line_and_writes_nothing(case, sample, strategy, tmp_path):
    out = tmp_path / "result.json"
    args = run_args(strategy(LOOPING.get(case, "def init(context):\n    pass\n")), sample, "2005-01-04", "2005-03-31",
                    "--output", str(out))
    proc = zenvora_child(args, IMPORTING.get(case, ""))
    watchdog = threading.Timer(120, proc.kill)  # a child that never gets to its loop fails the test
    watchdog.start()
    try:
        if case in LOOPING:
            assert proc.stderr.readline() == "INFO: looping\n"
            proc.send_signal(signal.SIGINT)
        stdout, stderr = proc.communicate(timeout=120)
    finally:
        watchdog.cancel()
        proc.kill()
    assert (proc.returncode, stdout, stderr) == (130, "", "Interrupted\n")
    assert os.listdir(tmp_path) == ["strategy.py"]  # no output file, complete or not


@pytest.mark.parametrize("closed", ["its reader gone", "closed at start-up"])
def test_ctrl_c_with_standard_error_closed_ends_with_130(closed, sample, strategy, tmp_path):
    readable, stderr = os.pipe()
    os.close(readable)
    args = run_args(strategy(NOOP), sample, "2005-01-04", "2005-01-31", "--output", str(tmp_path / "result.json"))
    try:
        if closed == "its reader gone":
            proc = zenvora_child(args, IMPORTING["importing the command"], stderr)
        else:
            proc = zenvora_child(args, IMPORTING["importing the command"], preexec_fn=lambda: os.close(2))
        stdout, _ = proc.communicate(timeout=120)
    finally:
        os.close(stderr)
    assert (proc.returncode, stdout) == (130, "")
    assert os.listdir(tmp_path) == ["strategy.py"]


DONE = "once the output file is in place"
SENT = "<SIGINT sent>"
# Ctrl-C at a moment of the command, counted in Python calls from the start of
# its module (zenvora/cli.py), so that every run hits the same moment: at the
# nth call of the function `name` of a file ending in `suffix`, or at the nth
# call of any function when `name` is None.
CTRL_C_AT = """
import os, signal, sys
suffix, name, nth, SENT, SHUTDOWN = {!r}, {!r}, {!r}, {!r}, {!r}
later = suffix.startswith(SHUTDOWN)
suffix = suffix[len(SHUTDOWN):] if later else suffix
count = 0
begun = False
class AtShutdown:
    # Ctrl-C while the interpreter shuts down, as this module's globals are cleared
    def __del__(self):
        os.write(1, SENT.encode())
        signal.raise_signal(signal.SIGINT)
def hook(frame, event, arg):
    global count, begun, at_shutdown
    if event != "call":
        return
    code = frame.f_code
    begun = begun or code.co_filename.endswith("zenvora/cli.py")
    if begun and (name is None or (code.co_name == name and code.co_filename.endswith(suffix))):
        count += 1
        if count == nth:
            sys.setprofile(None)
            if later:
                at_shutdown = AtShutdown()
                return
            print(SENT, flush=True)
            signal.raise_signal(signal.SIGINT)
sys.setprofile(hook)
"""
# A moment's suffix that starts so sends Ctrl-C only when the interpreter shuts down.
SHUTDOWN = "at shutdown:"
# (case, file suffix, function name, nth call)
CTRL_C_MOMENTS = [
    ("in a weak-reference callback while modules are imported", "importlib._bootstrap>", "remove", 300),
    ("in a weak-reference callback while the run is set up", "importlib._bootstrap>", "remove", 1400),
    ("while the command's options are defined", "gettext.py", "gettext", 1),
    ("while click reads the command line", "click/core.py", "make_context", 1),
    ("in click's help option", "gettext.py", "gettext", 4),
    ("while the run loop is imported", "zenvora/backtest/loop.py", "<module>", 1),
    ("while a day runs", "zenvora/backtest/loop.py", "_run_day", 3),
    ("while the result is written", "json/encoder.py", "_iterencode", 2),
    (DONE + ", while the summary is printed", "zenvora/cli.py", "print_result", 1),  # the file is written first
    # a text run by eval (a namedtuple's __new__) leaves a mark that `python -m` turns into SIGINT at exit
    ("in a text run by eval while modules are imported", "<string>", "<module>", 1),
    (DONE, "click/utils.py", "echo", 20),  # the line that says so
    (DONE + ", as the interpreter shuts down", SHUTDOWN + "click/utils.py", "echo", 20),
] + [("at call {}".format(n), "", None, n) for n in (
    1, 3, 10, 30, 100, 300, 1000, 3000, 10000, 25000, 50000, 75000, 100000, 115000, 130000, 160000)]


@pytest.fixture(scope="module")
def interrupted_runs(sample, tmp_path_factory):
    """Every moment's interrupted run, started at once on a small pool of processes."""
    folder = tmp_path_factory.mktemp("ctrl_c")
    path = folder / "strategy.py"
    path.write_text("def init(context):\n    pass\n")

    def interrupt(index, moment):
        # run as `python -m`, as a user runs it: a package whose __main__ sets the moment and runs the command's
        out = folder / "result{}.json".format(index)
        main = folder / "moment{}".format(index) / "__main__.py"
        main.parent.mkdir()
        args = run_args(str(path), sample, "2005-01-04", "2005-01-31", "--output", str(out))
        main.write_text(CTRL_C_AT.format(*moment, SENT, SHUTDOWN) + "\nimport runpy\nsys.argv = ['zenvora'] + {!r}\n"
                        "runpy.run_module('zenvora', run_name='__main__', alter_sys=True)\n".format(args))
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(folder), SRC, os.environ.get("PYTHONPATH", "")]))
        proc = subprocess.Popen([sys.executable, "-m", main.parent.name], env=env, text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            stdout, stderr = proc.communicate(timeout=120)
        finally:
            proc.kill()
        return proc.returncode, stderr, out.exists(), SENT in stdout

    pool = concurrent.futures.ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1))
    runs = {case: pool.submit(interrupt, index, moment) for index, (case, *moment) in enumerate(CTRL_C_MOMENTS)}
    yield runs
    pool.shutdown(cancel_futures=True)


@pytest.mark.parametrize("case", [case for case, *_ in CTRL_C_MOMENTS])
def test_ctrl_c_at_any_moment_of_start_up_stops_the_command(case, interrupted_runs):
    """From the command's module on, Ctrl-C ends it with one line and status
    130 and writes no output file, also where the interpreter swallows the
    interrupt (a weak-reference callback) or click would catch it; once the
    output file is in place, the command has done its work and ends as usual."""
    status, stderr, written, sent = interrupted_runs[case].result()
    assert sent
    assert (status, stderr, written) == ((0, "", True) if case.startswith(DONE) else (130, "Interrupted\n", False))


def test_strategy_log_lines_on_standard_error(sample, strategy):
    path = strategy('logger.info("loaded")\n\n\ndef init(context):\n    logger.info("day {}", context.now.date())\n'
                    '    logger.warn("a warning")\n    logger.debug("not shown")\n')
    result = CliRunner().invoke(main, run_args(path, sample, "2005-01-04", "2005-01-10"))
    assert result.exit_code == 0, result.output
    assert result.stderr == "INFO: loaded\nINFO: day 2005-01-04\nWARNING: a warning\n"
    assert "return" in result.stdout


# (a log call of the strategy's init, what it prints on standard error); {strategy} is the
# strategy file, {line} the line of its raise
LOG_CALLS = [
    ('logger.info("pct %s", "x", "extra")', "INFO: pct x extra\n"),
    ('logger.info("%s of %d", "3", 4, 5, [6])', "INFO: 3 of 4 5 [6]\n"),
    ('logger.info("%*d|", 3, 7, "left")', "INFO:   7| left\n"),
    ('logger.info("%%d %s", "a", "b")', "INFO: %d a b\n"),
    ('logger.warn("%s and %s", "one")', "WARNING: %s and %s one\n"),  # too few values: the template as it is
    ('try:\n        raise ValueError("no")\n    except ValueError:\n        logger.exception("failed {}", 1)',
     'ERROR: failed 1\nTraceback (most recent call last):\n  File "{strategy}", line {line}, in init\n'
     '    raise ValueError("no")\nValueError: no\n'),
    ('logger.exception("outside an except block")', "ERROR: outside an except block\n"),
]


def test_log_fills_what_it_can_and_shows_a_logged_exceptions_traceback(sample, strategy):
    source = "def init(context):\n" + "".join("    {}\n".format(call) for call, _ in LOG_CALLS)
    path = strategy(source)
    line = source.splitlines().index('        raise ValueError("no")') + 1
    proc = zenvora_child(run_args(path, sample, "2005-01-04", "2005-01-04"))
    stdout, stderr = proc.communicate(timeout=120)
    assert proc.returncode == 0, stderr
    assert stderr == "".join(shown for _, shown in LOG_CALLS).format(strategy=path, line=line)


LOGGING = ('def init(context):\n    logger.info("bar %s", 3)\n    logger.info("{} and {}", 1, 2)\n'
           '    logger.info("%(a)s/%(b)s", {"a": 1, "b": 2})\n    logger.info("left over {}", 1, 2)\n'
           '    logger.info("no placeholder", 5)\n    logger.info("%d%% done", 50)\n')
NOOP = "def init(context):\n    pass\n"
CUT = "WARNING: the bundle holds trading days from {first} to {last}: the run from {start} to {end} is cut to them\n"
NOT_REGULAR = "Error: the output file {} is {}, not a regular file\n"

# (case, strategy source, dates and options, exit status, standard error or None, first line of standard
# output or None); {first} and {last} are the bundle's first and last day, {directory} a directory,
# {strategy} the strategy file, {pipe} a named pipe, {pipe_link} a link to it and {null_link} a link
# to /dev/null.
COMMAND_CASES = [
    ("log templates of both styles", LOGGING, ["{first}", "2005-01-10"], 0,
     "INFO: bar 3\nINFO: 1 and 2\nINFO: 1/2\nINFO: left over 1 2\nINFO: no placeholder 5\nINFO: 50% done\n",
     "5 trading days from {first} to 2005-01-10, benchmark none"),
    ("start before the bundle", NOOP, ["2004-12-01", "2005-01-10"], 0,
     CUT.replace("{start}", "2004-12-01").replace("{end}", "2005-01-10"), None),
    ("end after the bundle", NOOP, ["{last}", "2030-01-01"], 0,
     CUT.replace("{start}", "{last}").replace("{end}", "2030-01-01"), "1 trading day from {last} to {last}, benchmark none"),
    # refused before the run starts, naming the path given
    ("output not writable", NOOP, ["{first}", "2005-01-10", "--output", "/proc/version"], 1,
     "Error: cannot write the output file /proc/version: the file system of /proc does not let a new file "
     "be made there\n", None),
    ("output a named pipe", NOOP, ["{first}", "2005-01-10", "--output", "{pipe}"], 1,
     NOT_REGULAR.format("{pipe}", "a named pipe"), None),
    ("output a link to a named pipe", NOOP, ["{first}", "2005-01-10", "--output", "{pipe_link}"], 1,
     NOT_REGULAR.format("{pipe_link}", "a named pipe"), None),
    ("output a link to a device", NOOP, ["{first}", "2005-01-10", "--output", "{null_link}"], 1,
     NOT_REGULAR.format("{null_link}", "a character device"), None),
    ("cash refused after parsing", NOOP, ["{first}", "2005-01-10", "--cash", "-5"], 1,
     "Error: the starting cash must not be negative, not -5.0\n", None),
    ("no cash at all", NOOP, ["{first}", "2005-01-10", "--cash", "0"], 1,
     "Error: the starting cash (0.0) and the futures cash (0.0) together must be more than 0\n", None),
    ("empty benchmark", NOOP, ["{first}", "2005-01-10", "--benchmark", ""], 1,
     "Error: the benchmark is empty: give the order_book_id of an instrument in the bundle, "
     "or leave --benchmark out\n", None),
    ("syntax error", "def init(context)\n    pass\n", ["{first}", "2005-01-10"], 1,
     "Error: expected ':' (strategy.py, line 1)\n  File \"{strategy}\", line 1\n    def init(context)\n"
     "                     ^\nSyntaxError: expected ':'\n", None),
    ("cash not a number", NOOP, ["{first}", "2005-01-10", "--cash", "abc"], 2, None, None),
    ("date not a date", NOOP, ["2005-13-01", "2005-01-10"], 2, None, None),
    ("output a directory", NOOP, ["{first}", "2005-01-10", "--output", "{directory}"], 2, None, None),
]


@pytest.fixture
def nodes(tmp_path, monkeypatch):
    """A named pipe, a link to it and a link to /dev/null in tmp_path; the
    result may replace nothing outside tmp_path, so a check that lets a
    device through cannot cost the machine its /dev/null."""
    names = dict(pipe=str(tmp_path / "pipe"), pipe_link=str(tmp_path / "pipe_link"),
                 null_link=str(tmp_path / "null_link"))
    os.mkfifo(names["pipe"])
    os.symlink(names["pipe"], names["pipe_link"])
    os.symlink(os.devnull, names["null_link"])
    replace = os.replace

    def fenced(source, target, **kwargs):
        if os.path.commonpath([os.path.realpath(target), str(tmp_path)]) != str(tmp_path):
            raise AssertionError("would replace {}".format(os.path.realpath(target)))
        return replace(source, target, **kwargs)

    monkeypatch.setattr(os, "replace", fenced)
    return names


def node_states(paths):
    return {path: (os.lstat(path).st_mode, os.lstat(path).st_ino, os.stat(path).st_mode) for path in paths}


@pytest.mark.parametrize("case, source, args, status, stderr, first_line", COMMAND_CASES,
                         ids=[c[0] for c in COMMAND_CASES])
def test_command_cases(case, source, args, status, stderr, first_line, sample, strategy, tmp_path, nodes):
    """What the command prints and its exit status: 2 for what the option
    parser refuses (with the usage), 1 for every other error."""
    days = gateway_over(sample).get_trading_dates("2000-01-01", "2030-01-01")
    names = dict(first=days[0], last=days[-1], directory=tmp_path, strategy=strategy(source), **nodes)
    kept = node_states(list(nodes.values()) + [os.devnull])
    result = CliRunner().invoke(main, run_args(names["strategy"], sample, *[a.format(**names) for a in args]))
    assert result.exit_code == status, result.output
    assert "Traceback" not in result.output
    if status == 2:
        assert result.stderr.startswith("Usage: ") and "\nError: Invalid value for '--" in result.stderr
    if stderr is not None:
        assert result.stderr == stderr.format(**names)
    assert ("return" in result.stdout) == (status == 0)
    if first_line is not None:
        assert result.stdout.splitlines()[0] == first_line.format(**names)
    assert node_states(kept) == kept  # no pipe, link or device replaced
    assert sorted(os.listdir(tmp_path)) == ["null_link", "pipe", "pipe_link", "strategy.py"]  # no file left


NO_DATE = "Error: Invalid value for '--{}': {!r} is not a date (YYYY-MM-DD)\n"
# (case, strategy file, start, end, more options, exit status, the end of standard error, first line of
# standard output or None), as `python -m zenvora run` answers; names in braces as in COMMAND_CASES, and
# {good} a strategy file.
COMMAND_LINE_CASES = [
    ("empty start", "{good}", "", "2005-01-10", [], 2, NO_DATE.format("start", ""), None),
    ("end NaT", "{good}", "2005-01-04", "NaT", [], 2, NO_DATE.format("end", "NaT"), None),
    ("end nat", "{good}", "2005-01-04", "nat", [], 2, NO_DATE.format("end", "nat"), None),
    # beyond the days pandas can hold, as any date beyond the bundle
    ("end past pandas' range", "{good}", "{first}", "2300-01-01", [], 0,
     CUT.format(first="{first}", last="{last}", start="{first}", end="2300-01-01"),
     "{days} trading days from {first} to {last}, benchmark none"),
    ("start before pandas' range", "{good}", "1000-01-01", "{first}", [], 0,
     CUT.format(first="{first}", last="{last}", start="1000-01-01", end="{first}"),
     "1 trading day from {first} to {first}, benchmark none"),
    ("empty output", "{good}", "{first}", "2005-01-10", ["--output", ""], 1,
     "Error: the output file name is empty: give a file name, or leave --output out\n", None),
    # never read: a named pipe would block the command
    ("strategy a named pipe", "{pipe}", "{first}", "2005-01-10", [], 1,
     "Error: the strategy file {pipe} is a named pipe, not a regular file\n", None),
    ("strategy a link to a named pipe", "{pipe_link}", "{first}", "2005-01-10", [], 1,
     "Error: the strategy file {pipe_link} is a named pipe, not a regular file\n", None),
    ("strategy a device", os.devnull, "{first}", "2005-01-10", [], 1,
     "Error: the strategy file {} is a character device, not a regular file\n".format(os.devnull), None),
]


@pytest.mark.parametrize("case, strategy_file, start, end, more, status, stderr, first_line", COMMAND_LINE_CASES,
                         ids=[c[0] for c in COMMAND_LINE_CASES])
def test_command_line_cases(case, strategy_file, start, end, more, status, stderr, first_line, sample, strategy,
                            tmp_path, nodes):
    days = gateway_over(sample).get_trading_dates("2000-01-01", "2030-01-01")
    names = dict(first=days[0], last=days[-1], days=len(days), good=strategy(NOOP), **nodes)
    args = [a.format(**names) for a in run_args(strategy_file, sample, start, end, *more)]
    proc = zenvora_child(args)
    try:
        stdout, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == status, err
    assert err.endswith(stderr.format(**names)) and "Traceback" not in err
    assert err.startswith("Usage: ") if status == 2 else err == stderr.format(**names)
    if first_line is not None:
        assert stdout.splitlines()[0] == first_line.format(**names)
    assert sorted(os.listdir(tmp_path)) == ["null_link", "pipe", "pipe_link", "strategy.py"]  # no file left


# Where standard output goes: (case, what reads it, with --output, exit status, standard error). A
# reader is a shell command that the output is piped into, "gone" a pipe whose reader closed before
# the command starts, or a file; {out} is the output file.
STDOUT_CASES = [
    ("reader gone before the first line", "gone", True, 0, ""),
    ("piped into true", "true", True, 0, ""),
    ("piped into head -c 1", "head -c 1", True, 0, ""),
    ("piped into head -n 1", "head -n 1", True, 0, ""),
    ("a full disk", "/dev/full", True, 1,
     "Error: cannot write to standard output: No space left on device (the result is written to {out})\n"),
    ("a file-size limit", "file", False, 1, "Error: cannot write to standard output: File too large\n"),
]


def zenvora_into(reader, args, tmp_path):
    """(exit status, standard error, what the reader shows) of `python -m zenvora ARGS` whose standard
    output goes to reader."""
    command = [sys.executable, "-m", "zenvora"] + list(args)
    env = dict(os.environ, PYTHONPATH=SRC + os.pathsep + os.environ.get("PYTHONPATH", ""))
    if reader in ("gone", "/dev/full", "file"):
        def limited():  # as `(trap '' XFSZ; ulimit -f 0; ...)`
            import resource
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))
        if reader == "gone":
            readable, stdout = os.pipe()
            os.close(readable)
        else:
            stdout = os.open(reader if reader == "/dev/full" else str(tmp_path / "out.txt"), os.O_WRONLY | os.O_CREAT)
        try:
            proc = subprocess.run(command, env=env, stdout=stdout, stderr=subprocess.PIPE, text=True, timeout=120,
                                  preexec_fn=limited if reader == "file" else None)
        finally:
            os.close(stdout)
        return proc.returncode, proc.stderr, None
    # the shell's status is the command's, whatever the reader's
    proc = subprocess.run(["bash", "-c", '"$@" | {}; exit "${{PIPESTATUS[0]}}"'.format(reader), "bash"] + command,
                          env=env, capture_output=True, text=True, timeout=120)
    return proc.returncode, proc.stderr, proc.stdout


@pytest.mark.parametrize("case, reader, with_output, status, stderr", STDOUT_CASES, ids=[c[0] for c in STDOUT_CASES])
def test_result_file_is_written_whatever_becomes_of_standard_output(case, reader, with_output, status, stderr,
                                                                    sample, strategy, tmp_path):
    """The result file is in place before anything is printed; a reader that
    closes the pipe ends the printing quietly with status 0, another failure
    to write is one Error: line and status 1, without a traceback."""
    out = tmp_path / "result.json"
    args = run_args(strategy(NOOP), sample, "2005-01-04", "2005-01-31", *(["--output", str(out)] if with_output else []))
    code, err, shown = zenvora_into(reader, args, tmp_path)
    assert (code, err) == (status, stderr.format(out=out))
    assert out.exists() == with_output
    if with_output:
        assert list(json.loads(out.read_text())["summary"]) == SUMMARY_KEYS
    if reader.startswith("head"):
        assert shown == ("2" if reader == "head -c 1" else "20 trading days from 2005-01-04 to 2005-01-31, benchmark none\n")


# A strategy that fails when a file it opens takes a standard descriptor's number: what is written to
# standard output or standard error would land in that file.
CHECKS_DESCRIPTORS = ('import os\n\n\ndef init(context):\n    taken = os.open(os.devnull, os.O_RDONLY)\n'
                      '    os.close(taken)\n    if taken < 3:\n'
                      '        raise RuntimeError("a file took standard descriptor {}".format(taken))\n'
                      '    logger.info("logged")\n')
LOOP = "Error: the output file {} leads through a loop of links, or too long a chain of them: " \
       "Too many levels of symbolic links\n"
CHAIN = [("link{}".format(i), "link{}".format(i + 1)) for i in range(45)] + [("link45", "kept.json")]
# (case, the shell's redirections, --output or None, links made first as (name, target), exit status,
# standard error, whether the summary is printed); {out} is the output as given, in the run's folder.
CLOSED_AND_LOOPS = [
    ("standard error closed", "2>&-", None, [], 0, "", True),
    ("standard error closed, with --output", "2>&-", "result.json", [], 0, "", True),
    ("standard output closed", ">&-", "result.json", [], 1,
     "INFO: logged\nError: cannot write to standard output: it is closed (the result is written to {out})\n", False),
    ("standard output closed, without --output", ">&-", None, [], 1,
     "INFO: logged\nError: cannot write to standard output: it is closed\n", False),
    ("both closed", ">&- 2>&-", "result.json", [], 1, "", False),
    ("standard input closed", "<&-", "result.json", [], 0, "INFO: logged\n", True),
    ("output a link to itself", "", "loop.json", [("loop.json", "loop.json")], 1, LOOP.format("loop.json"), False),
    ("output in a loop of two links", "", "a.json", [("a.json", "b.json"), ("b.json", "a.json")], 1,
     LOOP.format("a.json"), False),
    ("output at the end of too long a chain of links", "", "link0", CHAIN, 1, LOOP.format("link0"), False),
]


@pytest.mark.parametrize("case, redirect, output, links, status, stderr, summary", CLOSED_AND_LOOPS,
                         ids=[c[0] for c in CLOSED_AND_LOOPS])
def test_closed_standard_streams_and_outputs_that_lead_nowhere(case, redirect, output, links, status, stderr, summary,
                                                               sample, tmp_path):
    """A standard stream closed at start-up holds the null device, so no file
    takes its number: a closed standard error loses the log, a closed standard
    output is one Error: line with the result file kept.  An output that leads
    through a loop of links is refused before the run, the links left as they are."""
    folder = tmp_path / "run"
    folder.mkdir()
    (folder / "strategy.py").write_text(CHECKS_DESCRIPTORS)
    (folder / "kept.json").write_text("kept")
    for name, target in links:
        os.symlink(target, str(folder / name))
    command = [sys.executable, "-m", "zenvora"] + run_args("strategy.py", sample, "2005-01-04", "2005-01-10") + (
        ["--output", output] if output else [])
    env = dict(os.environ, PYTHONPATH=SRC + os.pathsep + os.environ.get("PYTHONPATH", ""))
    proc = subprocess.run(["bash", "-c", '"$@" ' + redirect, "bash"] + command, cwd=str(folder), env=env,
                          capture_output=True, text=True, timeout=120)
    assert (proc.returncode, proc.stderr) == (status, stderr.format(out=output))
    lines = proc.stdout.splitlines()
    assert lines[:1] == (["5 trading days from 2005-01-04 to 2005-01-10, benchmark none"] if summary else [])
    assert ("result written to {}".format(output) in lines) == (summary and output is not None)
    assert {name: os.readlink(str(folder / name)) for name, _ in links} == dict(links)  # the links stay
    assert (folder / "kept.json").read_text() == "kept"
    written = output is not None and not links
    assert sorted(os.listdir(folder)) == sorted(["strategy.py", "kept.json"] + [name for name, _ in links] +
                                                (["result.json"] if written else []))
    if written:
        assert list(json.loads((folder / "result.json").read_text())["summary"]) == SUMMARY_KEYS


def test_log_lines_go_above_the_progress_bar(sample, strategy):
    import pty
    path = strategy('def handle_bar(context, bar_dict):\n    logger.info("day {}", context.now.day)\n')
    master, slave = pty.openpty()
    try:
        proc = zenvora_child(run_args(path, sample, "2005-01-04", "2005-02-28"), stderr=slave)
        proc.communicate(timeout=120)
        os.close(slave)
        shown = read_terminal(master)
    finally:
        os.close(master)
    assert proc.returncode == 0
    shown = shown.decode()
    messages = re.findall(r"(\r\x1b\[K)?INFO: day (\d+)\r\n", shown)
    assert len(messages) == len(gateway_over(sample).get_trading_dates("2005-01-04", "2005-02-28"))
    assert all(cleared for cleared, _ in messages)  # each on a cleared line of its own
    last = shown.rindex("INFO: day")
    assert "back-testing" in shown[last:] and "100%" in shown[last:]  # the bar is drawn again below


def test_cost_and_futures_cash_options_reach_the_run(monkeypatch, sample, strategy):
    from zenvora.backtest import loop

    made = {}
    original = loop.make_config

    def make_config(start, end, accounts, benchmark, strategy_file, **costs):
        config = original(start, end, accounts, benchmark, strategy_file, **costs)
        made.update(accounts=accounts, commission_rate=config.base.commission_rate,
                    min_commission=config.base.min_commission)
        return config

    monkeypatch.setattr(loop, "make_config", make_config)
    path = strategy('def init(context):\n    logger.info("cash {}", sorted((name, account.cash) for name, account'
                    ' in context.portfolio.accounts.items()))\n')
    args = run_args(path, sample, "2005-01-04", "2005-01-10", "--cash", "0", "--futures-cash", "2500",
                    "--commission-rate", "0", "--min-commission", "1.5")
    result = CliRunner().invoke(main, args)
    assert result.exit_code == 0, result.output
    assert made == {"accounts": {"STOCK": 0.0, "FUTURE": 2500.0}, "commission_rate": 0.0, "min_commission": 1.5}
    assert "INFO: cash [('FUTURE', 2500.0), ('STOCK', 0.0)]" in result.stderr


def test_version_and_date_metavar():
    import tomllib
    import zenvora
    with open(os.path.join(os.path.dirname(SRC), "pyproject.toml"), "rb") as f:
        version = tomllib.load(f)["project"]["version"]
    result = CliRunner().invoke(main, ["--version"])
    assert (result.exit_code, result.output) == (0, "zenvora {}\n".format(version))
    assert zenvora.__version__ == version
    shown = CliRunner().invoke(main, ["run", "--help"]).output
    assert "--start YYYY-MM-DD" in shown and "--end YYYY-MM-DD" in shown and "_DATE" not in shown


def test_totals_printed_after_the_figures_and_kept_in_json(monkeypatch, sample, strategy, tmp_path):
    from zenvora.backtest import result as result_module

    collect = result_module.collect
    totals = {"final_value": 1000123.5, "trades": 3, "costs": 15.25}

    class WithTotals(object):
        def __init__(self, backtest):
            self.result = collect(backtest)

        def as_json(self):
            return dict(self.result.as_json(), totals=totals)

    monkeypatch.setattr(result_module, "collect", WithTotals)
    out = tmp_path / "result.json"
    result = CliRunner().invoke(main, run_args(strategy("def init(context):\n    pass\n"), sample,
                                               "2005-01-04", "2005-01-10", "--output", str(out)))
    assert result.exit_code == 0, result.output
    lines = result.stdout.splitlines()
    first = lines.index(next(line for line in lines if line.startswith("final_value")))
    assert lines[first - 1].split()[0] == SUMMARY_KEYS[-1]
    assert [line.split() for line in lines[first:first + 3]] == [
        ["final_value", "1000123.500000"], ["trades", "3"], ["costs", "15.250000"]]
    assert json.loads(out.read_text())["totals"] == totals


def test_read_error_outside_the_strategy_mid_run_is_one_line(monkeypatch, sample, strategy):
    import struct
    from zenvora.backtest import loop

    days = gateway_over(sample).get_trading_dates("2005-01-04", "2005-01-10")
    set_clock = loop.Backtest._set_clock

    def failing_at_the_third_bar(self, dt):
        set_clock(self, dt)
        if dt == datetime.datetime.combine(days[2], loop.BAR_TIME):
            struct.unpack("<i", b"")  # as a damaged table's reader fails

    monkeypatch.setattr(loop.Backtest, "_set_clock", failing_at_the_third_bar)
    output = run(run_args(strategy("def init(context):\n    pass\n"), sample, "2005-01-04", "2005-01-10"))
    assert output.strip().splitlines() == [
        "Error: cannot run over bundle {} on {}: unpack requires a buffer of 4 bytes".format(sample, days[2])]
