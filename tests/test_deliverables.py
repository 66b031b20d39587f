"""Every deliverable is a compiled extension module, never Python source."""
import importlib
import importlib.machinery
import pathlib

import pytest

PKG = pathlib.Path(__file__).resolve().parents[1] / "src" / "zenvora"

DELIVERABLES = """
const environment phase_context user_space
api.core_api api.extra_api
core.user_context core.universe_keeper core.script_loader
data.local_data_source data.data_gateway data.instrument_lookup data.daily_bars data.instrument_table
data.calendar_store data.dividend_table data.curve_table data.factor_table data.day_set data.adjust
data.tenor_lookup data.contract_info_cn data.mutual_fund_fee
model.bar model.tick model.instrument model.order model.trade model.position_core model.account_core
model.portfolio
utils.time_convert utils.repr utils.compat utils.zv_json utils.dict_tools utils.import_tools
utils.cli_types utils.trading_hours utils.loader_support utils.transformer utils.state_persist
utils.file_state_provider utils.risk utils.plot_buffer
""".split()


def test_there_are_45_deliverables():
    assert len(set(DELIVERABLES)) == 45


@pytest.mark.parametrize("name", DELIVERABLES)
def test_deliverable_is_an_extension_module(name):
    path = PKG.joinpath(*name.split("."))
    assert not path.with_suffix(".py").exists(), "a Python file stands in for " + name
    assert not (path / "__init__.py").exists(), "a package stands in for " + name
    assert path.with_suffix(".cpp").exists(), "no C++ source for " + name
    module = importlib.import_module("zenvora." + name)
    assert isinstance(module.__spec__.loader, importlib.machinery.ExtensionFileLoader)
    assert module.__file__.endswith(importlib.machinery.EXTENSION_SUFFIXES[0])
