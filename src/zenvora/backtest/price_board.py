"""Stands in for the outside price board plug-in: last prices of the current day."""
from zenvora.events import EVENT


class PriceBoard(object):
    """The previous close until the day's bar is out, then the bar's close;
    for a future the previous settlement before the bar, and for an open-end
    fund its latest unit net value.

    Prices are looked up at most once per instrument and half-day: the run
    loop's PRE_BEFORE_TRADING and PRE_BAR events start a new table.
    """

    def __init__(self, env):
        self._env = env
        self._prices = {}
        self._bar_out = False
        self._types = {}  # order_book_id -> instrument type, for the instruments asked about
        env.event_bus.add_listener(EVENT.PRE_BEFORE_TRADING, self._on_new_day)
        env.event_bus.add_listener(EVENT.PRE_BAR, self._on_bar)

    def _on_new_day(self, event):
        self._prices = {}
        self._bar_out = False

    def _on_bar(self, event):
        self._prices = {}
        self._bar_out = True

    def get_last_price(self, order_book_id):
        prices = self._prices
        price = prices.get(order_book_id)
        if price is None:
            kind = self._types.get(order_book_id)
            if kind is None:
                kind = self._type(order_book_id)
            if kind == "PublicFund":
                price = self._net_value(order_book_id)
            elif self._bar_out:
                price = self._env.bar_dict[order_book_id].close
            else:
                price = self._previous(order_book_id, kind)
            price = prices[order_book_id] = float(price)
        return price

    def is_out(self):
        return self._bar_out

    def _type(self, order_book_id):
        kind = self._types.get(order_book_id)
        if kind is None:
            instrument = self._env.get_instrument(order_book_id)
            kind = self._types[order_book_id] = "" if instrument is None else instrument.type
        return kind

    def _previous(self, order_book_id, kind):
        """The previous settlement of a future (where there is one), else the previous close."""
        gateway, dt = self._env.data_gateway, self._env.trading_dt
        if kind == "Future":
            price = gateway.get_prev_settlement(order_book_id, dt)
            if price == price:
                return price
        return gateway.get_prev_close(order_book_id, dt)

    def _net_value(self, order_book_id):
        """The fund's latest unit net value: of today once the bar is out, else of a day before."""
        env = self._env
        dt = env.trading_dt if self._bar_out else env.data_gateway.get_previous_trading_date(env.trading_dt)
        try:
            values = env.data_gateway.history_bars(order_book_id, 1, "1d", "unit_net_value", dt,
                                                   skip_suspended=False, adjust_type="none")
        except (LookupError, AttributeError):  # a bundle without open-end fund tables
            values = None
        return values[0] if values is not None and len(values) else float("nan")
