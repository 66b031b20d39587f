"""A small daily back-test driver for tests: the start-up code, run loop and
plug-ins (stock account and position, broker, price board) that components
outside this system supply in a real run."""
import datetime
import types

from zenvora.const import (DEFAULT_ACCOUNT_TYPE, EXECUTION_PHASE, ORDER_STATUS, POSITION_EFFECT, RUN_TYPE,
                           SIDE)
from zenvora.core.script_loader import SourceCodeScriptLoader
from zenvora.core.universe_keeper import UniverseKeeper
from zenvora.core.user_context import UserContext
from zenvora.data.data_gateway import DataGateway
from zenvora.data.local_data_source import LocalDataSource
from zenvora.environment import Environment
from zenvora.events import EVENT, Event
from zenvora.model.account_core import AccountCore
from zenvora.model.bar import BarMap
from zenvora.model.order import Order
from zenvora.model.portfolio import Portfolio
from zenvora.model.position_core import PositionCore, Positions
from zenvora.model.trade import Trade
from zenvora.phase_context import PhaseContext


class StockPosition(PositionCore):
    def __init__(self, order_book_id):
        super().__init__(order_book_id)
        self._quantity = 0
        self._avg_price = 0.0

    @property
    def quantity(self):
        return self._quantity

    @property
    def avg_price(self):
        return self._avg_price

    @property
    def market_value(self):
        return self._quantity * self.last_price

    @property
    def transaction_cost(self):
        return 0

    @property
    def type(self):
        return DEFAULT_ACCOUNT_TYPE.STOCK.name

    def apply_trade(self, trade):
        if trade.side == SIDE.BUY:
            cost = self._avg_price * self._quantity + trade.last_price * trade.last_quantity
            self._quantity += trade.last_quantity
            self._avg_price = cost / self._quantity
        else:
            self._quantity -= trade.last_quantity

    def apply_settlement(self):
        pass

    def get_state(self):
        return {"order_book_id": self.order_book_id, "quantity": self._quantity, "avg_price": self._avg_price}

    def set_state(self, state):
        self._quantity = state["quantity"]
        self._avg_price = state["avg_price"]

    def output_json(self):
        return self.get_state()


class StockAccount(AccountCore):
    def __init__(self, total_cash, positions):
        super().__init__(total_cash, positions)
        self._cash = total_cash

    def register_event(self):
        pass

    def fast_forward(self, orders, trades=None):
        pass

    @property
    def type(self):
        return DEFAULT_ACCOUNT_TYPE.STOCK.name

    @property
    def cash(self):
        return self._cash

    @property
    def total_value(self):
        return self._cash + self.market_value

    def order(self, order_book_id, quantity, style, target=False):
        if target:
            quantity -= self.positions[order_book_id].quantity
        if quantity == 0:
            return None
        side = SIDE.BUY if quantity > 0 else SIDE.SELL
        order = Order.__from_create__(order_book_id, abs(quantity), side, style, POSITION_EFFECT.OPEN)
        Environment.get_instance().broker.submit(order, self)
        return order

    def apply_trade(self, trade):
        sign = -1 if trade.side == SIDE.BUY else 1
        self._cash += sign * trade.last_price * trade.last_quantity
        self.positions.get_or_create(trade.order_book_id).apply_trade(trade)

    def get_state(self):
        return {"cash": self._cash, "positions": {k: p.get_state() for k, p in self.positions.items()}}

    def set_state(self, state):
        self._cash = state["cash"]
        self.positions.clear()
        for order_book_id, position_state in state["positions"].items():
            self.positions.get_or_create(order_book_id).set_state(position_state)


class Broker(object):
    """Fills every order at the close of the bar it was placed in."""

    def __init__(self):
        self.orders = []
        self.trades = []

    def submit(self, order, account):
        env = Environment.get_instance()
        order.active()
        self.orders.append(order)
        price = env.bar_dict[order.order_book_id].close
        trade = Trade.__from_create__(order.order_id, price, order.quantity, order.side, order.position_effect,
                                      order.order_book_id)
        order.fill(trade)
        account.apply_trade(trade)
        self.trades.append(trade)

    def get_open_orders(self, order_book_id=None):
        return [o for o in self.orders if not o.is_final()
                and (order_book_id is None or o.order_book_id == order_book_id)]

    def cancel_order(self, order):
        order.mark_cancelled("cancelled by the strategy")


class PriceBoard(object):
    """The previous close until the day's bar is out, then its close."""

    def get_last_price(self, order_book_id):
        env = Environment.get_instance()
        if env.calendar_dt.time() < datetime.time(15, 0):
            return env.data_gateway.get_prev_close(order_book_id, env.trading_dt)
        return env.bar_dict[order_book_id].close


def make_config(trading_dates, cash=100000.0, strategy_file="strategy.py"):
    base = types.SimpleNamespace(
        frequency="1d", run_type=RUN_TYPE.BACKTEST, start_date=trading_dates[0], end_date=trading_dates[-1],
        benchmark=None, margin_multiplier=1, accounts={"STOCK": cash}, strategy_file=strategy_file)
    return types.SimpleNamespace(base=base, extra=types.SimpleNamespace(is_hold=False))


class Backtest(object):
    """Start-up and the daily run loop over a bundle."""

    def __init__(self, bundle_path, source, trading_dates, cash=100000.0):
        self.config = make_config(trading_dates, cash)
        self.env = env = Environment(self.config)
        env.set_data_source(LocalDataSource(bundle_path))
        env.set_data_gateway(DataGateway(env.data_source))
        env.set_price_board(PriceBoard())
        self.broker = Broker()
        env.set_broker(self.broker)
        env.set_bar_dict(BarMap(env.data_gateway, "1d"))
        env._universe = UniverseKeeper()
        self.account = StockAccount(cash, Positions(StockPosition))
        env.portfolio = Portfolio(trading_dates[0], 1.0, cash, {"STOCK": self.account})
        self.context = UserContext()
        self.trading_dates = trading_dates
        self.daily_returns = []

        scope = {}
        from zenvora.api import core_api, extra_api
        for module in (core_api, extra_api):
            scope.update({name: getattr(module, name) for name in module.__all__})
        self.scope = SourceCodeScriptLoader(source).load(scope)

    def _call(self, phase, name, *args):
        func = self.scope.get(name)
        if func is not None:
            with PhaseContext(phase):
                func(self.context, *args)

    def run(self):
        env = self.env
        first = self.trading_dates[0]
        env.calendar_dt = env.trading_dt = datetime.datetime.combine(first, datetime.time(8, 0))
        self._call(EXECUTION_PHASE.ON_INIT, "init")
        for day in self.trading_dates:
            bus = env.event_bus
            before = datetime.datetime.combine(day, datetime.time(9, 0))
            env.calendar_dt = env.trading_dt = before
            env.bar_dict.update_dt(before)
            bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))
            self._call(EXECUTION_PHASE.BEFORE_TRADING, "before_trading")
            close = datetime.datetime.combine(day, datetime.time(15, 0))
            env.calendar_dt = env.trading_dt = close
            env.bar_dict.update_dt(close)
            self._call(EXECUTION_PHASE.ON_BAR, "handle_bar", env.bar_dict)
            self._call(EXECUTION_PHASE.AFTER_TRADING, "after_trading")
            bus.publish_event(Event(EVENT.AFTER_TRADING))
            bus.publish_event(Event(EVENT.POST_SETTLEMENT))
            self.daily_returns.append(env.portfolio.daily_returns)
        return self

    def filled_orders(self):
        return [o for o in self.broker.orders if o.status == ORDER_STATUS.FILLED]
