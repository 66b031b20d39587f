"""A futures account and position for tests: the plug-ins that components
outside this system supply in a real run, kept small.  Positions are marked
to the last price; the account keeps the state of every order it placed,
keyed by the integer order id."""
from zenvora.const import DEFAULT_ACCOUNT_TYPE, POSITION_EFFECT, SIDE
from zenvora.environment import Environment
from zenvora.model.account_core import AccountCore
from zenvora.model.order import Order
from zenvora.model.position_core import PositionCore

MULTIPLIER = 300
MARGIN_RATE = 0.12


class FuturePosition(PositionCore):
    def __init__(self, order_book_id):
        super().__init__(order_book_id)
        self._quantity = 0
        self._avg_open_price = 0.0

    @property
    def quantity(self):
        return self._quantity

    @property
    def margin(self):
        return abs(self._quantity) * self.last_price * MULTIPLIER * MARGIN_RATE

    @property
    def market_value(self):
        return (self.last_price - self._avg_open_price) * self._quantity * MULTIPLIER

    @property
    def transaction_cost(self):
        return 0

    @property
    def type(self):
        return DEFAULT_ACCOUNT_TYPE.FUTURE.name

    def apply_trade(self, trade):
        signed = trade.last_quantity if trade.side == SIDE.BUY else -trade.last_quantity
        if self._quantity == 0 or (self._quantity > 0) == (signed > 0):
            cost = self._avg_open_price * abs(self._quantity) + trade.last_price * abs(signed)
            self._quantity += signed
            self._avg_open_price = cost / abs(self._quantity)
        else:
            self._quantity += signed

    def apply_settlement(self):
        pass

    def get_state(self):
        return {"quantity": self._quantity, "avg_open_price": self._avg_open_price}

    def set_state(self, state):
        self._quantity = state["quantity"]
        self._avg_open_price = state["avg_open_price"]

    def output_json(self):
        return self.get_state()


class FutureAccount(AccountCore):
    def __init__(self, total_cash, positions):
        super().__init__(total_cash, positions)
        self._static_cash = total_cash
        self._realized = 0.0
        self.orders = {}

    def register_event(self):
        pass

    def fast_forward(self, orders, trades=None):
        pass

    @property
    def type(self):
        return DEFAULT_ACCOUNT_TYPE.FUTURE.name

    @property
    def margin(self):
        return sum(p.margin for p in self.positions.values())

    @property
    def cash(self):
        return self._static_cash + self._realized + self.market_value - self.margin

    @property
    def total_value(self):
        return self._static_cash + self._realized + self.market_value

    def order(self, order_book_id, quantity, style, target=False):
        if target:
            quantity -= self.positions[order_book_id].quantity
        if quantity == 0:
            return None
        side = SIDE.BUY if quantity > 0 else SIDE.SELL
        held = self.positions[order_book_id].quantity
        effect = POSITION_EFFECT.CLOSE if held and (held > 0) != (quantity > 0) else POSITION_EFFECT.OPEN
        order = Order.__from_create__(order_book_id, abs(quantity), side, style, effect)
        Environment.get_instance().broker.submit(order, self)
        self.orders[order.order_id] = order
        return order

    def apply_trade(self, trade):
        position = self.positions.get_or_create(trade.order_book_id)
        if trade.position_effect == POSITION_EFFECT.CLOSE:
            sign = 1 if position.quantity > 0 else -1
            self._realized += (trade.last_price - position._avg_open_price) * trade.last_quantity * MULTIPLIER * sign
        position.apply_trade(trade)

    def get_state(self):
        return {"static_cash": self._static_cash, "realized": self._realized,
                "positions": {k: p.get_state() for k, p in self.positions.items()},
                "orders": {order_id: o.get_state() for order_id, o in self.orders.items()}}

    def set_state(self, state):
        self._static_cash = state["static_cash"]
        self._realized = state["realized"]
        self.positions.clear()
        for order_book_id, position_state in state["positions"].items():
            self.positions.get_or_create(order_book_id).set_state(position_state)
        self.orders = {}
        for order_id, order_state in state["orders"].items():
            order = Order()
            order.set_state(order_state)
            self.orders[order_id] = order
