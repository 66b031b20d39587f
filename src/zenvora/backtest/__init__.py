"""Stands in for the outside start-up code, run loop and plug-ins that drive a daily back-test.

`loop.Backtest` sets a run up over a bundle and runs it day by day;
`accounts`, `broker` and `price_board` are the plug-ins it hands to the
environment; `result` turns a finished run into the risk summary and the plot
series; `sample_bundle` writes bundles and `sample_strategy.py` is a strategy
to run over one.
"""
