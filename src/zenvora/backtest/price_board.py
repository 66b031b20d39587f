"""Stands in for the outside price board plug-in: last prices of the current day."""
from zenvora.events import EVENT


class PriceBoard(object):
    """The previous close until the day's bar is out, then the bar's close.

    Prices are looked up at most once per instrument and half-day: the run
    loop's PRE_BEFORE_TRADING and PRE_BAR events start a new table.
    """

    def __init__(self, env):
        self._env = env
        self._prices = {}
        self._bar_out = False
        env.event_bus.add_listener(EVENT.PRE_BEFORE_TRADING, self._on_new_day)
        env.event_bus.add_listener(EVENT.PRE_BAR, self._on_bar)

    def _on_new_day(self, event):
        self._prices = {}
        self._bar_out = False

    def _on_bar(self, event):
        self._prices = {}
        self._bar_out = True

    def get_last_price(self, order_book_id):
        price = self._prices.get(order_book_id)
        if price is None:
            env = self._env
            if self._bar_out:
                price = env.bar_dict[order_book_id].close
            else:
                price = env.data_gateway.get_prev_close(order_book_id, env.trading_dt)
            price = float(price)
            self._prices[order_book_id] = price
        return price

    def is_out(self):
        return self._bar_out

