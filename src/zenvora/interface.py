"""Stands in for the outside abstract bases of zenvora.interface: data source,
position, account, persist provider and script loader."""
import abc


class AbstractDataSource(object):
    """The questions a data proxy asks of its data source.

    Every member raises NotImplementedError; a data source overrides the ones
    its data can answer.
    """

    def get_dividend(self, order_book_id, public_fund=False):
        raise NotImplementedError

    def get_trading_minutes_for(self, order_book_id, trading_dt):
        raise NotImplementedError

    def get_trading_calendar(self):
        raise NotImplementedError

    def get_all_instruments(self):
        raise NotImplementedError

    def is_suspended(self, order_book_id, dates):
        raise NotImplementedError

    def is_st_stock(self, order_book_id, dates):
        raise NotImplementedError

    def get_bar(self, instrument, dt, frequency):
        raise NotImplementedError

    def get_settle_price(self, instrument, date):
        raise NotImplementedError

    def history_bars(self, instrument, bar_count, frequency, fields, dt, skip_suspended=True,
                     include_now=False, adjust_type="pre", adjust_orig=None):
        raise NotImplementedError

    def get_yield_curve(self, start_date, end_date, tenor=None):
        raise NotImplementedError

    def get_risk_free_rate(self, start_date, end_date):
        raise NotImplementedError

    def current_snapshot(self, instrument, frequency, dt):
        raise NotImplementedError

    def get_split(self, order_book_id):
        raise NotImplementedError

    def available_data_range(self, frequency):
        raise NotImplementedError

    def get_margin_info(self, instrument):
        raise NotImplementedError

    def get_commission_info(self, instrument):
        raise NotImplementedError

    def get_ticks(self, order_book_id, date):
        raise NotImplementedError

    def get_merge_ticks(self, order_book_id_list, trading_date, last_dt=None):
        raise NotImplementedError

    def mutual_fund_fee(self, instrument, buy):
        raise NotImplementedError

    def non_subscribable(self, order_book_id, dates):
        raise NotImplementedError

    def non_redeemable(self, order_book_id, dates):
        raise NotImplementedError


class AbstractPosition(metaclass=abc.ABCMeta):
    """What every position class provides: its saved state, its figures and
    the handling of trades and settlement."""

    @abc.abstractmethod
    def get_state(self):
        raise NotImplementedError

    @abc.abstractmethod
    def set_state(self, state):
        raise NotImplementedError

    @property
    @abc.abstractmethod
    def market_value(self):
        raise NotImplementedError

    @property
    @abc.abstractmethod
    def transaction_cost(self):
        raise NotImplementedError

    @property
    @abc.abstractmethod
    def type(self):
        raise NotImplementedError

    @abc.abstractmethod
    def apply_settlement(self):
        raise NotImplementedError

    @abc.abstractmethod
    def apply_trade(self, trade):
        raise NotImplementedError

    @abc.abstractmethod
    def output_json(self):
        raise NotImplementedError


class AbstractAccount(metaclass=abc.ABCMeta):
    """What every account class provides: its event listeners, catching up
    with orders and trades, its type, its total value and its saved state."""

    @abc.abstractmethod
    def register_event(self):
        raise NotImplementedError

    @abc.abstractmethod
    def fast_forward(self, orders, trades=None):
        raise NotImplementedError

    @property
    @abc.abstractmethod
    def type(self):
        raise NotImplementedError

    @property
    @abc.abstractmethod
    def total_value(self):
        raise NotImplementedError

    @abc.abstractmethod
    def get_state(self):
        raise NotImplementedError

    @abc.abstractmethod
    def set_state(self, state):
        raise NotImplementedError


class AbstractPersistProvider(metaclass=abc.ABCMeta):
    """Keeps persisted states: one bytes value per key."""

    @abc.abstractmethod
    def store(self, key, value):
        raise NotImplementedError

    @abc.abstractmethod
    def load(self, key, large_file=False):
        raise NotImplementedError


class AbstractScriptLoader(metaclass=abc.ABCMeta):
    """Brings a strategy into the namespace dictionary handed to load()."""

    @abc.abstractmethod
    def load(self, *args, **kwargs):
        raise NotImplementedError
