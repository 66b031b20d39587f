"""Stands in for the outside start-up code and daily run loop of a back-test."""
import datetime
import gc
import math
import types
import weakref

from zenvora.const import EXECUTION_PHASE, ORDER_STATUS, RUN_TYPE
from zenvora.core.universe_keeper import UniverseKeeper
from zenvora.core.user_context import UserContext
from zenvora.data.data_gateway import DataGateway
from zenvora.data.local_data_source import LocalDataSource
from zenvora.environment import Environment
from zenvora.events import EVENT, Event
from zenvora.model.bar import BarMap
from zenvora.model.portfolio import Portfolio
from zenvora.phase_context import PhaseContext
from zenvora.utils.compat import clear_all_cached_functions
from zenvora.utils.time_convert import convert_date_to_date_int

from zenvora.backtest.accounts import ACCOUNT_CLASSES, POSITION_CLASSES, STOCK
from zenvora.backtest.broker import COMMISSION_RATE, MIN_COMMISSION, Broker
from zenvora.backtest.price_board import PriceBoard

BEFORE_TRADING_TIME = datetime.time(9, 0)
BAR_TIME = datetime.time(15, 0)
INIT_TIME = datetime.time(8, 0)

# The day's events before trading, and from the bar to the settlement.
MORNING_EVENTS = (EVENT.PRE_BEFORE_TRADING, EVENT.BEFORE_TRADING, EVENT.POST_BEFORE_TRADING)
CLOSE_EVENTS = (EVENT.PRE_BAR, EVENT.BAR, EVENT.POST_BAR,
                EVENT.PRE_AFTER_TRADING, EVENT.AFTER_TRADING, EVENT.POST_AFTER_TRADING,
                EVENT.PRE_SETTLEMENT, EVENT.SETTLEMENT, EVENT.POST_SETTLEMENT)

# Strategy functions, the event that runs each and its phase.
STRATEGY_CALLS = [
    ("before_trading", EVENT.BEFORE_TRADING, EXECUTION_PHASE.BEFORE_TRADING),
    ("handle_bar", EVENT.BAR, EXECUTION_PHASE.ON_BAR),
    ("after_trading", EVENT.AFTER_TRADING, EXECUTION_PHASE.AFTER_TRADING),
]

# Cost settings of config.base: (name, label, bound above, the values allowed).
COST_SETTINGS = [
    ("commission_rate", "commission rate", 1.0, "a number from 0 up to (not including) 1"),
    ("min_commission", "minimum commission", math.inf, "a finite number of at least 0"),
]


class RunError(ValueError):
    """A run that cannot start with the configuration given: the message says why."""


def make_config(start_date, end_date, accounts=None, benchmark=None, strategy_file="strategy.py",
                margin_multiplier=1, commission_rate=COMMISSION_RATE, min_commission=MIN_COMMISSION):
    """The run configuration the environment reads: config.base.* and config.extra.*.
    The broker reads the stock commission rate and minimum per fill from
    config.base (0 turns either off)."""
    base = types.SimpleNamespace(
        frequency="1d", run_type=RUN_TYPE.BACKTEST, start_date=start_date, end_date=end_date,
        benchmark=benchmark, margin_multiplier=margin_multiplier,
        accounts=dict(accounts) if accounts else {STOCK: 100000.0},
        strategy_file=strategy_file, commission_rate=commission_rate, min_commission=min_commission)
    return types.SimpleNamespace(base=base, extra=types.SimpleNamespace(is_hold=False))


def _release(env, scope):
    """What a back-test leaves behind in the process: the memo entries keyed
    with its data source and gateway (the memos are shared, so all are
    emptied), the environment singleton while it is still this one, and the
    cycles that hold the run together.

    The environment and its components refer to one another: the bus's
    listeners are bound methods of the broker, the price board, the accounts
    and the portfolio, and the broker, the price board and every position
    keep the environment.  The strategy's functions and the namespace they
    were loaded into hold each other too.  Emptying the environment's fields
    and that namespace frees the run here, data source, orders and trades
    included, rather than whenever the collector next walks the oldest
    objects: a sweep of runs would otherwise hold several at once."""
    clear_all_cached_functions()
    try:
        current = Environment.get_instance()
    except RuntimeError:  # no environment
        current = None
    if current is env:
        Environment.del_instance()
    vars(env).clear()
    scope.clear()


def api_scope():
    """The names of the strategy API, as strategy code sees them."""
    from zenvora.api import core_api, extra_api
    scope = {}
    for module in (core_api, extra_api):
        scope.update({name: getattr(module, name) for name in module.__all__})
    return scope


class Backtest(object):
    """One daily back-test: start-up in the order the environment requires,
    then `run()` over the trading days of the configured range.

    `loader` is a script loader (file, source or functions); the strategy is
    loaded into the API scope at construction.

    Letting the back-test go takes its run apart (see `_release`): the
    environment's fields and the strategy's namespace are emptied, so what
    was taken from them without the back-test stops working then.
    """

    def __init__(self, bundle_path, config, loader, data_source=None):
        self._check_costs(config.base)
        self.config = config
        scope = api_scope()  # the namespace the strategy is loaded into
        self.env = env = Environment(config)
        # When the back-test is let go (after its run, or with the traceback
        # of a failed start-up), the memos and the singleton stop holding its
        # data and the run is taken apart; a kept back-test keeps all of it,
        # the singleton included, which its figures read.
        finalizer = weakref.finalize(self, _release, env, scope)
        finalizer.atexit = False
        env.set_data_source(data_source if data_source is not None else LocalDataSource(bundle_path))
        env.set_data_gateway(DataGateway(env.data_source))
        gateway = env.data_gateway
        self.trading_dates = [self._as_date(d) for d in
                              gateway.get_trading_dates(config.base.start_date, config.base.end_date)]
        if not self.trading_dates:
            raise RunError("no trading days between {} and {} in the bundle".format(
                config.base.start_date, config.base.end_date))
        self.benchmark_returns = self._benchmark_returns(config.base.benchmark)

        env.set_price_board(PriceBoard(env))
        self.broker = Broker(env)
        env.set_broker(self.broker)
        env.set_script_loader(loader)
        for name, cls in ACCOUNT_CLASSES.items():
            env.set_account_model(name, cls)
            env.set_position_model(name, POSITION_CLASSES[name])
        env.set_bar_dict(BarMap(gateway, config.base.frequency))
        env._universe = UniverseKeeper()
        self.accounts = {}
        for name, cash in config.base.accounts.items():
            if name not in ACCOUNT_CLASSES:
                raise RunError("unknown account type {!r}".format(name))
            self.accounts[name] = ACCOUNT_CLASSES[name](float(cash))
        first = self.trading_dates[0]
        units = float(sum(config.base.accounts.values()))
        env.portfolio = Portfolio(first, 1.0, units, self.accounts)
        env.calendar_dt = env.trading_dt = datetime.datetime.combine(first, INIT_TIME)
        self.context = UserContext()
        try:
            self.scope = loader.load(scope)
        except (OSError, UnicodeDecodeError) as exc:
            raise RunError("cannot read the strategy: {}".format(exc))
        self.daily_returns = []
        self.net_values = []
        self._started = False
        # No listener reads an event's fields: one event object per type serves every day.
        self._events = ([Event(t) for t in MORNING_EVENTS], [Event(t) for t in CLOSE_EVENTS])

    @staticmethod
    def _as_date(value):
        return value.date() if isinstance(value, datetime.datetime) else value

    @staticmethod
    def _check_costs(base):
        for name, label, high, wanted in COST_SETTINGS:
            value = getattr(base, name, 0.0)
            try:
                good = 0 <= float(value) < high
            except (TypeError, ValueError):
                good = False
            if not good:
                raise RunError("the {} must be {}, not {!r}".format(label, wanted, value))

    def _benchmark_returns(self, benchmark):
        """The benchmark's return on each trading day (0 without a benchmark):
        of a stock or ETF its total return (adjusted closes), of an open-end
        fund its unit net value with each distribution reinvested on its
        ex-date, as the adjusted close of a stock has it."""
        if benchmark is None:
            return [0.0] * len(self.trading_dates)
        gateway = self.env.data_gateway
        instrument = gateway.instruments(benchmark)
        if instrument is None:
            raise RunError("benchmark {} is not in the bundle".format(benchmark))
        first, last = self.trading_dates[0], self.trading_dates[-1]
        listed, de_listed = instrument.listed_date.date(), instrument.de_listed_date.date()
        if listed > first or de_listed < last:
            raise RunError("benchmark {} is listed from {} to {}, not over the whole run from {} to {}".format(
                benchmark, listed, de_listed, first, last))
        fund = instrument.type == "PublicFund"
        field = "unit_net_value" if fund else "close"
        bars = gateway.history_bars(benchmark, len(self.trading_dates) + 1, "1d", ["datetime", field],
                                    datetime.datetime.combine(last, BAR_TIME), skip_suspended=False,
                                    adjust_type="none" if fund else "post")
        values = {} if bars is None else {int(b["datetime"]) // 1000000: float(b[field]) for b in bars}
        dividends = gateway.get_dividend(benchmark) if fund else None
        paid = {}  # ex-date YYYYMMDD -> cash per unit
        for row in () if dividends is None else dividends:
            cash = float(row["dividend_cash_before_tax"]) / float(row["round_lot"] or 1)
            paid[int(row["ex_dividend_date"])] = paid.get(int(row["ex_dividend_date"]), 0.0) + cash
        first_stamp = convert_date_to_date_int(first)
        previous = [(d, v) for d, v in sorted(values.items()) if d < first_stamp]
        prev_day, prev = previous[-1] if previous else (0, None)
        returns = []
        for day in self.trading_dates:
            stamp = convert_date_to_date_int(day)
            value = values.get(stamp)
            if value is not None and prev:
                cash = sum(c for d, c in paid.items() if prev_day < d <= stamp) if paid else 0.0
                returns.append(value / (prev - cash) - 1)
            else:
                returns.append(0.0)
            if value is not None:
                prev_day, prev = stamp, value
        return returns

    @property
    def account(self):
        return self.accounts.get(STOCK)

    def _strategy_listener(self, func, phase, *args):
        context = self.context

        def listener(event):
            with PhaseContext(phase):
                func(context, *args)
        return listener

    def _set_clock(self, dt):
        env = self.env
        env.calendar_dt = env.trading_dt = dt
        env.bar_dict.update_dt(dt)

    def run(self, on_day=None):
        """Runs every trading day; on_day(day) is called after each one."""
        if self._started:
            raise RuntimeError("a back-test runs once")
        self._started = True
        env, bus = self.env, self.env.event_bus
        stack_depth = len(PhaseContext.stack.stack)
        try:
            for name, event_type, phase in STRATEGY_CALLS:
                func = self.scope.get(name)
                if func is not None:
                    args = (env.bar_dict,) if event_type == EVENT.BAR else ()
                    bus.add_listener(event_type, self._strategy_listener(func, phase, *args))
            bus.publish_event(Event(EVENT.POST_SYSTEM_INIT))
            init = self.scope.get("init")
            if init is not None:
                with PhaseContext(EXECUTION_PHASE.ON_INIT):
                    init(self.context)
            bus.publish_event(Event(EVENT.POST_USER_INIT))
            # What start-up built (instruments, calendar, modules) lives as long
            # as the run: the collector need not walk it again every day.  Not
            # when the caller has frozen objects of its own: unfreezing would
            # release those too.
            freeze = gc.get_freeze_count() == 0
            if freeze:
                gc.freeze()
            try:
                for day in self.trading_dates:
                    self._run_day(day)
                    if on_day is not None:
                        on_day(day)
            finally:
                if freeze:
                    gc.unfreeze()
        except BaseException:
            # A failed phase leaves its context on the shared stack: the run ends here.
            del PhaseContext.stack.stack[stack_depth:]
            raise
        finally:
            # The bar arrays and previous closes read for the run are not kept
            # for the next one.
            clear_all_cached_functions()
        return self

    def _run_day(self, day):
        env, publish = self.env, self.env.event_bus.publish_event
        morning, close = self._events
        self._set_clock(datetime.datetime.combine(day, BEFORE_TRADING_TIME))
        for event in morning:
            publish(event)
        self._set_clock(datetime.datetime.combine(day, BAR_TIME))
        for event in close:
            publish(event)
        # The portfolio's daily return, from one reading of its value.
        portfolio = env.portfolio
        unit_net_value = portfolio.unit_net_value
        static = portfolio.static_unit_net_value
        self.daily_returns.append(0 if static == 0 else unit_net_value / static - 1)
        self.net_values.append(unit_net_value)

    def filled_orders(self):
        return [o for o in self.broker.orders if o.status == ORDER_STATUS.FILLED]
