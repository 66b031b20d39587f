"""Module import with logged failure, zenvora.utils.import_tools."""
import json
import sys

import pytest

from zenvora.utils import import_tools, logger
from zenvora.utils.import_tools import import_mod

RULE = "*" * 30


class RecordingLog:
    def __init__(self, fail_at=None):
        self.calls = []
        self.fail_at = fail_at

    def error(self, *args):
        self.calls.append(args)
        if len(self.calls) == self.fail_at:
            raise OSError("log is gone")


@pytest.fixture
def log(monkeypatch):
    recording = RecordingLog()
    monkeypatch.setattr(import_tools, "system_log", recording)
    return recording


@pytest.fixture
def module_dir(tmp_path, monkeypatch):
    monkeypatch.syspath_prepend(str(tmp_path))

    def write(name, body):
        (tmp_path / (name + ".py")).write_text(body)
        monkeypatch.delitem(sys.modules, name, raising=False)
        return name

    return write


def test_module_binds_the_system_log():
    assert import_tools.system_log is logger.system_log


def test_existing_module_comes_back_unlogged(log):
    assert import_mod("json") is json
    assert import_mod(mod_name="json") is json
    assert log.calls == []


def test_loaded_module_does_not_run_again(module_dir, log):
    name = module_dir("zv_counted_mod", "import builtins\nbuiltins.zv_counted = getattr(builtins, 'zv_counted', 0) + 1\n")
    first = import_mod(name)
    assert import_mod(name) is first
    import builtins
    assert builtins.zv_counted == 1
    del builtins.zv_counted


def test_failure_is_logged_then_raised_unchanged(log, module_dir):
    name = module_dir("zv_broken_mod", "x = 1\nraise LookupError('inside the body')\n")
    with pytest.raises(LookupError) as info:
        import_mod(name)
    exc = info.value
    assert log.calls == [(RULE,), ("Mod Import Error: {}, error: {}", name, exc), (RULE,)]
    frames = [tb.tb_frame.f_code.co_filename for tb in _walk(exc.__traceback__)]
    assert any(f.endswith("zv_broken_mod.py") for f in frames)  # the import's own traceback is kept
    assert getattr(exc, "_zv_exc_type", None) is None  # not marked


def _walk(tb):
    while tb is not None:
        yield tb
        tb = tb.tb_next


@pytest.mark.parametrize("name, error", [
    ("zv_no_such_module", ModuleNotFoundError),
    ("", ValueError),
    (".relative", TypeError),
    (42, AttributeError),
])
def test_bad_names_are_logged(log, name, error):
    with pytest.raises(error) as info:
        import_mod(name)
    assert log.calls[1] == ("Mod Import Error: {}, error: {}", name, info.value)
    assert len(log.calls) == 3


def test_exit_from_a_module_body_is_not_caught(log, module_dir):
    name = module_dir("zv_exiting_mod", "raise SystemExit(3)\n")
    with pytest.raises(SystemExit):
        import_mod(name)
    assert log.calls == []


def test_failing_log_replaces_the_import_error(monkeypatch):
    broken = RecordingLog(fail_at=2)
    monkeypatch.setattr(import_tools, "system_log", broken)
    with pytest.raises(OSError) as info:
        import_mod("zv_no_such_module")
    assert len(broken.calls) == 2
    assert isinstance(info.value.__context__, ModuleNotFoundError)


def test_unbound_log_fails_as_an_unbound_global(monkeypatch):
    monkeypatch.delattr(import_tools, "system_log")
    with pytest.raises(NameError, match="system_log") as info:
        import_mod("zv_no_such_module")
    assert isinstance(info.value.__context__, ModuleNotFoundError)


def test_real_logger_writes_three_lines(caplog):
    with pytest.raises(ModuleNotFoundError):
        import_mod("zv_no_such_module")
    lines = [r.getMessage() for r in caplog.records if r.name == "zenvora.system"]
    assert lines == [RULE, "Mod Import Error: zv_no_such_module, error: No module named 'zv_no_such_module'", RULE]
