"""The tests' back-test driver: the package's start-up code and run loop over
a strategy source string and the bundle's trading dates."""
from zenvora.backtest.loop import Backtest as _Backtest
from zenvora.backtest.loop import make_config
from zenvora.core.script_loader import SourceCodeScriptLoader


class Backtest(_Backtest):
    """`settings` are further keywords of make_config (commission_rate, min_commission, ...)."""

    def __init__(self, bundle_path, source, trading_dates, cash=100000.0, accounts=None, benchmark=None,
                 **settings):
        config = make_config(trading_dates[0], trading_dates[-1], accounts or {"STOCK": cash}, benchmark,
                             **settings)
        super().__init__(bundle_path, config, SourceCodeScriptLoader(source))
