"""Stands in for the outside account and position plug-ins: stock and futures accounts."""
from zenvora.const import DEFAULT_ACCOUNT_TYPE, POSITION_EFFECT, SIDE
from zenvora.events import EVENT
from zenvora.model.account_core import AccountCore
from zenvora.model.order import Order
from zenvora.model.position_core import PositionCore, Positions
from zenvora.utils.time_convert import convert_date_to_date_int

STOCK = DEFAULT_ACCOUNT_TYPE.STOCK.name
FUTURE = DEFAULT_ACCOUNT_TYPE.FUTURE.name


def _environment():
    from zenvora.environment import Environment
    return Environment.get_instance()


def _order_book_id(id_or_instrument):
    """The order_book_id of an id, a symbol or an Instrument; ValueError when the bundle has none."""
    key = getattr(id_or_instrument, "order_book_id", id_or_instrument)
    instrument = _environment().get_instrument(key)
    if instrument is None:
        raise ValueError("no instrument {!r} in the bundle".format(key))
    return instrument.order_book_id


def _submit(order):
    env = _environment()
    env.broker.submit(order)
    return order


# --- stocks ---------------------------------------------------------------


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
        return self._quantity * self.last_price if self._quantity else 0.0

    @property
    def transaction_cost(self):
        return 0

    @property
    def type(self):
        return STOCK

    def apply_trade(self, trade):
        if trade.side == SIDE.BUY:
            cost = self._avg_price * self._quantity + trade.last_price * trade.last_quantity
            self._quantity += trade.last_quantity
            self._avg_price = cost / self._quantity
        else:
            self._quantity -= trade.last_quantity
            if self._quantity == 0:
                self._avg_price = 0.0

    def apply_split(self, ratio):
        self._quantity = int(round(self._quantity * ratio))
        self._avg_price = self._avg_price / ratio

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
    """Cash and stock positions.  Splits and dividends are applied before
    trading on the ex-date; a dividend is paid into cash on its payable date."""

    def __init__(self, total_cash, positions=None):
        self._splits = {}      # order_book_id -> {ex-date YYYYMMDD: ratio}
        self._dividends = {}   # order_book_id -> {book closure YYYYMMDD: (per share, payable YYYYMMDD)}
        self._receivable = []  # (payable YYYYMMDD, amount)
        super().__init__(total_cash, positions if positions is not None else Positions(StockPosition))

    def register_event(self):
        env = _environment()
        env.event_bus.add_listener(EVENT.PRE_BEFORE_TRADING, self._on_before_trading)
        env.event_bus.add_listener(EVENT.BAR, self._on_bar)

    def fast_forward(self, orders, trades=None):
        pass

    @property
    def type(self):
        return STOCK

    @property
    def dividend_receivable(self):
        return sum(amount for _, amount in self._receivable)

    @property
    def total_value(self):
        return self._total_cash + self.market_value + self.dividend_receivable

    def order(self, order_book_id, quantity, style, target=False):
        order_book_id = _order_book_id(order_book_id)
        position = self.positions.get(order_book_id)
        held = position.quantity if position is not None else 0
        if target:
            quantity -= held
        if quantity < 0 and -quantity >= held:
            quantity = -held  # selling everything may leave an odd lot
        else:
            lot = int(_environment().get_instrument(order_book_id).round_lot or 1)
            quantity = int(quantity / lot) * lot
        if quantity == 0:
            return None
        side, effect = (SIDE.BUY, POSITION_EFFECT.OPEN) if quantity > 0 else (SIDE.SELL, POSITION_EFFECT.CLOSE)
        return _submit(Order.__from_create__(order_book_id, abs(quantity), side, style, effect))

    def can_fill(self, order, price):
        """None when the account can take the fill, else the reason it cannot."""
        if order.side == SIDE.BUY:
            if price * order.quantity > self._total_cash + 1e-6:
                return "not enough cash to buy {} {} at {:.4f}: {:.2f} available".format(
                    order.quantity, order.order_book_id, price, self._total_cash)
            return None
        position = self.positions.get(order.order_book_id)
        held = position.quantity if position is not None else 0
        if order.quantity > held:
            return "cannot sell {} {}: {} held".format(order.quantity, order.order_book_id, held)
        return None

    def apply_trade(self, trade):
        amount = trade.last_price * trade.last_quantity
        self._total_cash += -amount if trade.side == SIDE.BUY else amount
        position = self.positions.get_or_create(trade.order_book_id)
        position.apply_trade(trade)
        position.update_last_price()
        if position.quantity == 0:
            del self.positions[trade.order_book_id]

    def _actions(self, gateway, order_book_id):
        splits = self._splits.get(order_book_id)
        if splits is None:
            rows = gateway.get_split(order_book_id)
            splits = {} if rows is None else {int(r[0]) // 1000000: float(r[1]) for r in rows}
            self._splits[order_book_id] = splits
            rows = gateway.get_dividend(order_book_id)
            self._dividends[order_book_id] = {} if rows is None else {
                int(r["book_closure_date"]): (float(r["dividend_cash_before_tax"]) / float(r["round_lot"] or 1),
                                              int(r["payable_date"]))
                for r in rows}
        return splits, self._dividends[order_book_id]

    def _on_before_trading(self, event):
        env = _environment()
        today = env.trading_dt
        day = convert_date_to_date_int(today)
        if self._receivable:
            due = [amount for payable, amount in self._receivable if payable <= day]
            if due:
                self._total_cash += sum(due)
                self._receivable = [(p, a) for p, a in self._receivable if p > day]
        if not self.positions:
            return
        prev = env.data_gateway.get_previous_trading_date(today)
        prev_day = convert_date_to_date_int(prev)
        for order_book_id, position in list(self.positions.items()):
            splits, dividends = self._actions(env.data_gateway, order_book_id)
            changed = False
            dividend = dividends.get(prev_day)
            if dividend is not None:
                per_share, payable = dividend
                self._receivable.append((payable, per_share * position.quantity))
                changed = True
            ratio = splits.get(day)
            if ratio is not None:
                position.apply_split(ratio)
                changed = True
            if changed:
                position.update_last_price()  # the previous close, adjusted to the ex-date

    def _on_bar(self, event):
        for position in self.positions.values():
            position.update_last_price()

    def get_state(self):
        return {"cash": self._total_cash, "receivable": list(self._receivable),
                "positions": {k: p.get_state() for k, p in self.positions.items()}}

    def set_state(self, state):
        self._total_cash = state["cash"]
        self._receivable = [tuple(r) for r in state.get("receivable", [])]
        self.positions.clear()
        for order_book_id, position_state in state["positions"].items():
            self.positions.get_or_create(order_book_id).set_state(position_state)


# --- futures --------------------------------------------------------------


class FuturePosition(PositionCore):
    """Long and short contracts of one future, each side valued against the
    price it was last settled at (or opened at, since the last settlement)."""

    def __init__(self, order_book_id):
        super().__init__(order_book_id)
        instrument = self._instrument
        self._multiplier = float(getattr(instrument, "contract_multiplier", 1.0) or 1.0)
        self._margin_rate = float(getattr(instrument, "margin_rate", 1.0) or 1.0)
        self._buy_quantity = self._sell_quantity = 0
        self._buy_cost = self._sell_cost = 0.0  # quantity x reference price, per side

    @property
    def buy_quantity(self):
        return self._buy_quantity

    @property
    def sell_quantity(self):
        return self._sell_quantity

    @property
    def quantity(self):
        return self._buy_quantity - self._sell_quantity

    @property
    def contract_multiplier(self):
        return self._multiplier

    @property
    def market_value(self):
        net = self._buy_quantity - self._sell_quantity
        return net * self.last_price * self._multiplier if net else 0.0

    @property
    def holding_pnl(self):
        """Gain of both sides since their reference prices."""
        if not (self._buy_quantity or self._sell_quantity):
            return 0.0
        price = self.last_price
        return ((self._buy_quantity * price - self._buy_cost)
                - (self._sell_quantity * price - self._sell_cost)) * self._multiplier

    def margin(self, margin_multiplier=1):
        if not (self._buy_quantity or self._sell_quantity):
            return 0.0
        return ((self._buy_quantity + self._sell_quantity) * self.last_price * self._multiplier
                * self._margin_rate * margin_multiplier)

    @property
    def transaction_cost(self):
        return 0

    @property
    def type(self):
        return FUTURE

    def apply_trade(self, trade):
        """Applies a fill; returns the money realised by a closing trade."""
        qty, price = trade.last_quantity, trade.last_price
        if trade.position_effect == POSITION_EFFECT.OPEN:
            if trade.side == SIDE.BUY:
                self._buy_quantity += qty
                self._buy_cost += qty * price
            else:
                self._sell_quantity += qty
                self._sell_cost += qty * price
            return 0.0
        if trade.side == SIDE.SELL:  # closes long contracts
            ref = self._buy_cost / self._buy_quantity
            self._buy_quantity -= qty
            self._buy_cost = self._buy_quantity * ref
            return qty * (price - ref) * self._multiplier
        ref = self._sell_cost / self._sell_quantity
        self._sell_quantity -= qty
        self._sell_cost = self._sell_quantity * ref
        return qty * (ref - price) * self._multiplier

    def settle(self, price):
        """Marks both sides to `price`; returns the money the settlement moves."""
        moved = ((self._buy_quantity * price - self._buy_cost)
                 - (self._sell_quantity * price - self._sell_cost)) * self._multiplier
        self._buy_cost = self._buy_quantity * price
        self._sell_cost = self._sell_quantity * price
        return moved

    def apply_settlement(self):
        pass

    def get_state(self):
        return {"order_book_id": self.order_book_id, "buy_quantity": self._buy_quantity,
                "sell_quantity": self._sell_quantity, "buy_cost": self._buy_cost, "sell_cost": self._sell_cost}

    def set_state(self, state):
        self._buy_quantity, self._sell_quantity = state["buy_quantity"], state["sell_quantity"]
        self._buy_cost, self._sell_cost = state["buy_cost"], state["sell_cost"]

    def output_json(self):
        return self.get_state()


class FutureAccount(AccountCore):
    """Futures settled every day: gains and losses move cash at the day's
    settlement price; contracts still held on their de-listing day are closed
    at it.  The margin of open contracts is not available as cash."""

    def __init__(self, total_cash, positions=None):
        super().__init__(total_cash, positions if positions is not None else Positions(FuturePosition))

    def register_event(self):
        env = _environment()
        env.event_bus.add_listener(EVENT.BAR, self._on_bar)
        env.event_bus.add_listener(EVENT.SETTLEMENT, self._on_settlement)

    def fast_forward(self, orders, trades=None):
        pass

    @property
    def type(self):
        return FUTURE

    def _margin_multiplier(self):
        return _environment().config.base.margin_multiplier or 1

    @property
    def margin(self):
        multiplier = self._margin_multiplier()
        return sum(p.margin(multiplier) for p in self.positions.values())

    @property
    def holding_pnl(self):
        return sum(p.holding_pnl for p in self.positions.values())

    @property
    def total_value(self):
        return self._total_cash + self.holding_pnl

    @property
    def cash(self):
        return self.total_value - self.margin

    def order(self, order_book_id, quantity, style, target=False):
        order_book_id = _order_book_id(order_book_id)
        position = self.positions.get(order_book_id)
        buy, sell = (position.buy_quantity, position.sell_quantity) if position is not None else (0, 0)
        quantity = int(quantity)
        legs = []  # (side, effect, quantity)
        if target:
            if quantity >= 0:
                legs.append((SIDE.BUY, POSITION_EFFECT.CLOSE, sell))
                change = quantity - buy
                legs.append((SIDE.BUY, POSITION_EFFECT.OPEN, change) if change > 0
                            else (SIDE.SELL, POSITION_EFFECT.CLOSE, -change))
            else:
                legs.append((SIDE.SELL, POSITION_EFFECT.CLOSE, buy))
                change = -quantity - sell
                legs.append((SIDE.SELL, POSITION_EFFECT.OPEN, change) if change > 0
                            else (SIDE.BUY, POSITION_EFFECT.CLOSE, -change))
        elif quantity > 0:
            legs.append((SIDE.BUY, POSITION_EFFECT.CLOSE, min(quantity, sell)))
            legs.append((SIDE.BUY, POSITION_EFFECT.OPEN, quantity - min(quantity, sell)))
        elif quantity < 0:
            legs.append((SIDE.SELL, POSITION_EFFECT.CLOSE, min(-quantity, buy)))
            legs.append((SIDE.SELL, POSITION_EFFECT.OPEN, -quantity - min(-quantity, buy)))
        return [_submit(Order.__from_create__(order_book_id, qty, side, style, effect))
                for side, effect, qty in legs if qty > 0]

    def can_fill(self, order, price):
        if order.position_effect == POSITION_EFFECT.OPEN:
            position = self.positions[order.order_book_id]
            need = (order.quantity * price * position.contract_multiplier * position._margin_rate
                    * self._margin_multiplier())
            if need > self.cash + 1e-6:
                return "not enough cash for the margin of {} {}: {:.2f} needed, {:.2f} available".format(
                    order.quantity, order.order_book_id, need, self.cash)
            return None
        position = self.positions.get(order.order_book_id)
        held = 0 if position is None else (position.buy_quantity if order.side == SIDE.SELL
                                           else position.sell_quantity)
        if order.quantity > held:
            return "cannot close {} {}: {} held on that side".format(order.quantity, order.order_book_id, held)
        return None

    def apply_trade(self, trade):
        position = self.positions.get_or_create(trade.order_book_id)
        self._total_cash += position.apply_trade(trade)
        position.update_last_price()
        if position.buy_quantity == 0 and position.sell_quantity == 0:
            del self.positions[trade.order_book_id]

    def _on_bar(self, event):
        for position in self.positions.values():
            position.update_last_price()

    def _on_settlement(self, event):
        env = _environment()
        for order_book_id, position in list(self.positions.items()):
            price = env.data_gateway.get_settle_price(order_book_id, env.trading_dt.date())
            if price != price:
                price = position.last_price
            self._total_cash += position.settle(price)
            if position.is_de_listed():
                del self.positions[order_book_id]

    def get_state(self):
        return {"cash": self._total_cash, "positions": {k: p.get_state() for k, p in self.positions.items()}}

    def set_state(self, state):
        self._total_cash = state["cash"]
        self.positions.clear()
        for order_book_id, position_state in state["positions"].items():
            self.positions.get_or_create(order_book_id).set_state(position_state)


ACCOUNT_CLASSES = {STOCK: StockAccount, FUTURE: FutureAccount}
POSITION_CLASSES = {STOCK: StockPosition, FUTURE: FuturePosition}
