"""The command-line date type, zenvora.utils.cli_types."""
import click
import pandas as pd
import pytest
from click.testing import CliRunner

from zenvora.utils import cli_types
from zenvora.utils.cli_types import Date


def test_module_binds_its_names_in_order():
    names = [n for n in vars(cli_types) if not n.startswith("__")]
    assert names == ["click", "pd", "Date"]
    assert cli_types.click is click and cli_types.pd is pd


def test_date_is_a_param_type():
    assert issubclass(Date, click.ParamType)
    assert [n for n in vars(Date) if not n.startswith("_") or n == "__init__"] == ["__init__", "convert", "name"]


@pytest.mark.parametrize("tz", [None, "Asia/Shanghai", 8])
def test_name_and_tz(tz):
    d = Date(tz)
    assert d.name == "DATE" and d.tz == tz
    assert Date(tz=tz).tz == tz
    assert d.convert("2017-06-01", None, None) == pd.Timestamp("2017-06-01")
    assert d.convert(value="20170601", param=object(), ctx=object()) == pd.Timestamp("2017-06-01")


def test_name_is_read_only_and_follows_the_subclass():
    class TradingDay(Date):
        pass

    assert TradingDay().name == "TRADINGDAY"
    with pytest.raises(AttributeError):
        Date().name = "OTHER"


def test_convert_returns_timestamps_of_any_accepted_value():
    result = Date().convert(pd.Timestamp("2020-01-02 09:30"), None, None)
    assert isinstance(result, pd.Timestamp) and result == pd.Timestamp("2020-01-02 09:30")
    assert Date().convert(1577923200000000000, None, None) == pd.Timestamp("2020-01-02")


@pytest.mark.parametrize("value, error", [("not a date", ValueError), (object(), TypeError)])
def test_bad_values_raise_the_constructors_error(value, error):
    with pytest.raises(error):
        Date().convert(value, None, None)


@pytest.mark.parametrize("call", [
    lambda: Date().convert("2020-01-01", None),
    lambda: Date().convert(),
    lambda: Date(1, 2),
])
def test_wrong_calls(call):
    with pytest.raises(TypeError):
        call()


def test_works_as_a_click_option():
    seen = []

    @click.command()
    @click.option("--start", type=Date())
    def run(start):
        seen.append(start)

    result = CliRunner().invoke(run, ["--start", "2017-06-01"])
    assert result.exit_code == 0 and seen == [pd.Timestamp("2017-06-01")]
    help_text = CliRunner().invoke(run, ["--help"]).output
    assert "DATE" in help_text
    bad = CliRunner().invoke(run, ["--start", "garbage"])
    assert bad.exit_code != 0 and isinstance(bad.exception, ValueError)
