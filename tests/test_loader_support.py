"""Compiling strategy code into its namespace, zenvora.utils.loader_support."""
import ast
import sys
import traceback

import pytest

from zenvora.const import EXC_TYPE
from zenvora.utils import exception, loader_support
from zenvora.utils.exception import CustomError, CustomException
from zenvora.utils.loader_support import compile_strategy

OWN_FUNC = "zenvora.utils.loader_support.compile_strategy"


def report_of(source, strategy="strategy.py", scope=None):
    with pytest.raises(CustomException) as info:
        compile_strategy(source, strategy, {} if scope is None else scope)
    return info.value


@pytest.fixture
def helper_module(tmp_path, monkeypatch):
    """A module outside the strategy whose function fails."""
    (tmp_path / "zv_failing_helper.py").write_text("def explode(x):\n    return {}[x]\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "zv_failing_helper", raising=False)


def test_module_binds_its_names_in_order():
    names = [n for n in vars(loader_support) if not n.startswith("__")]
    assert names == ["sys", "traceback", "six", "patch_user_exc", "CustomError", "CustomException", "compile_strategy"]
    assert loader_support.CustomError is CustomError and loader_support.patch_user_exc is exception.patch_user_exc


@pytest.mark.parametrize("source", ["x = 1\ndef f():\n    return x + 1\n", ast.parse("x = 1\ndef f():\n    return x + 1\n")])
def test_code_runs_into_the_given_scope(source):
    scope = {"given": 5}
    assert compile_strategy(source, "strategy.py", scope) is scope
    assert scope["x"] == 1 and scope["f"]() == 2 and scope["given"] == 5
    assert "__builtins__" in scope
    assert scope["f"].__code__.co_filename == "strategy.py"


def test_keywords_are_accepted():
    scope = {}
    assert compile_strategy(scope=scope, strategy="s.py", source_code="y = 2") is scope


def test_syntax_error_report():
    exc = report_of("x = 1\ny = (\n")
    err = exc.error
    caught = exc.__context__
    assert isinstance(caught, SyntaxError)
    assert err.msg == str(caught)
    assert err.stacks == [("strategy.py", 2, "", "y = (\n")]
    assert err.exc_type is SyntaxError and err.exc_val is caught and err.exc_tb is caught.__traceback__
    assert getattr(caught, exception.EXC_EXT_NAME) == EXC_TYPE.USER_EXC
    assert exc.__cause__ is None and not exc.__suppress_context__


def test_indentation_error_report():
    err = report_of("if 1:\nx = 1\n").error
    assert err.exc_type is IndentationError
    assert [s[:3] for s in err.stacks] == [("strategy.py", 2, "")]


@pytest.mark.parametrize("source, entry", [
    ("compile('a = (', 'other.py', 'exec')\n", ("other.py", 1, "", "a = (\n")),
    ("raise SyntaxError('bad')\n", (None, None, "", None)),
])
def test_syntax_error_raised_while_running(source, entry):
    assert report_of(source).error.stacks == [entry]


def test_failure_inside_another_module_keeps_the_strategy_frames(helper_module, tmp_path):
    path = tmp_path / "my_strategy.py"
    text = "import zv_failing_helper\n\ndef handle(k):\n    return zv_failing_helper.explode(k)\n\nhandle('a')\n"
    path.write_text(text)
    exc = report_of(text, str(path))
    assert exc.error.stacks == [
        (str(path), 6, "<module>", "handle('a')"),
        (str(path), 4, "handle", "return zv_failing_helper.explode(k)"),
    ]
    assert exc.error.msg == "'a'" and exc.error.exc_type is KeyError


def test_failure_at_top_level():
    err = report_of("x = 1\nundefined_name\n").error
    assert err.stacks == [("strategy.py", 2, "<module>", "")]
    assert err.msg == "name 'undefined_name' is not defined"


def test_a_non_source_reports_the_compiler_frame():
    err = report_of(12345).error
    assert err.exc_type is TypeError
    assert len(err.stacks) == 1
    filename, lineno, func_name, _ = err.stacks[0]
    assert func_name == OWN_FUNC
    assert "zenvora/utils/loader_support" in filename.replace("\\", "/")
    assert isinstance(lineno, int)


def test_traceback_starts_with_the_compiler_frame():
    exc = report_of("1/0\n")
    frames = traceback.extract_tb(exc.error.exc_tb)
    assert [f.name for f in frames] == [OWN_FUNC, "<module>"]


def test_scope_that_is_not_a_dict():
    err = report_of("x = 1", scope=[])
    assert err.error.exc_type is TypeError


def test_bindings_before_the_failure_stay():
    scope = {}
    report_of("a = 1\nb = 1 / 0\n", scope=scope)
    assert scope["a"] == 1 and "b" not in scope


def test_relative_path_matches_only_its_own_form(tmp_path, monkeypatch):
    text = "import strat\ndef g():\n    strat.f()\ndef f():\n    1/0\nif __name__ == '__main__':\n    g()\n"
    (tmp_path / "strat.py").write_text(text)
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "strat", raising=False)
    stacks = report_of(text, "strat.py", {"__name__": "__main__"}).error.stacks
    # strat.f runs as the imported module, under the absolute path of the same file: left out
    assert stacks == [("strat.py", 7, "<module>", "g()"), ("strat.py", 3, "g", "strat.f()")]


def test_message_that_cannot_be_made(capsys):
    exc = report_of("class E(Exception):\n    def __str__(self):\n        raise ValueError('no text')\nraise E()\n")
    assert exc.error.msg == ""
    assert capsys.readouterr().out == "no text\n"
    assert [s[:3] for s in exc.error.stacks] == [("strategy.py", 4, "<module>")]


@pytest.mark.parametrize("source, exc_type", [
    ("raise KeyboardInterrupt", KeyboardInterrupt),
    ("raise SystemExit(3)", SystemExit),
])
def test_interrupts_pass_through(capsys, source, exc_type):
    with pytest.raises(exc_type):
        compile_strategy(source, "strategy.py", {})
    assert capsys.readouterr().out == ""


def test_patched_value_replaces_the_exception(monkeypatch):
    replacement = ValueError("replaced text")
    seen = []

    def patch(exc, force=False):
        seen.append((exc, force))
        return replacement

    monkeypatch.setattr(loader_support, "patch_user_exc", patch)
    exc = report_of("1/0")
    assert isinstance(seen[0][0], ZeroDivisionError) and seen[0][1] is True
    assert exc.error.msg == "replaced text"
    assert exc.error.exc_val is replacement and exc.error.exc_type is ZeroDivisionError
    assert isinstance(exc.__context__, ZeroDivisionError)


def test_syntax_branch_is_chosen_by_the_caught_exception(monkeypatch):
    # the replacement lacks the syntax-error details, so building the report fails
    monkeypatch.setattr(loader_support, "patch_user_exc", lambda exc, force=False: RuntimeError("x"))
    with pytest.raises(AttributeError) as info:
        compile_strategy("x = (", "strategy.py", {})
    assert isinstance(info.value.__context__, SyntaxError)


def test_failure_while_building_the_report_escapes(monkeypatch):
    class BrokenError(CustomError):
        def add_stack_info(self, *args):
            raise LookupError("report broken")

    monkeypatch.setattr(loader_support, "CustomError", BrokenError)
    with pytest.raises(LookupError, match="report broken") as info:
        compile_strategy("1/0", "strategy.py", {})
    assert isinstance(info.value.__context__, ZeroDivisionError)
