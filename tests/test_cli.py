"""The zenvora command: a short back-test of the sample strategy over a small
sample bundle, the bundle it writes, and one clear line for each bad input."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest
from click.testing import CliRunner

from zenvora.backtest import sample_bundle
from zenvora.backtest.result import SUMMARY_KEYS
from zenvora.cli import main

SRC = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")
SAMPLE_STRATEGY = os.path.join(SRC, "zenvora", "backtest", "sample_strategy.py")
STOCKS, DAYS = 8, 700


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
    assert proc.stderr == ""  # no progress bar when standard error is no terminal
    table = [line.split() for line in proc.stdout.splitlines() if line.split()[:1] and line.split()[0] in SUMMARY_KEYS]
    assert [row[0] for row in table] == SUMMARY_KEYS

    result = json.loads(out.read_text())
    assert list(result) == ["summary", "plots", "net_values", "totals"]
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


def test_pre_adjusted_history_is_continuous_across_splits_and_dividends(sample):
    # The raw closes drop on an ex-date; the ex-cum factors must undo the drop.
    import datetime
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


@pytest.mark.parametrize("case, expected", [
    ("no strategy", "strategy file not found: {missing}"),
    ("no bundle", "bundle directory not found: {missing}"),
    ("not a bundle", "cannot run over bundle {empty}: "),
    ("end before start", "the end date 2005-01-04 is before the start date 2005-03-31"),
    ("no trading days", "no trading days between 2030-01-01 and 2030-02-01"),
    ("unknown benchmark", "benchmark 999999.XSHG is not in the bundle"),
    ("strategy not UTF-8", "cannot read the strategy: 'utf-8' codec can't decode"),
    ("no output directory", "no directory for the output file: {missing}/result.json"),
    ("cash not positive", "the starting cash must be positive, not 0.0"),
])
def test_bad_input_gets_one_clear_line(case, expected, sample, strategy, tmp_path):
    good = strategy("def init(context):\n    pass\n")
    missing, empty = str(tmp_path / "missing"), str(tmp_path / "empty")
    os.mkdir(empty)
    latin = tmp_path / "latin.py"
    latin.write_bytes("# caf\xe9\n".encode("latin-1"))
    args = {
        "no strategy": run_args(missing, sample),
        "no bundle": run_args(good, missing),
        "not a bundle": run_args(good, empty),
        "end before start": run_args(good, sample, "2005-03-31", "2005-01-04"),
        "no trading days": run_args(good, sample, "2030-01-01", "2030-02-01"),
        "unknown benchmark": run_args(good, sample, "2005-01-04", "2005-03-31", "--benchmark", "999999.XSHG"),
        "strategy not UTF-8": run_args(str(latin), sample),
        "no output directory": run_args(good, sample, "2005-01-04", "2005-03-31", "--output",
                                        os.path.join(missing, "result.json")),
        "cash not positive": run_args(good, sample, "2005-01-04", "2005-03-31", "--cash", "0"),
    }[case]
    output = run(args)
    lines = output.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("Error: " + expected.format(missing=missing, empty=empty))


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


def test_progress_bar_only_on_a_terminal(sample):
    import pty
    master, slave = pty.openpty()
    env = dict(os.environ, PYTHONPATH=SRC + os.pathsep + os.environ.get("PYTHONPATH", ""))
    try:
        proc = subprocess.run([sys.executable, "-m", "zenvora", "run", SAMPLE_STRATEGY, "--bundle", sample,
                               "--start", "2005-01-04", "--end", "2005-02-28"],
                              stdout=subprocess.PIPE, stderr=slave, text=True, env=env, timeout=120)
        os.close(slave)
        shown = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal is drained
                break
            if not chunk:
                break
            shown += chunk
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
