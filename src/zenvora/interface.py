"""Stands in for the outside abstract bases of zenvora.interface (data source only)."""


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
