"""Stands in for the outside command line: `zenvora make-sample-bundle` and `zenvora run`."""
import json
import os
import sys

import click

from zenvora.utils.cli_types import Date

DEFAULT_CASH = 1000000.0


class _Date(Date):
    """The date type, reporting a text that is no date as a usage error."""

    def convert(self, value, param, ctx):
        try:
            return super().convert(value, param, ctx)
        except (ValueError, TypeError) as exc:
            self.fail("{!r} is not a date (YYYY-MM-DD): {}".format(value, exc), param, ctx)


@click.group()
def main():
    """Event-driven back-tests of strategies on Chinese markets."""


@main.command("make-sample-bundle")
@click.argument("directory", type=click.Path(file_okay=False))
@click.option("--stocks", type=click.IntRange(min=1), default=None,
              help="number of stocks (default 300)")
@click.option("--days", type=click.IntRange(min=30), default=None,
              help="number of trading days (default 2000)")
def make_sample_bundle(directory, stocks, days):
    """Write a deterministic synthetic data bundle into DIRECTORY."""
    from zenvora.backtest import sample_bundle

    stocks = sample_bundle.DEFAULT_STOCKS if stocks is None else stocks
    days = sample_bundle.DEFAULT_DAYS if days is None else days
    try:
        sample_bundle.write_sample_bundle(directory, stocks, days)
    except OSError as exc:
        raise click.ClickException("cannot write the sample bundle into {}: {}".format(directory, exc))
    click.echo("sample bundle of {} stocks over {} trading days written to {}".format(stocks, days, directory))


def _format(value):
    if value is None:
        return "nan"
    return "{:.6f}".format(value)


def print_summary(summary, echo=click.echo):
    width = max(len(k) for k in summary)
    for key, value in summary.items():
        echo("{:<{w}}  {:>14}".format(key, _format(value), w=width))


@main.command("run")
@click.argument("strategy_file")
@click.option("--bundle", required=True, metavar="DIR", help="data bundle directory")
@click.option("--start", "start_date", required=True, type=_Date(), help="first day, YYYY-MM-DD")
@click.option("--end", "end_date", required=True, type=_Date(), help="last day, YYYY-MM-DD")
@click.option("--cash", type=float, default=DEFAULT_CASH, show_default=True, metavar="AMOUNT",
              help="starting cash of the stock account")
@click.option("--benchmark", default=None, metavar="ID", help="order_book_id of the benchmark")
@click.option("--output", type=click.Path(dir_okay=False, writable=True), default=None, metavar="RESULT.json",
              help="write summary, plot series and net values as JSON")
def run(strategy_file, bundle, start_date, end_date, cash, benchmark, output):
    """Back-test STRATEGY_FILE over a bundle and print its risk summary."""
    from zenvora.backtest.loop import Backtest, RunError, make_config
    from zenvora.backtest.result import collect
    from zenvora.core.script_loader import FileScriptLoader
    from zenvora.utils.exception import CustomException

    if not os.path.isfile(strategy_file):
        raise click.ClickException("strategy file not found: {}".format(strategy_file))
    if not os.path.isdir(bundle):
        raise click.ClickException("bundle directory not found: {}".format(bundle))
    start, end = start_date.date(), end_date.date()
    if end < start:
        raise click.ClickException("the end date {} is before the start date {}".format(end, start))
    if output and not os.path.isdir(os.path.dirname(os.path.abspath(output))):
        raise click.ClickException("no directory for the output file: {}".format(output))
    if not cash > 0:
        raise click.ClickException("the starting cash must be positive, not {}".format(cash))

    # Futures can be ordered, but the futures account starts without cash.
    config = make_config(start, end, {"STOCK": cash, "FUTURE": 0.0}, benchmark, strategy_file)
    try:
        try:
            backtest = Backtest(bundle, config, FileScriptLoader(strategy_file))
        except CustomException:
            raise
        except RunError as exc:
            raise click.ClickException(str(exc))
        except (OSError, ValueError, KeyError) as exc:
            raise click.ClickException("cannot run over bundle {}: {}".format(bundle, exc))
        if sys.stderr.isatty():
            with click.progressbar(length=len(backtest.trading_dates), label="back-testing",
                                   file=sys.stderr) as bar:
                backtest.run(on_day=lambda day: bar.update(1))
        else:
            backtest.run()
    except CustomException as exc:
        raise click.ClickException(str(exc))

    result = collect(backtest).as_json()
    days = backtest.trading_dates
    click.echo("{} trading days from {} to {}, benchmark {}".format(len(days), days[0], days[-1], benchmark or "none"))
    print_summary(result["summary"])
    if output:
        try:
            with open(output, "w") as f:
                json.dump(result, f, indent=1, allow_nan=False)
        except OSError as exc:
            raise click.ClickException("cannot write {}: {}".format(output, exc))
        click.echo("result written to {}".format(output))


if __name__ == "__main__":
    main()
