"""A whole daily back-test over a written bundle: strategy source loaded and
checked, phases run by a run loop, market data, orders, plots, saved state
and risk statistics, all through the real modules."""
import datetime
import warnings

import numpy as np
import pytest

import bundle_writer as bw
from run_loop import Backtest

from zenvora.const import ORDER_STATUS, PERSIST_MODE, SIDE
from zenvora.environment import Environment
from zenvora.utils.file_state_provider import FileStateProvider
from zenvora.utils.risk import Risk
from zenvora.utils.state_persist import PersistHelper

STRATEGY = '''
def init(context):
    context.stock = "000001.XSHE"
    context.closes = []
    context.histories = {}
    subscribe(context.stock)


def before_trading(context):
    context.previous_day = get_previous_trading_date(context.now)


def handle_bar(context, bar_dict):
    bar = bar_dict[context.stock]
    context.closes.append(bar.close)
    context.histories[context.now.strftime("%Y%m%d")] = list(history_bars(context.stock, 3, "1d", "close"))
    plot("close", bar.close)
    if len(context.closes) == 2:
        order(context.stock, 100)
    elif len(context.closes) == 6:
        order_to(context.stock, 0)
'''


def as_date(date_int):
    return datetime.date(date_int // 10000, date_int // 100 % 100, date_int % 100)


DAYS = [as_date(d) for d in bw.TRADING_DATES]


@pytest.fixture
def backtest(bundle_path, tmp_path):
    run = Backtest(str(bundle_path), STRATEGY, DAYS)
    helper = PersistHelper(FileStateProvider(str(tmp_path / "persist")), run.env.event_bus, PERSIST_MODE.REAL_TIME)
    helper.register("portfolio", run.env.portfolio)
    helper.register("context", run.context)
    helper.register("universe", run.env._universe)
    run.persist_path = tmp_path / "persist"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # jsonpickle's notice about its defaults
        yield run.run()
    Environment.del_instance()


def test_strategy_sees_bars_history_and_calendar(backtest):
    ctx = backtest.context
    assert ctx.closes == [bw.bar_close(bw.STOCK, d) for d in bw.TRADING_DATES]
    assert ctx.previous_day.date() == DAYS[-2]
    # pre-adjusted history ends on the day itself, skips the suspended day and
    # scales bars before the ex-cum day by the ratio of the factors
    old, new = bw.EX_CUM_FACTORS[0][1], bw.EX_CUM_FACTORS[1][1]
    window = ctx.histories[str(bw.EX_CUM_DAY)]
    before = [d for d in bw.TRADING_DATES if d < bw.EX_CUM_DAY and d != bw.SUSPENDED_DAY][-2:]
    assert window == pytest.approx([bw.bar_close(bw.STOCK, d) * old / new for d in before]
                                   + [bw.bar_close(bw.STOCK, bw.EX_CUM_DAY)])
    for day, close in zip(bw.TRADING_DATES, ctx.closes):
        last = ctx.histories[str(day)][-1]
        assert last == (close if day != bw.SUSPENDED_DAY else ctx.closes[bw.TRADING_DATES.index(day) - 1])


def test_orders_fill_and_move_cash_and_positions(backtest):
    buy, sell = backtest.filled_orders()
    # Bought 100 shares on the second day; the split on its ex-date makes them
    # 125, and order_to(0) sells all of them.
    (ex_date, ratio), = bw.SPLIT_FACTORS
    held = int(100 * ratio)
    assert (buy.side, buy.quantity, sell.side, sell.quantity) == (SIDE.BUY, 100, SIDE.SELL, held)
    assert buy.status == sell.status == ORDER_STATUS.FILLED
    assert buy.avg_price == bw.bar_close(bw.STOCK, bw.TRADING_DATES[1])
    assert sell.avg_price == bw.bar_close(bw.STOCK, bw.TRADING_DATES[5])
    # The dividend whose book closes while the 100 shares are held is paid on
    # its payable date, before the sale.
    _, closure, _, payable, cash_per_lot, lot = bw.DIVIDENDS[bw.STOCK][1]
    assert bw.TRADING_DATES[1] < closure < ex_date and payable <= bw.TRADING_DATES[5]
    dividend = 100 * cash_per_lot / bw.PRICE_SCALE / lot
    paid, got = buy.avg_price * 100, sell.avg_price * held
    assert backtest.account.cash == pytest.approx(100000.0 - paid + got + dividend)
    assert backtest.account.positions[bw.STOCK].quantity == 0
    assert backtest.env.portfolio.total_value == pytest.approx(backtest.account.cash)


def test_plots_keep_one_value_per_day(backtest):
    series = backtest.env.get_plot_buffer().get_plots()["close"]
    assert list(series.values()) == backtest.context.closes
    assert len(series) == len(DAYS)


def test_saved_state_restores_into_a_new_run(backtest, bundle_path):
    saved_cash = backtest.account.cash
    saved_closes = list(backtest.context.closes)
    Environment.del_instance()

    fresh = Backtest(str(bundle_path), "def init(context):\n    pass\n", DAYS)
    helper = PersistHelper(FileStateProvider(str(backtest.persist_path)), fresh.env.event_bus,
                           PERSIST_MODE.ON_NORMAL_EXIT)
    helper.register("portfolio", fresh.env.portfolio)
    helper.register("context", fresh.context)
    helper.register("universe", fresh.env._universe)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        helper.restore()
    assert fresh.account.cash == pytest.approx(saved_cash)
    assert fresh.context.closes == saved_closes
    assert fresh.env.get_universe() == {bw.STOCK}


def test_risk_summary_of_the_run(backtest):
    returns = np.array(backtest.daily_returns, dtype=float)
    summary = Risk(returns, np.zeros_like(returns), 0.03, len(DAYS)).all()
    assert list(summary) == ["return", "annual_return", "benchmark_return", "benchmark_annual_return", "alpha",
                             "beta", "sharpe", "max_drawdown", "volatility", "annual_volatility",
                             "information_ratio", "downside_risk", "sortino", "tracking_error", "calmar"]
    assert returns[2] > 0  # holding the stock while its price rises
    assert summary["return"] == pytest.approx(np.prod(1 + returns) - 1, rel=1e-12)
    assert summary["benchmark_return"] == 0
