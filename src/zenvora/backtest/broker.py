"""Stands in for the outside broker plug-in: fills orders against the day's bar."""
from zenvora.const import ORDER_TYPE, SIDE
from zenvora.events import EVENT
from zenvora.model.trade import Trade


class Broker(object):
    """Fills market and limit orders at the close of the day's bar.

    An order placed while the bar is out is matched at once; one placed
    before it waits for the bar.  A limit buy fills when its price is at or
    above the close, a limit sell when at or below; a limit order that does
    not fill stays open until the end of the day and is then cancelled.
    Orders in an index, in an instrument without a price or suspended that
    day, buys at the limit-up price, sells at the limit-down price and fills
    the account cannot take are rejected.
    """

    def __init__(self, env):
        self._env = env
        self._open = []
        self._bar_out = False
        self.orders = []
        self.trades = []
        env.event_bus.add_listener(EVENT.PRE_BEFORE_TRADING, self._on_new_day)
        env.event_bus.add_listener(EVENT.BAR, self._on_bar)
        env.event_bus.add_listener(EVENT.SETTLEMENT, self._on_settlement)

    def submit(self, order):
        self.orders.append(order)
        if not self._env.can_submit_order(order):
            order.mark_rejected("order refused by the front-end checks")
            return
        order.active()
        self._open.append(order)
        if self._bar_out:
            self._match(order)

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

    def _on_bar(self, event):
        self._bar_out = True
        for order in list(self._open):
            self._match(order)

    def _on_settlement(self, event):
        for order in self._open:
            if not order.is_final():
                order.mark_cancelled("order {} not filled by the end of the day".format(order.order_id))
        self._open = []

    def _match(self, order):
        if order.is_final():
            return self._drop_final()
        env = self._env
        order_book_id = order.order_book_id
        bar = env.bar_dict[order_book_id]
        price = bar.close
        reason = None
        if env.get_instrument(order_book_id).type == "INDX":
            reason = "{} is an index and cannot be traded".format(order_book_id)
        elif price != price:
            reason = "{} has no price on {}".format(order_book_id, env.trading_dt.date())
        elif not bar.volume:
            reason = "{} is suspended on {}".format(order_book_id, env.trading_dt.date())
        elif order.type == ORDER_TYPE.LIMIT:
            limit = order.price
            if (order.side == SIDE.BUY and limit < price) or (order.side == SIDE.SELL and limit > price):
                return  # stays open
        if reason is None:
            limit_up, limit_down = getattr(bar, "limit_up", price), getattr(bar, "limit_down", price)
            if order.side == SIDE.BUY and price >= limit_up:
                reason = "{} is at its limit-up price {}".format(order_book_id, limit_up)
            elif order.side == SIDE.SELL and price <= limit_down:
                reason = "{} is at its limit-down price {}".format(order_book_id, limit_down)
        account = env.get_account(order_book_id)
        if reason is None:
            reason = account.can_fill(order, price)
        if reason is not None:
            order.mark_rejected(reason)
            return self._drop_final()
        trade = Trade.__from_create__(order.order_id, price, order.quantity, order.side, order.position_effect,
                                      order_book_id)
        order.fill(trade)
        account.apply_trade(trade)
        self.trades.append(trade)
        self._drop_final()
