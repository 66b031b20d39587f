"""README's sections: the one on writing a strategy names everything the
strategy's scope holds and every function the run calls, and its example
runs; the sample bundle's gives the default bundle's counts; the risk
summary's has a line for each figure."""
import datetime
import json
import os
import re

import bcolz
import numpy as np
import pytest
from click.testing import CliRunner

from zenvora.backtest import loop, sample_bundle
from zenvora.backtest.result import SUMMARY_KEYS
from zenvora.cli import main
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
