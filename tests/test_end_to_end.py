"""A whole daily back-test over a written bundle: strategy source loaded and
checked, phases run by a run loop, market data, orders, plots, saved state
and risk statistics, all through the real modules."""
import datetime
import json
import os
import signal
import subprocess
import sys
import warnings

import pytest

import bundle_writer as bw
import cost_rules
from run_loop import Backtest

from zenvora.backtest.result import SUMMARY_KEYS, collect
from zenvora.const import ORDER_STATUS, PERSIST_MODE, SIDE
from zenvora.environment import Environment
from zenvora.utils.file_state_provider import FileStateProvider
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
CASH = 100000.0
BUY_DAY, SELL_DAY = bw.TRADING_DATES[1], bw.TRADING_DATES[5]  # the strategy's second and sixth bars


def expected_fills():
    """The strategy's two fills from the raw rows: (shares, price, commission, tax) of the buy and the sale."""
    (ex_date, ratio), = bw.SPLIT_FACTORS
    assert BUY_DAY < ex_date <= SELL_DAY
    fills = []
    for day, shares, buy in ((BUY_DAY, 100, True), (SELL_DAY, int(100 * ratio), False)):
        price = bw.bar_close(bw.STOCK, day)
        value = shares * price
        fills.append((shares, price, cost_rules.commission(value), value * cost_rules.stamp_duty(day, buy)))
    return fills


def expected_final_cash():
    """Cash after the run: the buy, the dividend whose book closes while the
    100 shares are held (paid on its payable date, before the sale), the
    sale, and the costs of both fills."""
    (shares, price, commission, tax), (sold, sale_price, sale_commission, sale_tax) = expected_fills()
    _, closure, _, payable, cash_per_lot, lot = bw.DIVIDENDS[bw.STOCK][1]
    assert BUY_DAY < closure and payable <= SELL_DAY
    dividend = shares * cash_per_lot / bw.PRICE_SCALE / lot
    return CASH - (shares * price + commission + tax) + dividend + (sold * sale_price - sale_commission - sale_tax)


@pytest.fixture
def backtest(bundle_path, tmp_path):
    run = Backtest(str(bundle_path), STRATEGY, DAYS, cash=CASH, benchmark=bw.INDEX_300)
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
    (shares, price, commission, tax), (sold, sale_price, sale_commission, sale_tax) = expected_fills()
    assert (buy.side, buy.quantity, sell.side, sell.quantity) == (SIDE.BUY, shares, SIDE.SELL, sold)
    assert buy.status == sell.status == ORDER_STATUS.FILLED
    assert (buy.avg_price, sell.avg_price) == (price, sale_price)
    assert buy.transaction_cost == pytest.approx(commission + tax, rel=1e-12)
    assert sell.transaction_cost == pytest.approx(sale_commission + sale_tax, rel=1e-12)
    assert backtest.account.cash == pytest.approx(expected_final_cash(), rel=1e-12)
    assert backtest.account.transaction_cost == pytest.approx(buy.transaction_cost + sell.transaction_cost)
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


def test_result_collects_the_runs_figures(backtest):
    result = collect(backtest)
    summary = result.summary
    assert list(summary) == SUMMARY_KEYS == [
        "return", "annual_return", "benchmark_return", "benchmark_annual_return", "alpha", "beta", "sharpe",
        "max_drawdown", "volatility", "annual_volatility", "information_ratio", "downside_risk", "sortino",
        "tracking_error", "calmar"]
    final = expected_final_cash()
    assert summary["return"] == pytest.approx(final / CASH - 1, rel=1e-9)
    # The benchmark index has no bar before the first day: its return runs from the first close to the last.
    first, last = (bw.bar_close(bw.INDEX_300, d) for d in (bw.FIRST_DATE, bw.LAST_DATE))
    assert summary["benchmark_return"] == pytest.approx(last / first - 1, rel=1e-12)
    assert result.net_values == dict(zip(DAYS, backtest.net_values))
    fills = expected_fills()
    totals = result.as_json()["totals"]
    assert totals == {"final_value": pytest.approx(final, rel=1e-12), "trades": len(fills),
                      "costs": pytest.approx(sum(c + t for _, _, c, t in fills), rel=1e-12)}
    assert isinstance(totals["trades"], int)


# A run with stock and futures accounts, saved as it goes and killed while it
# stores its state, restored by a new process.
KILL_AT = 5  # the bar during whose saving the run is killed

RESTART = r'''if True:
    import datetime, json, sys, time
    import bundle_writer as bw
    from run_loop import Backtest
    from zenvora.const import PERSIST_MODE
    from zenvora.events import EVENT, Event
    from zenvora.utils.file_state_provider import FileStateProvider
    from zenvora.utils.state_persist import PersistHelper

    STRATEGY = """
def init(context):
    context.count = 0
    subscribe("000001.XSHE")
    subscribe("IF1301")


def handle_bar(context, bar_dict):
    context.count += 1
    if context.count == 2:
        order("000001.XSHE", 200)
        order("IF1301", 2)
    elif context.count == 4:
        order("000001.XSHE", -100)
        order("IF1301", -1)
"""
    mode, bundle, persist, kill_at = sys.argv[1:5]
    kill_at = int(kill_at)
    days = [datetime.date(d // 10000, d // 100 % 100, d % 100) for d in bw.TRADING_DATES[:6]]
    run = Backtest(bundle, STRATEGY if mode == "save" else "def init(context):\n    pass\n", days,
                   accounts={"STOCK": 100000.0, "FUTURE": 500000.0})
    future = run.accounts["FUTURE"]

    def figures():
        for account in run.accounts.values():  # both sides mark to the same prices
            for position in account.positions.values():
                position.update_last_price()
        p = run.env.portfolio
        return {
            "portfolio": [repr(v) for v in (p.start_date, p.static_unit_net_value, p.units, p.total_value,
                                             p.unit_net_value, p.daily_returns, p.cash, p.market_value)],
            "stock": [repr(run.account.cash)] + sorted(
                [k, v.quantity, repr(v.avg_price)] for k, v in run.account.positions.items()),
            "future": [repr(future.cash), repr(future.total_value), repr(future.margin)] + sorted(
                [k, v.buy_quantity, v.sell_quantity, repr(v.holding_pnl)] for k, v in future.positions.items()),
            "context": run.context.count,
        }

    class Provider(FileStateProvider):
        def store(self, key, value):
            # After the bar kill_at the portfolio's state is stored first; while the context's is
            # being stored, the figures go to the parent and the process waits to be killed.
            if mode == "save" and key == "context" and run.context.count == kill_at:
                print(json.dumps(figures()), flush=True)
                time.sleep(600)
            super().store(key, value)

    helper = PersistHelper(Provider(persist), run.env.event_bus,
                           PERSIST_MODE.REAL_TIME if mode == "save" else PERSIST_MODE.ON_NORMAL_EXIT)
    helper.register("portfolio", run.env.portfolio)
    helper.register("context", run.context)
    if mode == "save":
        run.run()
        raise SystemExit("the run ended without being killed")
    helper.restore()
    close = datetime.datetime.combine(days[kill_at - 1], datetime.time(15, 0))  # the bar being saved
    run.env.calendar_dt = run.env.trading_dt = close
    run.env.bar_dict.update_dt(close)
    run.env.event_bus.publish_event(Event(EVENT.PRE_BAR))  # the price board sees the bar
    print(json.dumps(figures()), flush=True)
'''


def test_a_run_killed_while_storing_restores_to_equal_figures(bundle_path, tmp_path):
    persist = str(tmp_path / "persist")
    tests = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(os.path.dirname(tests), "src"), tests]))
    saver = subprocess.Popen([sys.executable, "-c", RESTART, "save", bundle_path, persist, str(KILL_AT)], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = saver.stdout.readline()
    finally:
        os.kill(saver.pid, signal.SIGKILL)
        stderr = saver.communicate()[1]
    assert line, stderr
    assert saver.returncode == -signal.SIGKILL
    saved = json.loads(line)

    restorer = subprocess.run([sys.executable, "-c", RESTART, "restore", bundle_path, persist, str(KILL_AT)],
                              env=env, capture_output=True, text=True, timeout=300)
    assert restorer.returncode == 0, restorer.stderr
    restored = json.loads(restorer.stdout)
    # the portfolio's state of that bar was stored whole; the context's was not, and its
    # file still holds the state of the bar before
    assert saved["context"] == KILL_AT and restored == dict(saved, context=KILL_AT - 1)
    # the run traded in both accounts: 200 shares split 1.25-for-1 (the sale falls on a
    # suspended day and is refused), one long contract left of two
    assert saved["stock"][1][:2] == [bw.STOCK, 250] and saved["future"][3][:3] == [bw.FUTURE, 1, 0]
    assert sorted(os.listdir(persist)) == ["context", "portfolio"]
