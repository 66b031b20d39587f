"""Stands in for the outside run-end code: the risk summary, plot series and net values of a run."""
import math

import numpy as np

SUMMARY_KEYS = ["return", "annual_return", "benchmark_return", "benchmark_annual_return", "alpha", "beta",
                "sharpe", "max_drawdown", "volatility", "annual_volatility", "information_ratio",
                "downside_risk", "sortino", "tracking_error", "calmar"]


def _plain(value):
    """A float for JSON: NaN and infinities become None."""
    value = float(value)
    return value if math.isfinite(value) else None


class Result(object):
    """What a finished back-test gives back.  `net_values` and
    `benchmark_net_values` map each trading day to the value at its close of 1
    put in the portfolio, or in the benchmark, at the start of the run (the
    benchmark's map is empty without a benchmark); `risk_free_rate` is the
    yearly rate the figures take."""

    def __init__(self, summary, plots, net_values, trading_dates, totals=None, benchmark_net_values=None,
                 risk_free_rate=0.0):
        self.summary = summary
        self.plots = plots
        self.net_values = net_values
        self.benchmark_net_values = benchmark_net_values if benchmark_net_values is not None else {}
        self.risk_free_rate = risk_free_rate
        self.trading_dates = trading_dates
        self.totals = totals if totals is not None else {}

    def as_json(self):
        return {
            "summary": {k: _plain(v) for k, v in self.summary.items()},
            "plots": {name: {d.isoformat(): _plain(v) for d, v in series.items()}
                      for name, series in self.plots.items()},
            "net_values": {d.isoformat(): _plain(v) for d, v in self.net_values.items()},
            "benchmark_net_values": {d.isoformat(): _plain(v) for d, v in self.benchmark_net_values.items()},
            "risk_free_rate": _plain(self.risk_free_rate),
            "totals": {k: v if isinstance(v, int) else _plain(v) for k, v in self.totals.items()},
        }


def totals(backtest):
    """The final value of the portfolio, the number of fills and the costs they paid."""
    trades = backtest.broker.trades
    return {"final_value": float(backtest.env.portfolio.total_value), "trades": len(trades),
            "costs": float(sum(t.commission + t.tax for t in trades))}


def benchmark_net_values(days, returns):
    """The value at each day's close of 1 put in the benchmark at the close
    before the first day: the running product of (1 + its daily return)."""
    values, value = {}, 1.0
    for day, daily in zip(days, returns):
        value *= 1.0 + daily
        values[day] = value
    return values


def collect(backtest):
    """The risk summary over the run's daily returns against its benchmark,
    the strategy's plot series, the unit net value of each day, the
    benchmark's value of each day (none without a benchmark), the
    risk-free rate and the run's totals."""
    from zenvora.utils.risk import Risk

    days = backtest.trading_dates
    gateway = backtest.env.data_gateway
    try:
        risk_free_rate = float(gateway.get_risk_free_rate(days[0], days[-1]))
    except Exception:  # a bundle whose curve does not cover the run
        risk_free_rate = 0.0
    if risk_free_rate != risk_free_rate:
        risk_free_rate = 0.0
    span = (days[-1] - days[0]).days + 1
    risk = Risk(np.array(backtest.daily_returns, dtype=np.float64),
                np.array(backtest.benchmark_returns, dtype=np.float64), risk_free_rate, span)
    summary = risk.all()
    plot_buffer = backtest.env.plot_buffer
    plots = {} if plot_buffer is None else {name: dict(series) for name, series in plot_buffer.get_plots().items()}
    benchmark = {} if backtest.config.base.benchmark is None else benchmark_net_values(
        days, backtest.benchmark_returns)
    return Result(summary, plots, dict(zip(days, backtest.net_values)), days, totals(backtest), benchmark,
                  risk_free_rate)
