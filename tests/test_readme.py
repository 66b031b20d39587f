"""README's sections: the one on writing a strategy names everything the
strategy's scope holds and every function the run calls, and its example
runs; the sample bundle's gives the default bundle's counts; the risk
summary's has a line for each figure and counts a tenor's days as the run
does; the costs' give the futures commission and the limit order's fill as
the run has them; the command's says where a link as output is written.
What else they say a run does, each checked by running it: from when Ctrl-C
is the command's, the command's first line, the log of a template that
cannot be filled, the result file under a file-size limit; a same-day
futures close, an open-end fund's bar and history, counting days without a
scheduler."""
import datetime
import json
import os
import re
import signal
import subprocess
import sys

import bcolz
import numpy as np
import pytest
from click.testing import CliRunner

from test_cli import SIGNAL_ON_IMPORT
from zenvora.backtest import loop, sample_bundle
from zenvora.backtest.result import SUMMARY_KEYS
from zenvora.cli import main
from zenvora.const import ORDER_STATUS
from zenvora.data.data_gateway import DataGateway
from zenvora.data.local_data_source import LocalDataSource

README = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")
pytestmark = pytest.mark.skipif(not os.path.exists(README), reason="a copy of the tests without the README")


def section(title):
    with open(README, encoding="utf-8") as f:
        text = f.read()
    start = text.index("\n## {}\n".format(title))
    end = text.find("\n## ", start + 1)
    return text[start:] if end < 0 else text[start:end]


def strategy_section():
    return section("Writing a strategy")


def test_section_names_every_name_of_the_scope_and_every_strategy_function():
    section = strategy_section()
    scope = loop.api_scope()  # what the run loads the strategy into
    assert [name for name in scope if not re.search(r"`{}\b".format(re.escape(name)), section)] == []
    called = ["init"] + [name for name, _, _ in loop.STRATEGY_CALLS]
    assert [name for name in called if "`{}(context".format(name) not in section] == []


def test_example_strategy_runs_and_trades(tmp_path):
    example = re.search(r"```python\n(.*?)```", strategy_section(), re.S).group(1)
    path = tmp_path / "example.py"
    path.write_text(example)
    bundle = sample_bundle.write_sample_bundle(str(tmp_path / "bundle"), 8, 700)
    out = tmp_path / "result.json"
    result = CliRunner().invoke(main, ["run", str(path), "--bundle", bundle, "--start", "2005-01-04",
                                       "--end", "2005-12-30", "--output", str(out)])
    assert result.exit_code == 0, result.output
    assert [line.split(":")[0] for line in result.stderr.splitlines()] == ["INFO"]  # no order rejected
    written = json.loads(out.read_text())
    assert written["totals"]["trades"] > 0 and written["plots"]["fast - slow"]


def test_sample_bundle_section_gives_the_default_bundles_counts(tmp_path):
    path = sample_bundle.write_sample_bundle(str(tmp_path / "bundle"))
    gateway = DataGateway(LocalDataSource(path))
    days = gateway.get_trading_dates("2000-01-01", "2100-01-01")
    instruments = gateway.all_instruments(None)
    stocks = {i.order_book_id: i for i in instruments if i.type == "CS"}
    late = [i.listed_date.date() for i in stocks.values() if i.listed_date.date() > days[0]]
    table = lambda name: bcolz.open(os.path.join(path, name))  # noqa: E731
    dividends = table("original_dividends.bcolz")
    curve = table("yield_curve.bcolz")
    rates = [curve[c][:] for c in curve.names if c != "date"]
    end = datetime.datetime.combine(days[-1], datetime.time(15))
    index = gateway.history_bars(sample_bundle.BENCHMARK, len(days), "1d", "close", end)
    futures = [i for i in instruments if i.type == "Future"]
    facts = [
        "{:,} trading days".format(len(days)), "from {} to {}".format(days[0], days[-1]),
        "{} stocks,".format(len(stocks)), "({} stocks, the last on {})".format(len(late), max(late)),
        "({:,} in all)".format(len(table("suspended_days.bcolz"))),
        "({} stocks), is ST".format(len(table("st_stock_days.bcolz").attrs["line_map"])),
        "({:,} dividends of {} stocks)".format(len(dividends), len(dividends.attrs["line_map"])),
        "({} stocks)".format(len(table("split_factor.bcolz"))),
        "{:,.0f} on the first day".format(index[0]),
        "annual volatility is {:.1%}".format(np.std(index[1:] / index[:-1]) * 244 ** 0.5),
        "({} in all)".format(len(table("public_fund_dividends.bcolz"))),
        "between {:.1%} and {:.1%}".format(np.min(rates), np.max(rates)),
    ] + ["`{}` from {} to {}".format(i.order_book_id, i.listed_date.date(), i.de_listed_date.date())
         for i in futures]
    text = " ".join(section("The sample bundle").split())
    assert [fact for fact in facts if fact not in text] == []
    named = set(re.findall(r"`(\d{6}\.(?:XSHE|XSHG|OF)|IF\d{4})`", text)) - set(stocks)
    assert named == {i.order_book_id for i in instruments if i.type != "CS"}

    rate = gateway.get_risk_free_rate(days[0], days[-1])  # the span of `scripts/setup.sh run`
    assert "{:.2%} a year".format(rate) in " ".join(section("The risk summary").split())


def test_risk_summary_section_has_a_line_for_each_figure_in_order():
    assert re.findall(r"^\| `(\w+)` \|", section("The risk summary"), re.M) == SUMMARY_KEYS


@pytest.fixture(scope="module")
def small_sample(tmp_path_factory):
    return sample_bundle.write_sample_bundle(str(tmp_path_factory.mktemp("small") / "bundle"), 8, 60)


def words(title):
    return " ".join(section(title).split())


def test_costs_section_gives_the_sample_bundles_futures_commission(small_sample):
    from zenvora.const import COMMISSION_TYPE
    from zenvora.data.contract_info_cn import CN_FUTURE_INFO

    futures = DataGateway(LocalDataSource(small_sample)).all_instruments(["Future"])
    (underlying,), (multiplier,) = {i.underlying_symbol for i in futures}, {i.contract_multiplier for i in futures}
    rates = CN_FUTURE_INFO[underlying]["speculation"]
    assert rates["commission_type"] == COMMISSION_TYPE.BY_MONEY
    assert rates["open_commission_ratio"] == rates["close_commission_ratio"]
    facts = ["For `{}`, the underlying of the sample bundle's futures, they are by money".format(underlying),
             "{:.4%} of the traded value (price times contracts times the multiplier, {:g}) on opening and on "
             "closing contracts held from an earlier day".format(rates["open_commission_ratio"], multiplier),
             "{:.2%} on closing contracts opened the same day".format(rates["close_commission_today_ratio"])]
    text = words("Costs and market rules of a back-test")
    assert [fact for fact in facts if fact not in text] == []


def test_risk_summary_section_counts_a_tenor_as_the_lookup_does():
    from zenvora.data.tenor_lookup import YIELD_CURVE_TENORS, get_tenor_for

    text = words("The risk summary")
    lengths = re.findall(r"`(\d+[MY])`(?: is)? ([\d,]+)", text)
    assert len(lengths) == 4 and all(YIELD_CURVE_TENORS[int(days.replace(",", ""))] == label
                                     for label, days in lengths)
    start, end, days, label = re.search(r"a run from (\S+) to (\S+) spans (\d+) days and takes the `(\w+)` rate",
                                        text).groups()
    start, end = datetime.date.fromisoformat(start), datetime.date.fromisoformat(end)
    assert ((end - start).days, get_tenor_for(start, end)) == (int(days), label)


def test_limit_order_fills_only_when_the_close_reaches_its_price(small_sample):
    from run_loop import Backtest

    assert "A limit order fills at the close only when the close reaches its price" in words(
        "Costs and market rules of a back-test")
    # On one day, each stock that traded below its close and closed below its limit-up price is bought
    # twice: at a price between its low and its close, and at its close.
    source = ("def handle_bar(context, bar_dict):\n"
              "    for stock in all_instruments('CS').order_book_id:\n"
              "        bar = bar_dict[stock]\n"
              "        if bar.is_trading and bar.low < bar.close < bar.limit_up:\n"
              "            context.orders = getattr(context, 'orders', []) + [\n"
              "                (order(stock, 100, (bar.low + bar.close) / 2)[0], order(stock, 100, bar.close)[0])]\n")
    days = DataGateway(LocalDataSource(small_sample)).get_trading_dates("2005-03-01", "2005-03-01")
    backtest = Backtest(small_sample, source, days, cash=1e7).run()
    orders = backtest.context.orders
    assert orders and all((within.status, at_close.status) == (ORDER_STATUS.CANCELLED, ORDER_STATUS.FILLED)
                          for within, at_close in orders)


def test_output_through_a_link_is_written_where_it_points(small_sample, tmp_path):
    assert ("An output that is a symbolic link is written where the link points, also when nothing is there yet "
            "(a dangling link)") in words("The zenvora command")
    strategy = tmp_path / "strategy.py"
    strategy.write_text("def init(context):\n    pass\n")
    (tmp_path / "results").mkdir()
    (tmp_path / "results" / "old.json").write_text("old")
    os.symlink(str(tmp_path / "results" / "old.json"), str(tmp_path / "to_old"))
    os.symlink(os.path.join("results", "new.json"), str(tmp_path / "dangling"))  # relative to its folder
    for link, target in (("to_old", "old.json"), ("dangling", "new.json")):
        result = CliRunner().invoke(main, ["run", str(strategy), "--bundle", small_sample, "--start", "2005-01-04",
                                           "--end", "2005-01-10", "--output", str(tmp_path / link)])
        assert result.exit_code == 0, result.output
        assert os.readlink(str(tmp_path / link)).endswith(os.path.join("results", target))  # the link stays
        assert list(json.loads((tmp_path / "results" / target).read_text())["summary"]) == SUMMARY_KEYS
    assert sorted(os.listdir(tmp_path / "results")) == ["new.json", "old.json"]


def package_path():
    """The folder that holds the package these tests import, for a child process."""
    import zenvora
    return os.path.dirname(os.path.dirname(os.path.abspath(zenvora.__file__)))


def noop_strategy(folder):
    path = folder / "strategy.py"
    path.write_text("def init(context):\n    pass\n")
    return str(path)


# The command run as `python -m zenvora` would run it, with these arguments.
RUN_AS_MAIN = """
import runpy
sys.argv = ["zenvora"] + {!r}
runpy.run_module("zenvora", run_name="__main__")
"""


@pytest.mark.parametrize("module, status, last_line", [
    ("zenvora.ctrl_c", -signal.SIGINT, "KeyboardInterrupt"),  # its handler is not in yet: the interpreter's
    ("zenvora.cli", 130, "Interrupted"),  # the first of the command's modules, after the handler
])
def test_command_section_says_from_when_ctrl_c_is_the_commands(module, status, last_line, small_sample, tmp_path):
    text = words("The zenvora command")
    assert ("whenever it comes once the command's own handler is in place: the first lines of the command's code "
            "(`zenvora/__main__.py`, before it imports its modules) install it") in text
    assert "the process ends killed by the signal, often after a `KeyboardInterrupt` traceback" in text
    out = tmp_path / "result.json"
    args = ["run", noop_strategy(tmp_path), "--bundle", small_sample, "--start", "2005-01-04", "--end", "2005-01-10",
            "--output", str(out)]
    env = dict(os.environ, PYTHONPATH=package_path())
    proc = subprocess.run([sys.executable, "-c", SIGNAL_ON_IMPORT.format(module) + RUN_AS_MAIN.format(args)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert (proc.returncode, proc.stderr.splitlines()[-1], proc.stdout) == (status, last_line, "")
    assert not out.exists()


def run_command(args):
    result = CliRunner().invoke(main, ["run"] + [str(a) for a in args])
    assert result.exit_code == 0, result.output
    return result


def test_command_section_gives_the_first_line_that_run_prints(small_sample, tmp_path):
    text = words("The zenvora command")
    template = re.search(r"prints a first line `(N trading days from FIRST to LAST, benchmark ID)`", text).group(1)
    assert "`1 trading day` for one, `benchmark none` without `--benchmark`" in text
    strategy = noop_strategy(tmp_path)
    days = DataGateway(LocalDataSource(small_sample)).get_trading_dates("2000-01-01", "2100-01-01")
    # dates beyond the bundle's are cut to them
    shown = run_command([strategy, "--bundle", small_sample, "--start", "2000-01-01", "--end", days[4],
                         "--benchmark", sample_bundle.BENCHMARK]).stdout.splitlines()[0]
    filled = {"N": "5", "FIRST": str(days[0]), "LAST": str(days[4]), "ID": sample_bundle.BENCHMARK}
    assert shown == re.sub(r"\b(N|FIRST|LAST|ID)\b", lambda m: filled[m.group()], template)
    shown = run_command([strategy, "--bundle", small_sample, "--start", days[2], "--end", days[2]]).stdout
    assert shown.splitlines()[0] == "1 trading day from {0} to {0}, benchmark none".format(days[2])


def test_command_section_gives_what_a_template_that_cannot_be_filled_prints(small_sample, tmp_path):
    examples = re.findall(r"`logger\.info\((.*?)\)`[^`]*? prints `(.*?)`", words("The zenvora command"))
    assert [call for call, _ in examples] == ['"%s done", 3, "left"', '"{x}", 5', '"%s %s", "one"']
    strategy = tmp_path / "strategy.py"
    strategy.write_text("def init(context):\n" + "".join("    logger.info({})\n".format(c) for c, _ in examples))
    result = run_command([strategy, "--bundle", small_sample, "--start", "2005-01-04", "--end", "2005-01-04"])
    assert result.stderr == "".join("INFO: {}\n".format(shown) for _, shown in examples)


def test_command_section_says_a_file_size_limit_holds_for_the_result_file(small_sample, tmp_path):
    text = words("The zenvora command")
    assert "A file-size limit (`ulimit -f`) holds for the result file too" in text
    error = re.search(r"one line `(Error: cannot write RESULT\.json: [^`]*)` ends the command with status 1",
                      text).group(1)
    out = tmp_path / "result.json"
    out.write_text("kept")

    def limited():  # as `(trap '' XFSZ; ulimit -f 0; ...)`, bytes rather than blocks
        import resource
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))

    env = dict(os.environ, PYTHONPATH=package_path())
    proc = subprocess.run([sys.executable, "-m", "zenvora", "run", noop_strategy(tmp_path), "--bundle", small_sample,
                           "--start", "2005-01-04", "--end", "2005-02-28", "--output", str(out)],
                          env=env, capture_output=True, text=True, timeout=120, preexec_fn=limited)
    assert proc.returncode == 1
    assert proc.stderr == error.replace("RESULT.json", str(out)) + "\n"
    assert "return" in proc.stdout and "result written" not in proc.stdout  # after the summary
    assert out.read_text() == "kept" and sorted(os.listdir(tmp_path)) == ["result.json", "strategy.py"]


def test_strategy_section_says_a_same_day_futures_close_is_close_at_the_close_today_rate(small_sample):
    from run_loop import Backtest
    from zenvora.const import POSITION_EFFECT
    from zenvora.data.contract_info_cn import CN_FUTURE_INFO

    assert ("a back-test's orders are `OPEN` or `CLOSE` only: a futures order that closes contracts opened the same "
            "day is `CLOSE` too, and is charged the close-today rate") in words("Writing a strategy")
    gateway = DataGateway(LocalDataSource(small_sample))
    days = gateway.get_trading_dates("2005-01-04", "2005-01-04")
    future = next(i for i in gateway.all_instruments(["Future"]) if i.listed_date.date() <= days[0])
    source = ("def handle_bar(context, bar_dict):\n"
              "    context.orders = order({0!r}, 2) + order({0!r}, -2)\n".format(future.order_book_id))
    orders = Backtest(small_sample, source, days, accounts={"STOCK": 0.0, "FUTURE": 1e6}).run().context.orders
    assert [o.position_effect for o in orders] == [POSITION_EFFECT.OPEN, POSITION_EFFECT.CLOSE]
    assert all(o.status == ORDER_STATUS.FILLED for o in orders)
    rates = CN_FUTURE_INFO[future.underlying_symbol]["speculation"]
    value = lambda o: o.avg_price * o.quantity * future.contract_multiplier  # noqa: E731
    assert [o.transaction_cost for o in orders] == [
        pytest.approx(value(orders[0]) * rates["open_commission_ratio"]),
        pytest.approx(value(orders[1]) * rates["close_commission_today_ratio"])]


def test_strategy_section_says_an_open_end_fund_has_no_prices(small_sample):
    from run_loop import Backtest

    text = words("Writing a strategy")
    assert ("its bar holding `unit_net_value`, `acc_net_value` and `volume` and no `open`, `high`, `low`, `close` "
            "or `last` (`bar_dict[\"110022.OF\"].close` raises `ValueError: no field of name close`); so `isnan` "
            "and `suspended`, which read the close, raise it too, and `mavg` and `vwap` fail, as does "
            "`current_snapshot` of a fund") in text
    assert ('`history_bars("110022.OF", 5, "1d", "close")` and the default fields give None; ask for '
            '`"unit_net_value"`') in text
    source = """
def failure(read):
    try:
        read()
    except Exception as exc:
        return type(exc).__name__, str(exc)


def handle_bar(context, bar_dict):
    bar = bar_dict["110022.OF"]
    context.failures = {name: failure(lambda: getattr(bar, name))
                        for name in ("open", "high", "low", "close", "last", "isnan", "suspended")}
    context.failures.update(mavg=failure(lambda: bar.mavg(3)), vwap=failure(lambda: bar.vwap(3)),
                            snapshot=failure(lambda: current_snapshot("110022.OF")))
    context.values = [bar.unit_net_value, bar.acc_net_value, bar.volume]
    context.history = {fields: history_bars("110022.OF", 5, "1d", fields)
                       for fields in ("close", None, "unit_net_value")}
"""
    days = DataGateway(LocalDataSource(small_sample)).get_trading_dates("2005-02-01", "2005-02-01")
    context = Backtest(small_sample, source, days).run().context
    raised = {name: failure for name, failure in context.failures.items() if failure and failure[0] == "ValueError"}
    assert raised == dict({name: ("ValueError", "no field of name " + name) for name in ("open", "high", "low")},
                          **{name: ("ValueError", "no field of name close")
                             for name in ("close", "last", "isnan", "suspended", "snapshot")})
    assert context.failures["mavg"] is not None and context.failures["vwap"] is not None
    assert all(value > 0 for value in context.values)
    assert context.history["close"] is None and context.history[None] is None
    assert len(context.history["unit_net_value"]) == 5


def test_strategy_section_counts_days_without_a_scheduler(small_sample, tmp_path):
    text = words("Writing a strategy")
    assert "There is no scheduler: nothing in the strategy's scope runs a function on a timetable" in text
    assert [name for name in loop.api_scope() if "schedul" in name.lower()] == []
    count, check = re.search(r"`(context\.days = [^`]*)` at the start of `handle_bar`, then `(if [^`]*: return)` "
                             r"acts every fifth trading day from the first", text).groups()
    strategy = tmp_path / "strategy.py"
    strategy.write_text("def handle_bar(context, bar_dict):\n    {}\n    {}\n    logger.info(\"{{}}\", "
                        "context.now.date())\n".format(count, check))
    days = DataGateway(LocalDataSource(small_sample)).get_trading_dates("2005-01-04", "2005-02-28")
    result = run_command([strategy, "--bundle", small_sample, "--start", days[0], "--end", days[-1]])
    assert result.stderr == "".join("INFO: {}\n".format(day) for day in days[::5])
