"""The sample bundle's benchmark index: every trading day a sound bar that
moves by the mean move of the bundle's stocks, so that a portfolio holding
all of them alike moves with it."""
import datetime

import numpy as np
import pytest

from zenvora.backtest import sample_bundle
from zenvora.backtest.loop import Backtest, make_config
from zenvora.backtest.result import collect
from zenvora.core.script_loader import SourceCodeScriptLoader
from zenvora.data.data_gateway import DataGateway
from zenvora.data.local_data_source import LocalDataSource

INDEX = sample_bundle.BENCHMARK


def gateway_over(path):
    return DataGateway(LocalDataSource(path))


@pytest.mark.parametrize("stocks, days", [
    (12, 700),  # one stock listed late, splits, dividends, suspensions
    (2, 2000),  # both stocks suspended on one day
])
def test_the_index_is_a_sound_bar_every_day_moving_by_the_stocks_mean_move(stocks, days, tmp_path):
    gateway = gateway_over(sample_bundle.write_sample_bundle(str(tmp_path / "bundle"), stocks, days))
    calendar = gateway.get_trading_dates("2000-01-01", "2100-01-01")
    end = datetime.datetime.combine(calendar[-1], datetime.time(15))
    bars = gateway.history_bars(INDEX, days + 1, "1d", None, end)
    assert [int(stamp) // 1000000 for stamp in bars["datetime"]] == [
        d.year * 10000 + d.month * 100 + d.day for d in calendar]
    open_, high, low, close, volume = (bars[name] for name in ("open", "high", "low", "close", "volume"))
    assert np.all((low <= np.minimum(open_, close)) & (np.maximum(open_, close) <= high)) and np.all(low > 0)
    idle = volume == 0  # every stock suspended: the day stands still
    assert idle.any() == (stocks == 2)
    assert np.all((high[idle] == low[idle]) & (close[idle] == close[np.flatnonzero(idle) - 1]))

    # Each stock's total-return move (post-adjusted closes), from the day after its first close.
    adjusted = np.full((stocks, days), np.nan)
    for k, order_book_id in enumerate(sample_bundle.stock_ids(stocks)):
        closes = gateway.history_bars(order_book_id, days, "1d", "close", end, skip_suspended=False,
                                      adjust_type="post")
        adjusted[k, days - len(closes):] = closes
    assert np.isnan(adjusted).any() == (stocks == 12)
    np.testing.assert_allclose(close[1:] / close[:-1], np.nanmean(adjusted[:, 1:] / adjusted[:, :-1], axis=0),
                               rtol=1e-6)


# Every 20 trading days the same value in every stock listed, sales first.
EQUAL_WEIGHT = """
def init(context):
    context.day = 0


def handle_bar(context, bar_dict):
    context.day += 1
    if context.day % 20 != 1:
        return
    stocks = all_instruments("CS")["order_book_id"]
    budget = context.portfolio.total_value * 0.98 / len(stocks)
    target = {s: int(budget / bar_dict[s].close / 100) * 100 for s in stocks}
    held = context.portfolio.positions
    for stock in sorted(target, key=lambda s: target[s] - held[s].quantity):
        order_to(stock, target[stock])
"""


@pytest.mark.parametrize("stocks, days", [(8, 700), (sample_bundle.DEFAULT_STOCKS, sample_bundle.DEFAULT_DAYS)])
def test_an_equal_weight_portfolio_of_the_stocks_has_a_beta_near_1(stocks, days, tmp_path):
    path = sample_bundle.write_sample_bundle(str(tmp_path / "bundle"), stocks, days)
    config = make_config(datetime.date(2000, 1, 1), datetime.date(2100, 1, 1), {"STOCK": 1e8}, INDEX)
    run = Backtest(path, config, SourceCodeScriptLoader(EQUAL_WEIGHT))
    run.run()
    summary = collect(run).summary
    assert 0.95 < summary["beta"] < 1.05
    assert abs(summary["alpha"]) < 0.01  # what the index earns, less the costs of keeping the weights
    assert np.corrcoef(run.daily_returns, run.benchmark_returns)[0, 1] > 0.99
