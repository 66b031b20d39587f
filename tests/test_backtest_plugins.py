"""The run loop's plug-ins over the fixture bundle: the broker's fills and
refusals, the futures account's settlement, the benchmark series, the price
board's once-per-day look-ups and the phase stack after a failed run."""
import datetime
import json
import types

import pytest

import bundle_writer as bw
import cost_rules
from child import run_child
from run_loop import Backtest

from zenvora.const import ORDER_STATUS, POSITION_EFFECT, SIDE
from zenvora.environment import Environment
from zenvora.events import EVENT, Event, EventBus
from zenvora.phase_context import PhaseContext

DAYS = [datetime.date(d // 10000, d // 100 % 100, d % 100) for d in bw.TRADING_DATES]


@pytest.fixture
def run_strategy(bundle_path):
    def run(source, **kwargs):
        return Backtest(str(bundle_path), source, DAYS, **kwargs).run()
    yield run
    Environment.del_instance()


def one_order(call, day=1, phase="handle_bar"):
    """A strategy placing `call` once, in `phase` of the day with that index."""
    return ("def {}(context, *args):\n"
            "    if context.now.strftime('%Y%m%d') == '{}':\n"
            "        context.orders = {}\n").format(phase, bw.TRADING_DATES[day], call)


DAY = 1  # the day the orders of the table are placed
STOCK_CLOSE = bw.bar_close(bw.STOCK, bw.TRADING_DATES[DAY])
SUSPENDED = bw.TRADING_DATES.index(bw.SUSPENDED_DAY)
FUTURE_RECORD = next(r for r in bw.INSTRUMENTS if r["order_book_id"] == bw.FUTURE)


@pytest.mark.parametrize("call, day, phase, status, price, message", [
    ("order('{stock}', 100)", DAY, "handle_bar", ORDER_STATUS.FILLED, STOCK_CLOSE, ""),
    ("order('{stock}', 100)", DAY, "before_trading", ORDER_STATUS.FILLED, STOCK_CLOSE, ""),
    ("order('{stock}', 100, {above})", DAY, "handle_bar", ORDER_STATUS.FILLED, STOCK_CLOSE, ""),
    ("order('{stock}', 100, {below})", DAY, "handle_bar", ORDER_STATUS.CANCELLED, None, "not filled by the end"),
    ("order('{stock}', 150)", DAY, "handle_bar", ORDER_STATUS.FILLED, STOCK_CLOSE, ""),  # rounded to 100
    ("order('{stock}', 100000)", DAY, "handle_bar", ORDER_STATUS.REJECTED, None, "not enough cash"),
    ("order('{stock}', 100)", SUSPENDED, "handle_bar", ORDER_STATUS.REJECTED, None, "is suspended"),
    ("order(instruments('{stock}'), 100)", DAY, "handle_bar", ORDER_STATUS.FILLED, STOCK_CLOSE, ""),
    ("order('{index}', 100)", DAY, "handle_bar", ORDER_STATUS.REJECTED, None, "cannot be traded"),
])
def test_broker_fills_against_the_days_bar(run_strategy, call, day, phase, status, price, message):
    call = call.format(stock=bw.STOCK, index=bw.INDEX_300, above=STOCK_CLOSE + 0.05, below=STOCK_CLOSE - 0.05)
    run = run_strategy(one_order(call, day, phase))
    order, = run.context.orders
    assert order.status == status
    assert message in order.message
    assert order.order_book_id == order.order_book_id.upper() and "." in order.order_book_id
    if status == ORDER_STATUS.FILLED:
        assert order.avg_price == pytest.approx(price) and order.filled_quantity == 100
        assert order.datetime.date() == DAYS[day]
        assert order.transaction_cost == pytest.approx(cost_rules.commission(price * 100))
    assert run.broker.get_open_orders() == []


def test_fills_leave_the_waiting_orders_open(run_strategy):
    # A limit order below the close waits; market orders placed after it fill
    # at once and leave it the only open order until the end of the day.
    source = ("def handle_bar(context, bar_dict):\n"
              "    if context.now.strftime('%Y%m%d') == '{day}':\n"
              "        context.waiting, = order('{stock}', 100, {below})\n"
              "        context.filled = order('{stock}', 100) + order('{stock}', 200)\n"
              "        context.open = list(get_open_orders())\n").format(
        day=bw.TRADING_DATES[DAY], stock=bw.STOCK, below=STOCK_CLOSE - 0.05)
    run = run_strategy(source)
    ctx = run.context
    assert ctx.open == [ctx.waiting]
    assert [o.status for o in ctx.filled] == [ORDER_STATUS.FILLED] * 2
    assert ctx.waiting.status == ORDER_STATUS.CANCELLED and "not filled by the end" in ctx.waiting.message
    assert run.broker.get_open_orders() == []


def test_cancelled_by_the_strategy(run_strategy):
    source = ("def before_trading(context):\n"
              "    if context.now.strftime('%Y%m%d') == '20130107':\n"
              "        context.order, = order('000001.XSHE', 100)\n"
              "        context.open_before = list(get_open_orders())\n"
              "        cancel_order(context.order)\n"
              "        context.open_after = list(get_open_orders())\n")
    run = run_strategy(source)
    assert run.context.open_before == [run.context.order] and run.context.open_after == []
    assert run.context.order.status == ORDER_STATUS.CANCELLED
    assert run.broker.trades == []


# Runs a strategy over the bundle and prints, as JSON, its orders (context.orders:
# name -> a list of orders, an order, None or the text of an error), the accounts' cash before and after,
# the broker's trades and open orders, and the system's log from DEBUG on.
RUN_CHILD = r"""
import json, logging, sys
from zenvora.backtest.loop import Backtest, make_config
from zenvora.core.script_loader import SourceCodeScriptLoader

bundle, first, last, source = sys.argv[1:]
log = []


class Lines(logging.Handler):
    def emit(self, record):
        log.append([record.levelname, record.getMessage()])


logging.getLogger("zenvora").addHandler(Lines())
logging.getLogger("zenvora").setLevel(logging.DEBUG)
accounts = {"STOCK": 100000.0, "FUTURE": 500000.0}
run = Backtest(bundle, make_config(first, last, accounts), SourceCodeScriptLoader(source)).run()
orders = {}
for name, placed in run.context.orders.items():
    if isinstance(placed, str):  # the error of the call
        orders[name] = placed
        continue
    placed = [] if placed is None else placed if isinstance(placed, list) else [placed]
    orders[name] = [[o.status.name, o.message, o.filled_quantity, repr(o.price), o.order_id] for o in placed]
print(json.dumps({"orders": orders, "log": log, "trades": len(run.broker.trades),
                  "open": len(run.broker.get_open_orders()),
                  "cash": {k: [accounts[k], a.cash] for k, a in run.accounts.items()}}))
"""


def run_in_child(bundle_path, calls, prelude=""):
    """Runs a strategy in a child process: `prelude`, then on the day DAY each of calls
    ({name: (phase, call)}), its result (or the repr of its error) kept as context.orders[name]."""
    lines = [prelude, "def init(context):\n    context.orders = {}\n"]
    for phase in ("before_trading", "handle_bar"):
        lines.append("def {}(context, *args):\n    if context.now.strftime('%Y%m%d') != '{}':\n        return\n"
                     .format(phase, bw.TRADING_DATES[DAY]))
        lines += ["    try:\n        context.orders[{0!r}] = {1}\n    except Exception as exc:\n"
                  "        context.orders[{0!r}] = repr(exc)\n".format(name, call)
                  for name, (at, call) in calls.items() if at == phase]
    return json.loads(run_child(RUN_CHILD, bundle_path, DAYS[0], DAYS[-1], "\n".join(lines)))


# (instrument, quantity, phase): a stock matched at once and one waiting for the bar,
# a future bought and sold, an open-end fund
BAD_LIMIT_ORDERS = [(bw.STOCK, 100, "handle_bar"), (bw.STOCK, 100, "before_trading"), (bw.FUTURE, 1, "handle_bar"),
                    (bw.FUTURE, -1, "handle_bar"), (bw.PUBLIC_FUND, 100, "handle_bar")]
# (the price or style argument, the price as the rejection shows it, repr of the order's price)
BAD_LIMITS = [("price=float('nan')", "nan", "nan"), ("price=float('inf')", "inf", "inf"),
              ("price=-float('inf')", "-inf", "-inf"), ("price=0", "0.0", "0.0"), ("price=-1", "-1.0", "-1.0")]
BAD_LIMIT_CASES = [order + limit for order in BAD_LIMIT_ORDERS for limit in BAD_LIMITS] + [
    (bw.STOCK, 100, "handle_bar", "style=limit_of('ten')", "ten", "'ten'")]  # a style's price set to no number
LIMIT_OF = "def limit_of(price):\n    style = LimitOrder(10)\n    style.limit_price = price\n    return style\n"


@pytest.fixture(scope="module")
def bad_limit_run(bundle_path):
    calls = {repr(case[:4]): (case[2], "order({!r}, {}, {})".format(*case[:2], case[3])) for case in BAD_LIMIT_CASES}
    return run_in_child(bundle_path, calls, LIMIT_OF)


@pytest.mark.parametrize("instrument, quantity, phase, argument, shown, kept", BAD_LIMIT_CASES)
def test_limit_price_no_market_takes_is_rejected(bad_limit_run, instrument, quantity, phase, argument, shown, kept):
    placed = bad_limit_run["orders"][repr((instrument, quantity, phase, argument))]
    assert isinstance(placed, list) and len(placed) == 1, placed
    status, message, filled, price, _ = placed[0]
    assert (status, filled, price) == ("REJECTED", 0, kept)  # the order keeps the price as the style has it
    assert message == "cannot {} {} {} at a limit price of {}: a limit price must be a finite number above 0".format(
        "buy" if quantity > 0 else "sell", abs(quantity), instrument, shown)
    assert ["WARNING", message] in bad_limit_run["log"]  # logged as every other rejection


def test_rejected_limit_orders_leave_cash_and_trades_untouched(bad_limit_run):
    assert (bad_limit_run["trades"], bad_limit_run["open"]) == (0, 0)
    assert all(start == end for start, end in bad_limit_run["cash"].values())
    assert not any("not filled" in message for _, message in bad_limit_run["log"])


def test_unfilled_limit_orders_get_one_warning_a_day(bundle_path):
    below, above = STOCK_CLOSE - 0.05, STOCK_CLOSE + 0.05
    calls = {n: ("handle_bar", "order({!r}, 100, {})".format(bw.STOCK, below)) for n in "abc"}
    calls["filled"] = ("handle_bar", "order({!r}, 100, {})".format(bw.STOCK, above))
    run = run_in_child(bundle_path, calls)
    placed = {name: order for name, (order,) in run["orders"].items()}  # [status, message, filled, price, id]
    cancelled = [placed[n] for n in "abc"]
    assert placed["filled"][0] == "FILLED"
    assert [o[:2] for o in cancelled] == [["CANCELLED", "order {} not filled by the end of the day".format(o[4])]
                                          for o in cancelled]
    # one warning for the day; the ids only at the debug level
    day = DAYS[DAY]
    assert [line for line in run["log"] if "not filled" in line[1] or line[0] != "DEBUG"] == [
        ["WARNING", "3 limit orders not filled on {} cancelled at the end of the day".format(day)],
        ["DEBUG", "orders not filled on {} and cancelled: {}".format(day, " ".join(str(o[4]) for o in cancelled))]]


def settle(date):
    return bw.bar_close(bw.FUTURE, date) + 0.02  # the fixture's settlement


def test_futures_open_close_and_daily_settlement(run_strategy):
    source = ("def handle_bar(context, bar_dict):\n"
              "    day = context.now.strftime('%Y%m%d')\n"
              "    if day == '20130107':\n"
              "        context.first = order('IF1301', 2)\n"
              "    elif day == '20130108':\n"
              "        context.second = order('IF1301', -3)\n"
              "    elif day == '20130109':\n"
              "        context.third = order_to('IF1301', 0)\n")
    run = run_strategy(source, accounts={"STOCK": 1000.0, "FUTURE": 100000.0})
    future = run.accounts["FUTURE"]
    ctx = run.context
    assert [(o.side, o.position_effect, o.quantity) for o in ctx.first] == [(SIDE.BUY, POSITION_EFFECT.OPEN, 2)]
    # -3 from two long contracts: close both, then open one short
    assert [(o.side, o.position_effect, o.quantity) for o in ctx.second] == [
        (SIDE.SELL, POSITION_EFFECT.CLOSE, 2), (SIDE.SELL, POSITION_EFFECT.OPEN, 1)]
    assert [(o.side, o.position_effect, o.quantity) for o in ctx.third] == [(SIDE.BUY, POSITION_EFFECT.CLOSE, 1)]
    assert all(o.status == ORDER_STATUS.FILLED for o in ctx.first + ctx.second + ctx.third)
    d1, d2, d3 = 20130107, 20130108, 20130109
    c1, c2, c3 = (bw.bar_close(bw.FUTURE, d) for d in (d1, d2, d3))
    # Day 1 settles the long pair; day 2 closes it against that settlement and
    # settles the short; day 3 closes the short against day 2's settlement.
    gained = 2 * (settle(d1) - c1) + 2 * (c2 - settle(d1)) + (c2 - settle(d2)) + (settle(d2) - c3)
    underlying = FUTURE_RECORD["underlying_symbol"]
    first_cost = cost_rules.future_commission(underlying, c1, opened=2)
    costs = (first_cost + cost_rules.future_commission(underlying, c2, closed=2, opened=1)
             + cost_rules.future_commission(underlying, c3, closed=1))
    assert future.cash == pytest.approx(100000.0 + gained - costs, rel=1e-12) and not future.positions
    assert future.transaction_cost == pytest.approx(costs, rel=1e-12)
    assert run.env.portfolio.total_value == pytest.approx(1000.0 + 100000.0 + gained - costs, rel=1e-12)
    # The first day ends valued at its settlement, not at its close.
    units = 1000.0 + 100000.0
    assert run.net_values[1] == pytest.approx((units + 2 * (settle(d1) - c1) - first_cost) / units, rel=1e-12)


def test_futures_margin_is_not_available_cash(run_strategy):
    source = ("def handle_bar(context, bar_dict):\n"
              "    if context.now.strftime('%Y%m%d') == '20130107':\n"
              "        context.small = order('IF1301', 1)\n"
              "        context.cash_after = context.portfolio.future_account.cash\n"
              "        context.large = order('IF1301', 100)\n")
    run = run_strategy(source, accounts={"STOCK": 1000.0, "FUTURE": 1000.0})
    close = bw.bar_close(bw.FUTURE, 20130107)
    commission = cost_rules.future_commission(FUTURE_RECORD["underlying_symbol"], close, opened=1)
    assert run.context.small[0].status == ORDER_STATUS.FILLED
    assert run.context.cash_after == pytest.approx(1000.0 - close * FUTURE_RECORD["margin_rate"] - commission)
    assert run.context.large[0].status == ORDER_STATUS.REJECTED
    assert "margin" in run.context.large[0].message


def test_benchmark_returns_are_close_to_close(run_strategy):
    run = run_strategy("", benchmark=bw.INDEX_300)
    closes = [bw.bar_close(bw.INDEX_300, d) for d in bw.TRADING_DATES]
    assert run.benchmark_returns[0] == 0.0  # no bar before the first day
    assert run.benchmark_returns[1:] == pytest.approx([b / a - 1 for a, b in zip(closes, closes[1:])])
    assert len(run.daily_returns) == len(run.net_values) == len(DAYS)


def test_failed_run_leaves_the_phase_stack_as_it_was(run_strategy):
    from zenvora.utils.exception import CustomException
    depth = len(PhaseContext.stack.stack)
    with pytest.raises(CustomException):
        run_strategy("def handle_bar(context, bar_dict):\n    raise KeyError('boom')\n")
    assert len(PhaseContext.stack.stack) == depth


class CountingGateway(object):
    def __init__(self):
        self.asked = []

    def get_prev_close(self, order_book_id, dt):
        self.asked.append(("prev", order_book_id))
        return 9.5


class CountingBars(dict):
    def __init__(self):
        super().__init__()
        self.asked = []

    def __missing__(self, order_book_id):
        self.asked.append(("bar", order_book_id))
        return types.SimpleNamespace(close=10.5)


def test_price_board_looks_each_price_up_once_per_half_day():
    from zenvora.backtest.price_board import PriceBoard
    env = types.SimpleNamespace(event_bus=EventBus(), data_gateway=CountingGateway(), bar_dict=CountingBars(),
                                trading_dt=datetime.datetime(2013, 1, 7, 9),
                                get_instrument=lambda order_book_id: types.SimpleNamespace(type="CS"))
    board = PriceBoard(env)
    for _ in range(2):
        env.event_bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))
        assert [board.get_last_price("A") for _ in range(5)] + [board.get_last_price("B")] == [9.5] * 6
        env.event_bus.publish_event(Event(EVENT.PRE_BAR))
        assert [board.get_last_price("A") for _ in range(5)] == [10.5] * 5
    assert env.data_gateway.asked == [("prev", "A"), ("prev", "B")] * 2
    assert env.bar_dict.asked == [("bar", "A")] * 2


class ActionsGateway(object):
    """Dividends and splits of two stocks over a calendar of weekdays, and the calendar's steps."""

    CALENDAR = [20130104, 20130107, 20130108, 20130109, 20130110, 20130111, 20130114]
    # (book closure, payable, cash per round lot of 10): closures on a trading day, on a
    # Sunday and on the calendar's first day, payables before, on and after the ex-date
    DIVIDENDS = {"A": [(20130106, 20130108, 5.0), (20130109, 20130114, 2.0), (20130111, 20130111, 1.0)],
                 "B": [(20130104, 20130107, 3.0), (20130106, 20130110, 4.0)]}
    SPLITS = {"A": [(20130110, 2.0)], "B": [(20130107, 0.5), (20130113, 3.0)]}

    def __init__(self):
        self.asked = []

    def instruments(self, order_book_id):
        return types.SimpleNamespace(order_book_id=order_book_id, type="CS", round_lot=10)

    def get_previous_trading_date(self, dt):
        day = int(dt.strftime("%Y%m%d"))
        earlier = [d for d in self.CALENDAR if d < day]
        return datetime.datetime.strptime(str(earlier[-1] if earlier else 20130103), "%Y%m%d")

    def get_split(self, order_book_id):
        self.asked.append(("split", order_book_id))
        return [(day * 1000000, ratio) for day, ratio in self.SPLITS.get(order_book_id, [])]

    def get_dividend(self, order_book_id):
        self.asked.append(("dividend", order_book_id))
        return [{"book_closure_date": closure, "payable_date": payable, "dividend_cash_before_tax": cash,
                 "round_lot": 10} for closure, payable, cash in self.DIVIDENDS.get(order_book_id, [])]


def booked_by_hand(holdings_by_day):
    """(cash paid, receivable, quantities) after each morning of the calendar: every
    holding books the dividends closed since the previous trading day and its split."""
    calendar, paid, receivable, results = ActionsGateway.CALENDAR, 0.0, [], []
    held = {}
    for i, day in enumerate(calendar):
        held.update(holdings_by_day.get(day, {}))
        held = {k: q for k, q in held.items() if q}
        prev = calendar[i - 1] if i else 20130103
        for order_book_id, quantity in held.items():
            for closure, payable, cash in ActionsGateway.DIVIDENDS.get(order_book_id, []):
                if prev <= closure < day:
                    receivable.append((payable, cash / 10 * quantity))
            ratio = dict(ActionsGateway.SPLITS.get(order_book_id, [])).get(day)
            if ratio is not None:
                held[order_book_id] = int(round(quantity * ratio))
        paid += sum(a for p, a in receivable if p <= day)
        receivable = [(p, a) for p, a in receivable if p > day]
        results.append((paid, list(receivable), dict(held)))
    return results


@pytest.mark.parametrize("holdings_by_day", [
    {20130104: {"A": 100, "B": 200}},                              # held throughout
    {20130107: {"B": 100}, 20130108: {"A": 100}},                  # bought after closures and ex-dates
    {20130104: {"A": 100}, 20130108: {"A": 0}, 20130110: {"A": 300, "B": 50}},  # sold, then bought again
], ids=["held", "late", "again"])
def test_stock_account_books_each_morning_what_the_holdings_are_owed(holdings_by_day):
    from zenvora.backtest.accounts import StockAccount
    from zenvora.backtest.loop import make_config
    Environment.del_instance()
    env = Environment(make_config(DAYS[0], DAYS[-1]))
    env.set_data_gateway(ActionsGateway())
    env.set_price_board(types.SimpleNamespace(get_last_price=lambda order_book_id: 10.0))
    try:
        account = StockAccount(0.0)
        got = []
        for day in ActionsGateway.CALENDAR:
            for order_book_id, quantity in holdings_by_day.get(day, {}).items():
                if quantity:
                    account.positions.get_or_create(order_book_id)._quantity = quantity
                else:
                    del account.positions[order_book_id]
            env.trading_dt = datetime.datetime.strptime(str(day), "%Y%m%d").replace(hour=9)
            account._on_before_trading(None)
            got.append((account.cash, list(account._receivable),
                        {k: p.quantity for k, p in account.positions.items()}))
        assert got == booked_by_hand(holdings_by_day)
        # Each instrument's actions are read once, when it is first held.
        assert sorted(env.data_gateway.asked) == sorted({a for a in env.data_gateway.asked})
    finally:
        Environment.del_instance()


@pytest.mark.parametrize("answers, last_price", [
    ([12.5], 12.5),
    (["12.5"], 12.5),                          # what the board answers is converted as float() does
    ([9.0, float("nan")], 9.0),                # no price: the position keeps the one it had
    ([float("nan")], None),                    # ... which is NaN for a new position
], ids=["float", "text", "nan-kept", "nan-new"])
def test_a_fill_marks_its_position_at_the_boards_price(answers, last_price):
    from zenvora.backtest.accounts import StockAccount
    from zenvora.backtest.loop import make_config
    from zenvora.model.trade import Trade
    Environment.del_instance()
    env = Environment(make_config(DAYS[0], DAYS[-1]))
    env.set_data_gateway(ActionsGateway())
    env.calendar_dt = env.trading_dt = datetime.datetime(2013, 1, 7, 15)
    board = iter(answers)
    asked = []
    env.set_price_board(types.SimpleNamespace(get_last_price=lambda order_book_id: asked.append(order_book_id)
                                              or next(board)))
    try:
        account = StockAccount(1000000.0)
        for _ in answers:
            account.apply_trade(Trade.__from_create__(1, 10.0, 100, SIDE.BUY, POSITION_EFFECT.OPEN, "A", 5.0, 0.0))
        price = account.positions["A"]._last_price  # the stored price: reading last_price of NaN asks again
        assert asked == ["A"] * len(answers)
        if last_price is None:
            assert price != price
        else:
            assert type(price) is float and price == last_price
    finally:
        Environment.del_instance()
