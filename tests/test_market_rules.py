"""The broker's and accounts' market rules over a small hand-made bundle:
stock costs and stamp duty across the date it changed, T+1, limit-up and
limit-down days, a dividend payable on its ex-date, a split, an open-end
fund at its net values, futures commission, settlement and de-listing, and
the benchmark's adjusted prices.  Every expected figure is recomputed here
from the raw rows and the cost rules of cost_rules."""
import datetime
import os

import numpy as np
import pytest

import bundle_extra
import bundle_writer as bw
import cost_rules
from run_loop import Backtest

from zenvora.backtest import sample_bundle as sb
from zenvora.backtest.broker import stamp_duty_rate
from zenvora.backtest.loop import RunError
from zenvora.backtest.result import collect
from zenvora.const import ORDER_STATUS, SIDE
from zenvora.environment import Environment

# --- the bundle -------------------------------------------------------------

# Stamp duty was charged on both sides up to 2008-09-18 and on sells only from 2008-09-19.
DAYS = [20080916, 20080917, 20080918, 20080919, 20080922, 20080923, 20080924, 20080925]
D = dict(zip(["d{}".format(i) for i in range(len(DAYS))], DAYS))

STOCK = "000002.XSHE"    # a dividend payable on its ex-date, then a split
LIMITED = "600010.XSHG"  # at its limit-up price on d1, at its limit-down price on d3
ETF = "510050.XSHG"
FUND = "000011.OF"       # no net value on d5; takes no redemptions on d7
FUND_B = "000012.OF"     # a distribution, ex-date d3
EXPIRING = "IF0809"      # by money, de-lists on d3
FUTURE = "M0901"         # by volume
UNPRICED = "AP0901"      # an underlying without commission rates
MISROUTED = "IF0810.CCFX"  # a future whose id routes it to the stock account
INDEX = "000300.XSHG"

CLOSES = {
    STOCK: [10.0, 10.2, 10.4, 10.6, 10.0, 10.1, 5.2, 5.3],
    LIMITED: [8.0, 8.8, 8.9, 8.01, 8.1, 8.2, 8.3, 8.4],
    ETF: [2.0, 2.02, 2.04, 2.06, 2.08, 2.1, 2.12, 2.14],
    EXPIRING: [2100.0, 2120.0, 2090.0, 2110.0],
    FUTURE: [3500.0, 3520.0, 3480.0, 3490.0, 3510.0, 3530.0, 3525.0, 3540.0],
    UNPRICED: [7000.0] * len(DAYS),
    MISROUTED: [2150.0] * len(DAYS),
    INDEX: [2000.0, 2010.0, 1990.0, 2050.0, 2100.0, 2080.0, 2090.0, 2110.0],
}
SETTLEMENTS = {
    EXPIRING: [2102.0, 2118.0, 2095.0, 2108.0],
    FUTURE: [3502.0, 3518.0, 3485.0, 3488.0, 3512.0, 3527.0, 3526.0, 3538.0],
    UNPRICED: [7000.0] * len(DAYS),
    MISROUTED: [2150.0] * len(DAYS),
}
NET_VALUES = {FUND: {D["d0"]: 1.0, D["d1"]: 1.01, D["d2"]: 1.02, D["d3"]: 1.03, D["d4"]: 1.04,
                     D["d6"]: 1.05, D["d7"]: 1.06},
              FUND_B: dict(zip(DAYS, [1.5, 1.52, 1.51, 1.44, 1.45, 1.47, 1.46, 1.48]))}
NON_REDEEMABLE = {FUND: [D["d7"]]}
FUND_TYPE = "Stock"
# (book closure, ex-date, payable, yuan per share); the split (ex-date, ratio).
DIVIDEND = (D["d3"], D["d4"], D["d4"], 0.5)
FUND_B_DIVIDEND = (D["d2"], D["d3"], D["d4"], 0.06)
SPLIT = (D["d6"], 2.0)
MULTIPLIERS = {EXPIRING: 300.0, FUTURE: 10.0, UNPRICED: 10.0, MISROUTED: 300.0}
MARGIN_RATES = {EXPIRING: 0.15, FUTURE: 0.05, UNPRICED: 0.1, MISROUTED: 0.15}


def ex_cum_factors():
    """Cumulative factors of STOCK: the dividend as the previous close over
    that close less the cash, then the split."""
    _, ex_date, _, cash = DIVIDEND
    prev = CLOSES[STOCK][DAYS.index(ex_date) - 1]
    dividend_factor = prev / (prev - cash)
    return [(20080101, 1.0), (ex_date, dividend_factor), (SPLIT[0], dividend_factor * SPLIT[1])]


def _scaled(price):
    return int(round(price * sb.PRICE_SCALE))


def _limits(order_book_id, i):
    closes = CLOSES[order_book_id]
    prev = closes[i - 1] if i else closes[0]
    return round(prev * 1.1, 2), round(prev * 0.9, 2)


def _rows(order_book_id, fields):
    rows = []
    for i, close in enumerate(CLOSES[order_book_id]):
        up, down = _limits(order_book_id, i)
        settle = SETTLEMENTS.get(order_book_id, [close] * len(DAYS))
        values = {"open": close, "close": close, "high": max(close, up - 0.01), "low": min(close, down + 0.01),
                  "limit_up": up, "limit_down": down, "settlement": settle[i],
                  "prev_settlement": settle[i - 1] if i else settle[0], "acc_net_value": close,
                  "unit_net_value": close}
        row = [DAYS[i]]
        for name, _ in fields:
            if name in values:
                row.append(_scaled(values[name]))
            elif name in ("volume", "open_interest"):
                row.append(1000)
            elif name == "total_turnover":
                row.append(int(1000 * close))
            else:  # discount_rate
                row.append(0.0)
        rows.append(tuple(row))
    return rows


def _instrument(order_book_id, kind, **fields):
    record = {"order_book_id": order_book_id, "symbol": order_book_id, "type": kind, "listed_date": "2000-01-04",
              "de_listed_date": "0000-00-00", "round_lot": 100.0 if kind in ("CS", "ETF") else 1.0,
              "exchange": order_book_id.rsplit(".", 1)[-1] if "." in order_book_id else "CCFX"}
    record.update(fields)
    return record


def _future(order_book_id, underlying, de_listed):
    return _instrument(order_book_id, "Future", underlying_symbol=underlying, de_listed_date=de_listed,
                       maturity_date=de_listed, contract_multiplier=MULTIPLIERS[order_book_id],
                       margin_rate=MARGIN_RATES[order_book_id])


def write_market_bundle(path):
    os.makedirs(path)
    p = lambda name: os.path.join(path, name)  # noqa: E731
    sb.write_day_bars(p("stocks.bcolz"), sb.STOCK_FIELDS, {i: _rows(i, sb.STOCK_FIELDS) for i in (STOCK, LIMITED)})
    sb.write_day_bars(p("indexes.bcolz"), sb.INDEX_FIELDS, {INDEX: _rows(INDEX, sb.INDEX_FIELDS)})
    sb.write_day_bars(p("futures.bcolz"), sb.FUTURE_FIELDS,
                      {i: _rows(i, sb.FUTURE_FIELDS) for i in (EXPIRING, FUTURE, UNPRICED, MISROUTED)})
    sb.write_day_bars(p("funds.bcolz"), sb.FUND_FIELDS, {ETF: _rows(ETF, sb.FUND_FIELDS)})
    sb.write_day_bars(p("public_funds.bcolz"), sb.PUBLIC_FUND_FIELDS, {fund: [
        (day, _scaled(nav), _scaled(nav), 1000) for day, nav in sorted(navs.items())]
        for fund, navs in NET_VALUES.items()})
    sb.write_instruments(p("instruments.pk"), [
        _instrument(STOCK, "CS"), _instrument(LIMITED, "CS"), _instrument(ETF, "ETF"),
        _instrument(FUND, "PublicFund", fund_type=FUND_TYPE), _instrument(FUND_B, "PublicFund", fund_type=FUND_TYPE),
        _future(EXPIRING, "IF", "2008-09-19"), _future(FUTURE, "M", "2009-01-15"),
        _future(UNPRICED, "AP", "2009-01-15"), _future(MISROUTED, "IF", "2008-10-17"), _instrument(INDEX, "INDX")])
    closure, ex_date, payable, cash = DIVIDEND
    sb.write_dividends(p("original_dividends.bcolz"),
                       {STOCK: [(20080901, closure, ex_date, payable, _scaled(cash), 1)]})
    closure, ex_date, payable, cash = FUND_B_DIVIDEND
    sb.write_dividends(p("public_fund_dividends.bcolz"),
                       {FUND: [], FUND_B: [(20080901, closure, ex_date, payable, _scaled(cash), 1)]})
    sb.write_calendar(p("trading_dates.bcolz"), DAYS)
    sb.write_yield_curve(p("yield_curve.bcolz"), DAYS, lambda column, date: 0.03)
    sb.write_factors(p("split_factor.bcolz"), "ex_date", "split_factor", {STOCK: [SPLIT]})
    sb.write_factors(p("ex_cum_factor.bcolz"), "start_date", "ex_cum_factor", {STOCK: ex_cum_factors()})
    sb.write_day_set(p("st_stock_days.bcolz"), {LIMITED: []})
    sb.write_day_set(p("suspended_days.bcolz"), {LIMITED: []})
    sb.write_day_set(p("non_subscribable_days.bcolz"), {FUND: []})
    sb.write_day_set(p("non_redeemable_days.bcolz"), NON_REDEEMABLE)
    return path


@pytest.fixture(scope="module")
def market(tmp_path_factory):
    return write_market_bundle(str(tmp_path_factory.mktemp("market") / "bundle"))


def as_date(day):
    return datetime.date(day // 10000, day // 100 % 100, day % 100)


@pytest.fixture
def run_plan(market):
    """Runs a strategy that places the calls of plan {phase: {day: [call]}} and keeps their orders."""
    def run(plan, **kwargs):
        lines = ["def init(context):", "    context.orders = {}", "    context.books = {}", "",
                 "def after_trading(context):",
                 "    account = context.portfolio.stock_account",
                 "    context.books[context.now.strftime('%Y%m%d')] = (account.cash, account.dividend_receivable)"]
        for phase, days in plan.items():
            lines += ["", "def {}(context, *args):".format(phase), "    day = context.now.strftime('%Y%m%d')"]
            for day, calls in days.items():
                lines.append("    if day == '{}':".format(day))
                lines += ["        context.orders.setdefault(day, []).append({})".format(c) for c in calls]
        return Backtest(market, "\n".join(lines) + "\n", [as_date(d) for d in DAYS], **kwargs).run()
    yield run
    Environment.del_instance()


def close(order_book_id, day):
    return CLOSES[order_book_id][DAYS.index(day)]


def assert_close(actual, expected):
    assert actual == pytest.approx(expected, rel=1e-12, abs=1e-9)


def assert_values(run, expected, units):
    """The run's unit net value of every day against the expected end-of-day values of `units`."""
    assert len(run.net_values) == len(expected) == len(DAYS)
    for actual, value in zip(run.net_values, expected):
        assert_close(actual * units, value)


def orders_of(run):
    """(day, order) of every order the strategy placed, in the order placed."""
    return [(int(day), order) for day, results in run.context.orders.items() for result in results
            if isinstance(result, list) for order in result]


def statuses(run):
    """(day, order_book_id, signed quantity, status, message) of every order, in the order placed."""
    return [(day, o.order_book_id, o.quantity if o.side == SIDE.BUY else -o.quantity, o.status, o.message)
            for day, o in orders_of(run)]


def fills_of(run):
    return [(day, i, q) for day, i, q, status, _ in statuses(run) if status == ORDER_STATUS.FILLED]


# --- stocks, ETFs and their rules ---------------------------------------------


def stock_ledger(fills, cash):
    """(cash, shares, each day's end value, costs) from the raw rows: fills
    (day, id, signed shares) at the close with commission and stamp duty, the
    dividend of the shares held at its book closure paid on its payable date,
    the split on its ex-date."""
    closure, ex_date, payable, per_share = DIVIDEND
    shares, receivable, values, costs = {}, [], [], 0.0
    for day in DAYS:
        if day == ex_date and shares.get(STOCK):
            receivable.append((payable, per_share * shares[STOCK]))
        if day == SPLIT[0] and shares.get(STOCK):
            shares[STOCK] = round(shares[STOCK] * SPLIT[1])
        cash += sum(amount for due, amount in receivable if due <= day)
        receivable = [(due, amount) for due, amount in receivable if due > day]
        for fill_day, order_book_id, quantity in fills:
            if fill_day != day:
                continue
            value = abs(quantity) * close(order_book_id, day)
            cost = cost_rules.commission(value)
            if order_book_id in (STOCK, LIMITED):
                cost += value * cost_rules.stamp_duty(day, quantity > 0)
            cash += (-value if quantity > 0 else value) - cost
            costs += cost
            shares[order_book_id] = shares.get(order_book_id, 0) + quantity
        shares = {k: v for k, v in shares.items() if v}
        values.append(cash + sum(q * close(k, day) for k, q in shares.items())
                      + sum(amount for _, amount in receivable))
    return cash, shares, values, costs


STOCK_PLAN = {"handle_bar": {
    D["d0"]: ["order('{}', 1000)".format(STOCK), "order('{}', -500)".format(STOCK),
              "order('{}', 1000)".format(ETF), "order('{}', -1000)".format(ETF)],
    D["d1"]: ["order('{}', 100)".format(LIMITED), "order('{}', -300)".format(STOCK), "order('{}', -1000)".format(ETF)],
    D["d2"]: ["order('{}', 100)".format(LIMITED)],
    D["d3"]: ["order('{}', -100)".format(LIMITED), "order('{}', -200)".format(STOCK),
              "order('{}', 100)".format(STOCK)],
    D["d7"]: ["order_to('{}', 0)".format(STOCK)],
}}


def test_stock_costs_t_plus_one_limits_dividend_and_split(run_plan):
    run = run_plan(STOCK_PLAN, cash=100000.0)
    rejected = [(day, i, q, message) for day, i, q, status, message in statuses(run)
                if status == ORDER_STATUS.REJECTED]
    assert [r[:3] for r in rejected] == [(D["d0"], STOCK, -500), (D["d0"], ETF, -1000), (D["d1"], LIMITED, 100),
                                         (D["d3"], LIMITED, -100)]
    assert all("0 of the 1000 held are sellable today" in r[3] for r in rejected[:2])  # T+1, an ETF too
    assert "limit-up" in rejected[2][3] and "limit-down" in rejected[3][3]
    # 1000 - 300 - 200 + 100 shares held at the book closure, doubled by the split, all sold on the last day
    fills = fills_of(run)
    assert fills[-1] == (D["d7"], STOCK, -2 * 600)
    cash, shares, values, costs = stock_ledger(fills, 100000.0)
    account = run.account
    assert_close(account.cash, cash)
    assert {k: p.quantity for k, p in account.positions.items()} == shares == {LIMITED: 100}
    assert_values(run, values, 100000.0)
    assert_close(account.transaction_cost, costs)
    assert_close(collect(run).totals["costs"], costs)
    # The limit stock was bought on d2, when buys still paid stamp duty; the
    # sale of d3 pays it, the buy of d3 does not.
    value = 100 * close(LIMITED, D["d2"])
    assert_close(account.positions[LIMITED].transaction_cost, cost_rules.commission(value) + value * 0.001)
    by_day = {(o.side, day): o for day, o in orders_of(run)
              if o.order_book_id == STOCK and o.status == ORDER_STATUS.FILLED}
    for side, day, rate in ((SIDE.SELL, D["d3"], 0.001), (SIDE.BUY, D["d3"], 0.0)):
        order = by_day[side, day]
        value = order.quantity * close(STOCK, day)
        assert_close(order.transaction_cost, cost_rules.commission(value) + value * rate)
    # The dividend is paid into cash on its payable date, which is its ex-date.
    _, ex_date, payable, per_share = DIVIDEND
    before, after = run.context.books[str(DAYS[DAYS.index(ex_date) - 1])], run.context.books[str(ex_date)]
    assert after[1] == 0 and after[0] - before[0] == pytest.approx(600 * per_share)


@pytest.mark.parametrize("rate, minimum", [(0, 0), (0.001, 0), (0, 5.0), (0.0003, 5.0)])
def test_commission_settings(run_plan, rate, minimum):
    run = run_plan({"handle_bar": {D["d4"]: ["order('{}', 1000)".format(STOCK)]}}, cash=100000.0,
                   commission_rate=rate, min_commission=minimum)
    (_, order), = orders_of(run)
    value = 1000 * close(STOCK, D["d4"])  # a buy after 2008-09-18: no stamp duty
    assert_close(order.transaction_cost, cost_rules.commission(value, rate, minimum))
    assert_close(run.account.cash, 100000.0 - value - order.transaction_cost)


@pytest.mark.parametrize("setting, value, message", [
    ("commission_rate", -0.001, "the commission rate must be a number from 0"),
    ("commission_rate", 1.0, "the commission rate must be a number from 0"),
    ("commission_rate", float("nan"), "the commission rate must be"),
    ("min_commission", float("inf"), "the minimum commission must be a finite number of at least 0, not inf"),
    ("min_commission", "five", "the minimum commission must be"),
])
def test_bad_cost_settings_are_refused(market, setting, value, message):
    with pytest.raises(RunError, match=message):
        Backtest(market, "", [as_date(d) for d in DAYS], **{setting: value})


@pytest.mark.parametrize("first, buy, sell", cost_rules.STAMP_DUTY)
def test_stamp_duty_changes_on_its_dates(first, buy, sell):
    before = as_date(first) - datetime.timedelta(days=1)
    day_before = before.year * 10000 + before.month * 100 + before.day
    for side, is_buy in ((SIDE.BUY, True), (SIDE.SELL, False)):
        assert stamp_duty_rate(first, side) == (buy if is_buy else sell)
        assert stamp_duty_rate(day_before, side) == cost_rules.stamp_duty(day_before, is_buy)
    assert stamp_duty_rate(19970511, SIDE.SELL) == 0.0


# --- open-end funds -------------------------------------------------------------


def test_fund_fills_at_its_net_value_with_its_fee(run_plan):
    run = run_plan({"before_trading": {D["d0"]: ["order('{}', 10000)".format(FUND)]},
                    "handle_bar": {D["d5"]: ["order('{}', 1000)".format(FUND)],
                                   D["d6"]: ["order('{}', -4000)".format(FUND)],
                                   D["d7"]: ["order('{}', -1000)".format(FUND)]}}, cash=100000.0)
    orders = statuses(run)
    assert [o[3] for o in orders] == [ORDER_STATUS.FILLED, ORDER_STATUS.REJECTED, ORDER_STATUS.FILLED,
                                      ORDER_STATUS.REJECTED]
    assert orders[1][4] == "{} has no unit net value on 2008-09-23".format(FUND)
    assert orders[3][4] == "{} takes no redemptions on 2008-09-25".format(FUND)
    navs = NET_VALUES[FUND]
    cash, units, costs = 100000.0, 0, 0.0
    for day, _, quantity, status, _ in orders:
        if status == ORDER_STATUS.FILLED:
            value = abs(quantity) * navs[day]
            fee = cost_rules.fund_fee(FUND_TYPE, value, quantity > 0)
            cash += (-value if quantity > 0 else value) - fee
            units += quantity
            costs += fee
    assert_close(run.account.cash, cash)
    assert run.account.positions[FUND].quantity == units == 6000
    latest = [navs[max(d for d in navs if d <= day)] for day in DAYS]  # d5 is valued at d4's net value
    bought = 10000 * navs[D["d0"]]
    after_buy = 100000.0 - bought - cost_rules.fund_fee(FUND_TYPE, bought, True)
    # 10000 units until the redemption of d6, then 6000
    assert_values(run, [after_buy + 10000 * nav for nav in latest[:6]] + [cash + units * nav for nav in latest[6:]],
                  100000.0)
    assert_close(run.account.transaction_cost, costs)


def test_fund_order_without_fund_tables_is_rejected(tmp_path):
    path = bundle_extra.write_suspended_etf_bundle(str(tmp_path / "bundle"))
    source = ("def handle_bar(context, bar_dict):\n"
              "    context.order = order('{}', 100)\n").format(bw.PUBLIC_FUND)
    try:
        run = Backtest(path, source, [as_date(d) for d in bw.TRADING_DATES[:2]]).run()
    finally:
        Environment.del_instance()
    order, = run.context.order
    assert order.status == ORDER_STATUS.REJECTED and "has no unit net value" in order.message


# --- futures --------------------------------------------------------------------


def settlement(order_book_id, day):
    return SETTLEMENTS[order_book_id][DAYS.index(day)]


def futures_ledger(fills, cash):
    """Each day's end value, the open lots, the costs and the days of margin
    calls from the raw rows: every contract is a lot marked from its entry
    price to its exit price, the day's settlement while it is open, or the
    settlement of its de-listing day; a close takes the oldest lots first;
    commission by the reference table's open, close and close-today rates;
    when the day's value falls below the margin of the open lots at the
    settlement, every open lot exits at the settlement."""
    lots = []  # [id, direction, entry, open day, exit]
    values, costs, calls = [], 0.0, []
    for day in DAYS:
        for fill_day, order_book_id, quantity in fills:
            if fill_day != day:
                continue
            price, direction = close(order_book_id, day), 1 if quantity > 0 else -1
            underlying = {EXPIRING: "IF", FUTURE: "M"}[order_book_id]
            opposite = [lot for lot in lots if lot[0] == order_book_id and lot[1] == -direction and lot[4] is None]
            closing = opposite[:abs(quantity)]
            for lot in closing:
                lot[4] = price
            today = sum(1 for lot in closing if lot[3] == day)
            opened = abs(quantity) - len(closing)
            lots += [[order_book_id, direction, price, day, None] for _ in range(opened)]
            costs += cost_rules.future_commission(underlying, price, opened, len(closing) - today, today,
                                                  MULTIPLIERS[order_book_id])
        for lot in lots:
            if lot[0] == EXPIRING and lot[4] is None and day == D["d3"]:
                lot[4] = settlement(EXPIRING, day)
        marks = sum(lot[1] * ((lot[4] if lot[4] is not None else settlement(lot[0], day)) - lot[2])
                    * MULTIPLIERS[lot[0]] for lot in lots)
        value = cash + marks - costs
        held = [lot for lot in lots if lot[4] is None]
        if value < sum(settlement(lot[0], day) * MULTIPLIERS[lot[0]] * MARGIN_RATES[lot[0]] for lot in held):
            for lot in held:
                lot[4] = settlement(lot[0], day)
            calls.append(day)
        values.append(value)
    return values, [lot for lot in lots if lot[4] is None], costs, calls


FUTURES_PLAN = {"handle_bar": {
    D["d0"]: ["order('{}', 2)".format(EXPIRING), "order('{}', -5)".format(FUTURE), "order('{}', 1)".format(UNPRICED),
              "order('{}', 1)".format(MISROUTED)],
    D["d1"]: ["order('{}', 2)".format(EXPIRING), "order('{}', -3)".format(EXPIRING), "order('{}', 2)".format(FUTURE)],
    D["d5"]: ["order('{}', 4)".format(FUTURE)],
}, "before_trading": {D["d1"]: ["context.portfolio.future_account.positions['{}'].last_price".format(FUTURE)]}}


def test_futures_commission_settlement_and_de_listing(run_plan):
    run = run_plan(FUTURES_PLAN, accounts={"STOCK": 0.0, "FUTURE": 1000000.0})
    orders = [o for o in statuses(run)]
    for order_book_id, reason in ((UNPRICED, "has no commission rates"),
                                  (MISROUTED, "is a future but would trade in the STOCK account")):
        refused, = [o for o in orders if o[1] == order_book_id]
        assert refused[3] == ORDER_STATUS.REJECTED and reason in refused[4]
    fills = fills_of(run)
    # d1: three closed of four long, two of them held from d0; d5: three shorts closed, one long opened
    assert fills == [(D["d0"], EXPIRING, 2), (D["d0"], FUTURE, -5), (D["d1"], EXPIRING, 2), (D["d1"], EXPIRING, -3),
                     (D["d1"], FUTURE, 2), (D["d5"], FUTURE, 3), (D["d5"], FUTURE, 1)]
    values, open_lots, costs, calls = futures_ledger(fills, 1000000.0)
    assert_values(run, values, 1000000.0)
    assert calls == []
    future = run.accounts["FUTURE"]
    assert [(lot[0], lot[1]) for lot in open_lots] == [(FUTURE, 1)]
    assert list(future.positions) == [FUTURE]  # the expiring contract was closed at its settlement
    last = settlement(FUTURE, DAYS[-1])
    margin = last * MULTIPLIERS[FUTURE] * MARGIN_RATES[FUTURE]
    assert_close(future.margin, margin)
    assert_close(future.total_value, values[-1])
    assert_close(future.cash, values[-1] - margin)
    assert_close(future.transaction_cost, costs)
    # before the next bar a contract is valued at the last settlement, not the close
    assert run.context.orders[str(D["d1"])][0] == settlement(FUTURE, D["d0"]) != close(FUTURE, D["d0"])


def test_margin_call_closes_the_positions_at_the_settlement(run_plan, caplog):
    # Ten long contracts whose margin the account just covers: the fall of d2's settlement leaves
    # the equity below the margin, and they are closed at that settlement; the account trades on.
    cash = 10 * 3500.0 * MULTIPLIERS[FUTURE] * MARGIN_RATES[FUTURE] + 600.0
    run = run_plan({"handle_bar": {D["d0"]: ["order('{}', 10)".format(FUTURE)],
                                   D["d4"]: ["order('{}', 1)".format(FUTURE)]}},
                   accounts={"STOCK": 0.0, "FUTURE": cash})
    fills = fills_of(run)
    assert fills == [(D["d0"], FUTURE, 10), (D["d4"], FUTURE, 1)]
    values, open_lots, costs, calls = futures_ledger(fills, cash)
    assert calls == [D["d2"]] and [(lot[0], lot[3]) for lot in open_lots] == [(FUTURE, D["d4"])]
    assert_values(run, values, cash)
    future = run.accounts["FUTURE"]
    assert future.positions[FUTURE].quantity == 1
    assert_close(future.transaction_cost, costs)
    margin = 10 * settlement(FUTURE, D["d2"]) * MULTIPLIERS[FUTURE] * MARGIN_RATES[FUTURE]
    warnings = [r.getMessage() for r in caplog.records if "margin call" in r.getMessage()]
    assert warnings == ["margin call on 2008-09-18: the futures account's equity {:.2f} is below the margin of {:.2f} "
                        "its positions require; closed 10 long {} at the settlement price".format(values[2], margin, FUTURE)]


# --- the benchmark --------------------------------------------------------------


def test_benchmark_returns_of_a_stock_an_index_and_a_fund(run_plan):
    """A stock on its adjusted closes, an index on its closes, a fund on its
    net values with the distribution reinvested on its ex-date (the stock's
    adjustment rule: the previous value less the cash)."""
    factors = ex_cum_factors()

    def factor(day):
        return [f for first, f in factors if first <= day][-1]

    adjusted = [close(STOCK, d) * factor(d) for d in DAYS]
    navs = [NET_VALUES[FUND_B][d] for d in DAYS]
    _, ex_date, _, cash = FUND_B_DIVIDEND
    ex = DAYS.index(ex_date)
    fund = [0.0] + [b / (a - (cash if i + 1 == ex else 0.0)) - 1 for i, (a, b) in enumerate(zip(navs, navs[1:]))]
    assert fund[ex] == pytest.approx(1.44 / (1.51 - 0.06) - 1)
    for benchmark, expected in ((STOCK, [0.0] + [b / a - 1 for a, b in zip(adjusted, adjusted[1:])]),
                                (INDEX, [0.0] + [b / a - 1 for a, b in zip(CLOSES[INDEX], CLOSES[INDEX][1:])]),
                                (FUND_B, fund)):
        run = run_plan({}, benchmark=benchmark)
        assert run.benchmark_returns == pytest.approx(expected, rel=1e-12, abs=1e-15)
        assert_close(collect(run).summary["benchmark_return"], np.prod(1 + np.array(expected)) - 1)
        Environment.del_instance()
    # the split halves the raw close; adjusted, the day is a small move
    split = DAYS.index(SPLIT[0])
    assert abs(adjusted[split] / adjusted[split - 1] - 1) < 0.05


def test_benchmark_not_listed_over_the_whole_run_is_refused(market):
    with pytest.raises(RunError) as refused:
        Backtest(market, "", [as_date(d) for d in DAYS], benchmark=EXPIRING)
    assert str(refused.value) == ("benchmark IF0809 is listed from 2000-01-04 to 2008-09-19, not over the whole run "
                                  "from 2008-09-16 to 2008-09-25")
    Environment.del_instance()
