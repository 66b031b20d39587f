"""Stands in for the outside account and position plug-ins: stock and futures accounts."""
import bisect

from zenvora.const import DEFAULT_ACCOUNT_TYPE, POSITION_EFFECT, SIDE
from zenvora.events import EVENT
from zenvora.model.account_core import AccountCore
from zenvora.model.order import Order
from zenvora.model.position_core import PositionCore, Positions
from zenvora.utils.logger import user_system_log
from zenvora.utils.time_convert import convert_date_to_date_int

STOCK = DEFAULT_ACCOUNT_TYPE.STOCK.name
FUTURE = DEFAULT_ACCOUNT_TYPE.FUTURE.name

# Instrument types whose shares bought on a day can be sold from the next trading day:
# stocks, and exchange-traded funds as equity funds trade (the instrument records do
# not tell the bond, gold, cross-border and money-market funds that trade T+0 apart).
T_PLUS_ONE_TYPES = frozenset(["CS", "ETF", "LOF"])

_REQUIRED = object()


_Environment = None  # zenvora.environment.Environment, imported on first use


def _environment():
    global _Environment
    if _Environment is None:
        from zenvora.environment import Environment
        _Environment = Environment
    return _Environment.get_instance()


def _instrument(id_or_instrument, env=None):
    """The bundle's instrument of an id, a symbol or an Instrument; ValueError when the bundle has none.
    env: the current environment, when the caller has it already."""
    key = getattr(id_or_instrument, "order_book_id", id_or_instrument)
    instrument = (_environment() if env is None else env).get_instrument(key)
    if instrument is None:
        raise ValueError("no instrument {!r} in the bundle".format(key))
    return instrument


def _order_book_id(id_or_instrument):
    """The order_book_id of an id, a symbol or an Instrument; ValueError when the bundle has none."""
    return _instrument(id_or_instrument).order_book_id


def _submit(order):
    env = _environment()
    env.broker.submit(order)
    return order


def _today():
    return convert_date_to_date_int(_environment().trading_dt)


def _update_last_price(position, order_book_id):
    """position.update_last_price(): the price board's price of the day, when it has one."""
    price = float(_environment().price_board.get_last_price(order_book_id))
    if price == price:
        position._last_price = price


def contract_multiplier(instrument):
    return float(getattr(instrument, "contract_multiplier", 1.0) or 1.0)


# --- what both kinds share --------------------------------------------------


class _Position(PositionCore):
    """A position whose state is the named fields of STATE: (key, attribute,
    default), a default of _REQUIRED for keys every saved state holds."""

    STATE = ()

    def __init__(self, order_book_id):
        super().__init__(order_book_id)
        self._transaction_cost = 0.0

    @property
    def transaction_cost(self):
        """Commission and tax paid by the fills of this position."""
        return self._transaction_cost

    def apply_settlement(self):
        pass

    def get_state(self):
        state = {"order_book_id": self.order_book_id}
        state.update((key, getattr(self, attribute)) for key, attribute, _ in self.STATE)
        return state

    def set_state(self, state):
        for key, attribute, default in self.STATE:
            setattr(self, attribute, state[key] if default is _REQUIRED else state.get(key, default))

    def output_json(self):
        return self.get_state()


class _Account(AccountCore):
    """An account whose positions follow the bar's prices and whose state is
    its cash, its costs and its positions' states.  LISTENERS names the
    account's own event listeners: (event, method name)."""

    LISTENERS = ()

    def register_event(self):
        bus = _environment().event_bus
        for event, name in self.LISTENERS:
            bus.add_listener(event, getattr(self, name))

    def fast_forward(self, orders, trades=None):
        pass

    def _on_bar(self, event):
        # position.update_last_price() for each position, the board asked once per position
        positions = self.positions
        if not positions:
            return
        get_last_price = _environment().price_board.get_last_price
        for order_book_id, position in positions.items():
            price = float(get_last_price(order_book_id))
            if price == price:
                position._last_price = price

    def _pay_costs(self, trade, position):
        cost = trade.commission + trade.tax
        self._total_cash -= cost
        self._transaction_cost += cost
        position._transaction_cost += cost

    def get_state(self):
        return {"cash": self._total_cash, "transaction_cost": self._transaction_cost,
                "positions": {k: p.get_state() for k, p in self.positions.items()}}

    def set_state(self, state):
        cash, positions = state["cash"], state["positions"]  # a state without them changes nothing
        self._total_cash = cash
        self._transaction_cost = state.get("transaction_cost", 0)
        self.positions.clear()
        for order_book_id, position_state in positions.items():
            self.positions.get_or_create(order_book_id).set_state(position_state)


# --- stocks ---------------------------------------------------------------


class StockPosition(_Position):
    """Shares of a stock, an ETF or a fund.  Shares of a stock, an ETF or a
    LOF bought on a day are not sellable before the next trading day."""

    STATE = (("quantity", "_quantity", _REQUIRED), ("avg_price", "_avg_price", _REQUIRED),
             ("transaction_cost", "_transaction_cost", 0.0),
             ("bought_day", "_bought_day", 0), ("bought_today", "_bought_today", 0))

    def __init__(self, order_book_id):
        super().__init__(order_book_id)
        self._quantity = 0
        self._avg_price = 0.0
        self._bought_day = 0    # YYYYMMDD of the last buy
        self._bought_today = 0  # shares bought on that day
        instrument = self._instrument
        self._t_plus_one = instrument is not None and instrument.type in T_PLUS_ONE_TYPES

    @property
    def quantity(self):
        return self._quantity

    @property
    def sellable(self):
        """Shares that may be sold today."""
        if self._t_plus_one and self._bought_today and self._bought_day == _today():
            return self._quantity - self._bought_today
        return self._quantity

    @property
    def avg_price(self):
        return self._avg_price

    @property
    def market_value(self):
        return self._quantity * self.last_price if self._quantity else 0.0

    @property
    def type(self):
        return STOCK

    def apply_trade(self, trade):
        quantity = trade.last_quantity
        if trade.side == SIDE.BUY:
            cost = self._avg_price * self._quantity + trade.last_price * quantity
            self._quantity += quantity
            self._avg_price = cost / self._quantity
            day = convert_date_to_date_int(trade.trading_datetime)
            if self._bought_day != day:
                self._bought_day, self._bought_today = day, 0
            self._bought_today += quantity
        else:
            self._quantity -= quantity
            if self._quantity == 0:
                self._avg_price = 0.0

    def apply_split(self, ratio):
        self._quantity = int(round(self._quantity * ratio))
        self._avg_price = self._avg_price / ratio


class StockAccount(_Account):
    """Cash and positions in stocks, ETFs and funds.  Splits and dividends are
    applied before trading on the ex-date: a dividend belongs to the shares
    held at the close of the last trading day on or before its book closure,
    and is paid into cash on its payable date."""

    LISTENERS = ((EVENT.PRE_BEFORE_TRADING, "_on_before_trading"), (EVENT.BAR, "_on_bar"))

    def __init__(self, total_cash, positions=None):
        self._splits = {}      # order_book_id -> {ex-date YYYYMMDD: ratio}
        self._dividends = {}   # order_book_id -> (book closures YYYYMMDD ascending, [(per share, payable)])
        self._receivable = []  # (payable YYYYMMDD, amount)
        # The actions of the instruments above, by day: ex-dates -> order_book_ids, and
        # book closures ascending with the order_book_ids of each.
        self._split_days = {}
        self._closure_days = []
        self._closure_ids = {}
        super().__init__(total_cash, positions if positions is not None else Positions(StockPosition))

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
        env = _environment()
        instrument = _instrument(order_book_id, env)
        order_book_id = instrument.order_book_id
        position = self.positions.get(order_book_id)
        held = position.quantity if position is not None else 0
        if target:
            quantity -= held
        if quantity < 0 and -quantity >= held:
            quantity = -held  # selling everything may leave an odd lot
        else:
            lot = int(instrument.round_lot or 1)
            quantity = int(quantity / lot) * lot
        if quantity == 0:
            return None
        side, effect = (SIDE.BUY, POSITION_EFFECT.OPEN) if quantity > 0 else (SIDE.SELL, POSITION_EFFECT.CLOSE)
        order = Order.__from_create__(order_book_id, abs(quantity), side, style, effect)
        env.broker.submit(order)
        return order

    def can_fill(self, order, price, cost=0.0):
        """None when the account can take the fill at price with its costs, else the reason it cannot."""
        value = price * order.quantity
        if order.side == SIDE.BUY:
            if value + cost > self._total_cash + 1e-6:
                return "not enough cash to buy {} {} at {:.4f}: {:.2f} with costs, {:.2f} available".format(
                    order.quantity, order.order_book_id, price, value + cost, self._total_cash)
            return None
        position = self.positions.get(order.order_book_id)
        held = position.quantity if position is not None else 0
        if order.quantity > held:
            return "cannot sell {} {}: {} held".format(order.quantity, order.order_book_id, held)
        sellable = position.sellable
        if order.quantity > sellable:
            return ("cannot sell {} {}: {} of the {} held are sellable today (shares bought today can be "
                    "sold from the next trading day)").format(order.quantity, order.order_book_id, sellable, held)
        if cost > self._total_cash + value + 1e-6:
            return "not enough cash for the costs of selling {} {}: {:.2f} needed, {:.2f} available".format(
                order.quantity, order.order_book_id, cost, self._total_cash + value)
        return None

    def apply_trade(self, trade):
        order_book_id = trade.order_book_id
        amount = trade.last_price * trade.last_quantity
        if trade.side == SIDE.BUY:
            self._total_cash -= amount
        else:
            self._total_cash += amount
        position = self.positions.get_or_create(order_book_id)
        self._pay_costs(trade, position)
        position.apply_trade(trade)
        _update_last_price(position, order_book_id)
        if position.quantity == 0:
            del self.positions[order_book_id]

    def _actions(self, gateway, order_book_id):
        splits = self._splits.get(order_book_id)
        if splits is None:
            rows = gateway.get_split(order_book_id)
            splits = {} if rows is None else {int(r[0]) // 1000000: float(r[1]) for r in rows}
            self._splits[order_book_id] = splits
            rows = gateway.get_dividend(order_book_id)
            rows = [] if rows is None else sorted(
                (int(r["book_closure_date"]), float(r["dividend_cash_before_tax"]) / float(r["round_lot"] or 1),
                 int(r["payable_date"])) for r in rows)
            self._dividends[order_book_id] = ([r[0] for r in rows], [r[1:] for r in rows])
            for day in splits:
                self._split_days.setdefault(day, set()).add(order_book_id)
            for closure, _, _ in rows:
                ids = self._closure_ids.get(closure)
                if ids is None:
                    ids = self._closure_ids[closure] = set()
                    bisect.insort(self._closure_days, closure)
                ids.add(order_book_id)
        return splits, self._dividends[order_book_id]

    def _acting(self, prev_day, day):
        """The order_book_ids with a book closure from prev_day up to (not including) day or a split on day."""
        ids = set(self._split_days.get(day, ()))
        closures = self._closure_days
        for i in range(bisect.bisect_left(closures, prev_day), bisect.bisect_left(closures, day)):
            ids.update(self._closure_ids[closures[i]])
        return ids

    def _on_before_trading(self, event):
        env = _environment()
        today = env.trading_dt
        day = convert_date_to_date_int(today)
        if self.positions:
            gateway = env.data_gateway
            prev_day = convert_date_to_date_int(gateway.get_previous_trading_date(today))
            for order_book_id in self.positions:
                if order_book_id not in self._splits:
                    self._actions(gateway, order_book_id)
            acting = self._acting(prev_day, day)
            for order_book_id, position in list(self.positions.items()) if acting else ():
                if order_book_id not in acting:
                    continue
                splits, (closures, dividends) = self._actions(gateway, order_book_id)
                changed = False
                if closures:  # book closures since the last close, a day without trading included
                    for i in range(bisect.bisect_left(closures, prev_day), bisect.bisect_left(closures, day)):
                        per_share, payable = dividends[i]
                        self._receivable.append((payable, per_share * position.quantity))
                        changed = True
                ratio = splits.get(day)
                if ratio is not None:
                    position.apply_split(ratio)
                    changed = True
                if changed:
                    position.update_last_price()  # the previous close, adjusted to the ex-date
        if self._receivable:  # after booking: a dividend payable on its ex-date is paid that day
            due = [amount for payable, amount in self._receivable if payable <= day]
            if due:
                self._total_cash += sum(due)
                self._receivable = [(p, a) for p, a in self._receivable if p > day]

    def get_state(self):
        state = super().get_state()
        state["receivable"] = list(self._receivable)
        return state

    def set_state(self, state):
        super().set_state(state)
        self._receivable = [tuple(r) for r in state.get("receivable", [])]


# --- futures --------------------------------------------------------------


class FuturePosition(_Position):
    """Long and short contracts of one future, each side valued against the
    price it was last settled at (or opened at, since the last settlement).
    After the day's settlement its last price is the settlement price."""

    STATE = (("buy_quantity", "_buy_quantity", _REQUIRED), ("sell_quantity", "_sell_quantity", _REQUIRED),
             ("buy_cost", "_buy_cost", _REQUIRED), ("sell_cost", "_sell_cost", _REQUIRED),
             ("transaction_cost", "_transaction_cost", 0.0),
             ("buy_today", "_buy_today", 0), ("sell_today", "_sell_today", 0))

    def __init__(self, order_book_id):
        super().__init__(order_book_id)
        self._multiplier = contract_multiplier(self._instrument)
        self._long_margin, self._short_margin = self._margin_ratios(order_book_id)
        self._buy_quantity = self._sell_quantity = 0
        self._buy_cost = self._sell_cost = 0.0  # quantity x reference price, per side
        self._buy_today = self._sell_today = 0  # contracts opened since the last settlement, per side

    def _margin_ratios(self, order_book_id):
        try:
            info = self._env.data_gateway.get_margin_info(order_book_id)
        except AttributeError:  # no margin rate in the instrument's record
            return 1.0, 1.0
        return (float(info["long_margin_ratio"] or 1.0), float(info["short_margin_ratio"] or 1.0))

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

    def margin_ratio(self, side):
        """The margin ratio of contracts opened by an order of side."""
        return self._long_margin if side == SIDE.BUY else self._short_margin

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
        return ((self._buy_quantity * self._long_margin + self._sell_quantity * self._short_margin)
                * self.last_price * self._multiplier * margin_multiplier)

    @property
    def type(self):
        return FUTURE

    def held(self):
        """The contracts held as text: "2 long", "1 short" or "2 long and 1 short"."""
        sides = ((self._buy_quantity, "long"), (self._sell_quantity, "short"))
        return " and ".join("{} {}".format(quantity, side) for quantity, side in sides if quantity)

    def close_today_quantity(self, side, quantity):
        """How many of `quantity` contracts closed by an order of side were
        opened today: contracts held from before today are closed first."""
        held, today = ((self._buy_quantity, self._buy_today) if side == SIDE.SELL
                       else (self._sell_quantity, self._sell_today))
        return min(today, max(0, quantity - (held - today)))

    def apply_trade(self, trade):
        """Applies a fill; returns the money realised by a closing trade."""
        qty, price = trade.last_quantity, trade.last_price
        if trade.position_effect == POSITION_EFFECT.OPEN:
            if trade.side == SIDE.BUY:
                self._buy_quantity += qty
                self._buy_cost += qty * price
                self._buy_today += qty
            else:
                self._sell_quantity += qty
                self._sell_cost += qty * price
                self._sell_today += qty
            return 0.0
        if trade.side == SIDE.SELL:  # closes long contracts
            ref = self._buy_cost / self._buy_quantity
            self._buy_quantity -= qty
            self._buy_cost = self._buy_quantity * ref
            self._buy_today -= trade.close_today_amount
            return qty * (price - ref) * self._multiplier
        ref = self._sell_cost / self._sell_quantity
        self._sell_quantity -= qty
        self._sell_cost = self._sell_quantity * ref
        self._sell_today -= trade.close_today_amount
        return qty * (ref - price) * self._multiplier

    def settle(self, price):
        """Marks both sides to `price`, which becomes the last price; returns
        the money the settlement moves."""
        moved = ((self._buy_quantity * price - self._buy_cost)
                 - (self._sell_quantity * price - self._sell_cost)) * self._multiplier
        self._buy_cost = self._buy_quantity * price
        self._sell_cost = self._sell_quantity * price
        self._buy_today = self._sell_today = 0
        self._last_price = price
        return moved


class FutureAccount(_Account):
    """Futures settled every day: gains and losses move cash at the day's
    settlement price, which values the contracts and their margin until the
    next bar; contracts still held on their de-listing day are closed at it.
    The margin of open contracts is not available as cash.  When the equity
    after the settlement no longer covers the margin (a margin call), every
    position is closed at the settlement price."""

    LISTENERS = ((EVENT.BAR, "_on_bar"), (EVENT.SETTLEMENT, "_on_settlement"))

    def __init__(self, total_cash, positions=None):
        super().__init__(total_cash, positions if positions is not None else Positions(FuturePosition))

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

    def close_today_quantity(self, order):
        """How many of the contracts a closing order closes were opened today."""
        position = self.positions.get(order.order_book_id)
        return 0 if position is None else position.close_today_quantity(order.side, order.quantity)

    def can_fill(self, order, price, cost=0.0):
        if order.position_effect == POSITION_EFFECT.OPEN:
            position = self.positions[order.order_book_id]
            need = (order.quantity * price * position.contract_multiplier * position.margin_ratio(order.side)
                    * self._margin_multiplier() + cost)
            if need > self.cash + 1e-6:
                return ("not enough cash for the margin and commission of {} {}: {:.2f} needed, "
                        "{:.2f} available").format(order.quantity, order.order_book_id, need, self.cash)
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
        self._pay_costs(trade, position)
        _update_last_price(position, trade.order_book_id)
        if position.buy_quantity == 0 and position.sell_quantity == 0:
            del self.positions[trade.order_book_id]

    def _on_settlement(self, event):
        env = _environment()
        day = env.trading_dt.date()
        for order_book_id, position in list(self.positions.items()):
            price = float(env.data_gateway.get_settle_price(order_book_id, day))
            if price != price:  # no settlement stored for the day
                price = position.last_price
            self._total_cash += position.settle(price)
            if position.is_de_listed():
                del self.positions[order_book_id]
        if self.positions:
            margin = self.margin
            equity = self.total_value
            if equity + 1e-6 < margin:
                closed = ", ".join("{} {}".format(p.held(), i) for i, p in self.positions.items())
                self.positions.clear()
                user_system_log.warn("margin call on {}: the futures account's equity {:.2f} is below the margin "
                                     "of {:.2f} its positions require; closed {} at the settlement price",
                                     day, equity, margin, closed)


ACCOUNT_CLASSES = {STOCK: StockAccount, FUTURE: FutureAccount}
POSITION_CLASSES = {STOCK: StockPosition, FUTURE: FuturePosition}
