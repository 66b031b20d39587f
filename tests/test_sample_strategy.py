"""The sample strategy over a sample bundle in which one stock lists during the run."""
import datetime
import os

import pytest

from zenvora.backtest import sample_bundle
from zenvora.backtest.loop import Backtest, make_config
from zenvora.core.script_loader import FileScriptLoader

SRC = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")
SAMPLE_STRATEGY = os.path.join(SRC, "zenvora", "backtest", "sample_strategy.py")
STOCKS, DAYS = 10, 300  # one stock in ten lists within the first quarter


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    return sample_bundle.write_sample_bundle(str(tmp_path_factory.mktemp("sample") / "bundle"), STOCKS, DAYS)


def test_a_stock_listed_during_the_run_is_asked_for_before_it_can_cross(bundle):
    config = make_config(datetime.date(2000, 1, 1), datetime.date(2100, 1, 1), {"STOCK": 1000000.0},
                         strategy_file=SAMPLE_STRATEGY)
    run = Backtest(bundle, config, FileScriptLoader(SAMPLE_STRATEGY))
    slow = run.scope["SLOW"]
    api_history = run.scope["history_bars"]
    asked = [set()]

    def history_bars(order_book_id, *args):
        asked[-1].add(order_book_id)
        return api_history(order_book_id, *args)

    run.scope["history_bars"] = history_bars
    run.run(on_day=lambda day: asked.append(set()))
    asked.pop()

    gateway = run.env.data_gateway
    stocks = gateway.all_instruments(["CS"])
    late = [i for i in stocks if i.listed_date.date() > run.trading_dates[0]]
    assert len(late) == 1
    listed = run.trading_dates.index(late[0].listed_date.date())
    first_asked = min(day for day, ids in enumerate(asked) if late[0].order_book_id in ids)
    # Asked no later than its SLOW-th bar, the first day it has SLOW closes, and every day after.
    assert listed <= first_asked <= listed + slow - 1
    assert all(late[0].order_book_id in ids for ids in asked[first_asked:])
    assert set().union(*asked) == {i.order_book_id for i in stocks}
