"""Stands in for the outside broker plug-in: fills orders against the day's bar and charges their costs."""
import bisect
import math

from zenvora.const import COMMISSION_TYPE, ORDER_TYPE, POSITION_EFFECT, SIDE
from zenvora.events import EVENT
from zenvora.model.trade import Trade
from zenvora.utils.logger import user_system_log
from zenvora.utils.time_convert import convert_date_to_date_int

from zenvora.backtest.accounts import contract_multiplier

COMMISSION_RATE = 0.0003  # of the traded value of a stock, ETF or exchange fund fill
MIN_COMMISSION = 5.0      # yuan per fill

# Stamp duty on stock trades: (first day in force, rate on buys, rate on sells).
STAMP_DUTY = (
    (19970512, 0.005, 0.005),
    (19980612, 0.004, 0.004),
    (20011116, 0.002, 0.002),
    (20050124, 0.001, 0.001),
    (20070530, 0.003, 0.003),
    (20080424, 0.001, 0.001),
    (20080919, 0.0, 0.001),
    (20230828, 0.0, 0.0005),
)
_STAMP_DUTY_DAYS = [row[0] for row in STAMP_DUTY]


def stamp_duty_rate(day, side):
    """The stamp duty rate of a stock trade of side on day (YYYYMMDD); none before the table starts."""
    i = bisect.bisect_right(_STAMP_DUTY_DAYS, day) - 1
    if i < 0:
        return 0.0
    return STAMP_DUTY[i][1] if side == SIDE.BUY else STAMP_DUTY[i][2]


def _limit_price_refusal(order):
    """The reason a limit order's price is refused (it is no finite number above 0), else None."""
    if order.type != ORDER_TYPE.LIMIT:
        return None
    limit = order.price
    try:
        if math.isfinite(limit) and limit > 0:
            return None
    except TypeError:  # a style whose limit_price was set to no number
        pass
    return "cannot {} {} {} at a limit price of {}: a limit price must be a finite number above 0".format(
        "buy" if order.side == SIDE.BUY else "sell", order.quantity, order.order_book_id, limit)


class _Refused(Exception):
    """An order that cannot fill: the message is the reason it is rejected with."""


def _future_commission(info, ratio_key, price, quantity, multiplier):
    ratio = float(info[ratio_key])
    if info["commission_type"] == COMMISSION_TYPE.BY_VOLUME:
        return ratio * quantity
    return ratio * price * quantity * multiplier


class Broker(object):
    """Fills market and limit orders at the close of the day's bar; open-end
    funds at the day's unit net value.

    An order placed while the bar is out is matched at once; one placed
    before it waits for the bar.  A limit buy fills when its price is at or
    above the close, a limit sell when at or below; a limit order that does
    not fill stays open until the end of the day and is then cancelled (one
    warning a day counts them).  Limit orders at a price that is no finite
    number above 0, orders in an index, in an instrument without a price or
    suspended that day, buys at the limit-up price, sells at the limit-down
    price, fund orders on a day without a net value or closed to them, and
    fills the account cannot take with their costs are rejected.

    Costs go on the trade: stocks, ETFs and exchange funds pay commission
    at the configured rate of the traded value with a minimum per fill, and
    stocks stamp duty by STAMP_DUTY; futures pay the commission of the data
    gateway's rates (opening, closing, closing contracts opened today);
    open-end funds the fee rate of their fund type.
    """

    def __init__(self, env):
        self._env = env
        self._open = []
        self._bar_out = False
        self._duty_dt, self._duty_rates = None, (0.0, 0.0)  # the trading_dt the (buy, sell) stamp duty rates are for
        self._routes = {}  # order_book_id -> (instrument, account), for the day's orders
        self.orders = []
        self.trades = []
        base = env.config.base
        self._commission_rate = float(getattr(base, "commission_rate", COMMISSION_RATE))
        self._min_commission = float(getattr(base, "min_commission", MIN_COMMISSION))
        env.event_bus.add_listener(EVENT.PRE_BEFORE_TRADING, self._on_new_day)
        env.event_bus.add_listener(EVENT.BAR, self._on_bar)
        env.event_bus.add_listener(EVENT.SETTLEMENT, self._on_settlement)

    def submit(self, order):
        self.orders.append(order)
        reason = _limit_price_refusal(order)
        if reason is not None:
            order.mark_rejected(reason)
            return
        if not self._env.can_submit_order(order):
            order.mark_rejected("order refused by the front-end checks")
            return
        order.active()
        self._open.append(order)
        if self._bar_out:
            self._match(order)
            if order.is_final():
                if self._open[-1] is order:  # the common case: only this order changed
                    self._open.pop()
                else:
                    self._drop_final()

    def get_open_orders(self, order_book_id=None):
        return [o for o in self._open if not o.is_final()
                and (order_book_id is None or o.order_book_id == order_book_id)]

    def cancel_order(self, order):
        if not order.is_final():
            order.mark_cancelled("order {} cancelled by the strategy".format(order.order_id))
        self._drop_final()

    def _drop_final(self):
        self._open = [o for o in self._open if not o.is_final()]

    def _on_new_day(self, event):
        self._bar_out = False
        self._routes = {}

    def _route(self, order_book_id):
        """(the instrument, the account) of order_book_id, looked up once a day."""
        route = self._routes.get(order_book_id)
        if route is None:
            env = self._env
            route = self._routes[order_book_id] = (env.get_instrument(order_book_id), env.get_account(order_book_id))
        return route

    def _on_bar(self, event):
        self._bar_out = True
        try:
            for order in list(self._open):
                self._match(order)
        finally:
            self._drop_final()

    def _on_settlement(self, event):
        cancelled = []
        for order in self._open:
            if not order.is_final():
                order.mark_cancelled("order {} not filled by the end of the day".format(order.order_id),
                                     user_warn=False)
                cancelled.append(order.order_id)
        self._open = []
        if cancelled:
            day = self._env.trading_dt.date()
            user_system_log.warn("{} limit order{} not filled on {} cancelled at the end of the day",
                                 len(cancelled), "" if len(cancelled) == 1 else "s", day)
            user_system_log.debug("orders not filled on {} and cancelled: {}", day, " ".join(map(str, cancelled)))

    def _match(self, order):
        """Fills or rejects order, or leaves it open; the caller drops the orders this made final."""
        if order.is_final():
            return
        order_book_id = order.order_book_id
        instrument, account = self._routes.get(order_book_id) or self._route(order_book_id)
        kind = instrument.type
        side = order.side
        try:
            if kind == "PublicFund":
                price, bar = self._net_value(order), None
            else:
                price, bar = self._close(order_book_id, kind)
            if order.type == ORDER_TYPE.LIMIT:
                limit = order.price
                if (side == SIDE.BUY and limit < price) or (side == SIDE.SELL and limit > price):
                    return  # stays open
            if bar is not None:
                if side == SIDE.BUY:
                    limit_up = getattr(bar, "limit_up", price)
                    if price >= limit_up:
                        raise _Refused("{} is at its limit-up price {}".format(order_book_id, limit_up))
                elif side == SIDE.SELL:
                    limit_down = getattr(bar, "limit_down", price)
                    if price <= limit_down:
                        raise _Refused("{} is at its limit-down price {}".format(order_book_id, limit_down))
            quantity = order.quantity
            commission, tax, close_today = self._costs(order, side, quantity, price, instrument, kind, account)
            reason = account.can_fill(order, price, commission + tax)
            if reason is not None:
                raise _Refused(reason)
        except _Refused as refusal:
            order.mark_rejected(str(refusal))
            return
        trade = Trade.__from_create__(order.order_id, price, quantity, side, order.position_effect,
                                      order_book_id, commission, tax, None, close_today)
        order.fill(trade)
        account.apply_trade(trade)
        self.trades.append(trade)

    def _close(self, order_book_id, kind):
        """(the close of the day's bar, the bar) for an exchange-traded instrument of type kind."""
        env = self._env
        bar = env.bar_dict[order_book_id]
        price = bar.close
        if kind == "INDX":
            raise _Refused("{} is an index and cannot be traded".format(order_book_id))
        if price != price:
            raise _Refused("{} has no price on {}".format(order_book_id, env.trading_dt.date()))
        if not bar.volume:
            raise _Refused("{} is suspended on {}".format(order_book_id, env.trading_dt.date()))
        return price, bar

    def _net_value(self, order):
        """The unit net value of the day at which a fund order fills."""
        env = self._env
        order_book_id, gateway, dt = order.order_book_id, env.data_gateway, env.trading_dt
        try:
            rows = gateway.history_bars(order_book_id, 1, "1d", ["datetime", "unit_net_value"], dt,
                                        skip_suspended=False, adjust_type="none")
        except (LookupError, AttributeError):  # a bundle without open-end fund tables
            rows = None
        if (rows is None or len(rows) == 0 or int(rows["datetime"][0]) // 1000000 != convert_date_to_date_int(dt)
                or not rows["unit_net_value"][0] > 0):
            raise _Refused("{} has no unit net value on {}".format(order_book_id, dt.date()))
        closed = gateway.non_subscribable if order.side == SIDE.BUY else gateway.non_redeemable
        if closed(order_book_id, dt):
            raise _Refused("{} takes no {} on {}".format(
                order_book_id, "subscriptions" if order.side == SIDE.BUY else "redemptions", dt.date()))
        return float(rows["unit_net_value"][0])

    def _costs(self, order, side, quantity, price, instrument, kind, account):
        """(commission, tax, contracts closed that were opened today) of filling order (of side and
        quantity) at price."""
        if kind == "Future":
            if not hasattr(account, "close_today_quantity"):  # an id the account routing does not know as a future
                raise _Refused("{} is a future but would trade in the {} account".format(
                    order.order_book_id, account.type))
            try:
                info = self._env.data_gateway.get_commission_info(order.order_book_id)
            except (KeyError, AttributeError):
                raise _Refused("{} has no commission rates (underlying {!r})".format(
                    order.order_book_id, getattr(instrument, "underlying_symbol", None)))
            multiplier = contract_multiplier(instrument)
            if order.position_effect == POSITION_EFFECT.OPEN:
                return _future_commission(info, "open_commission_ratio", price, quantity, multiplier), 0.0, 0
            today = account.close_today_quantity(order)
            commission = (_future_commission(info, "close_commission_ratio", price, quantity - today, multiplier)
                          + _future_commission(info, "close_commission_today_ratio", price, today, multiplier))
            return commission, 0.0, today
        value = price * quantity
        if kind == "PublicFund":
            try:
                rate = float(self._env.data_gateway.mutual_fund_fee(order.order_book_id, side == SIDE.BUY))
            except (KeyError, AttributeError):
                raise _Refused("{} has no fee rate (fund type {!r})".format(
                    order.order_book_id, getattr(instrument, "fund_type", None)))
            return value * rate, 0.0, 0
        commission = max(value * self._commission_rate, self._min_commission)
        tax = 0.0
        if kind == "CS":
            # stamp_duty_rate of the trading day, the day's rates looked up once
            dt = self._env.trading_dt
            if self._duty_dt != dt:
                day = convert_date_to_date_int(dt)
                self._duty_rates = (stamp_duty_rate(day, SIDE.BUY), stamp_duty_rate(day, SIDE.SELL))
                self._duty_dt = dt
            # stamp_duty_rate charges any side but a buy at the sell rate
            tax = value * (self._duty_rates[0] if side == SIDE.BUY else self._duty_rates[1])
        return commission, tax, 0
