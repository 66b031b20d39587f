"""The strategy loaders, zenvora.core.script_loader."""
import abc
import codecs
import types

import pytest
from IPython.core.error import InputRejected

from zenvora.core import script_loader
from zenvora.core.script_loader import FileScriptLoader, SourceCodeScriptLoader, UserFuncScriptLoader
from zenvora.interface import AbstractScriptLoader
from zenvora.utils import loader_support, transformer
from zenvora.utils.exception import CustomException

LOADERS = [(FileScriptLoader, "_strategy_file_path"), (SourceCodeScriptLoader, "_code"),
           (UserFuncScriptLoader, "_user_funcs")]


@pytest.fixture(autouse=True)
def full_lists():
    yield
    transformer.transformer.reset_dis()


@pytest.fixture
def spies(monkeypatch):
    """Records the calls the loaders make to the checker and the compiler."""
    calls = []

    def ast_parse(code, safe_mode):
        calls.append(("ast_parse", code, safe_mode))
        return transformer.ast_parse(code, safe_mode)

    def compile_strategy(source, strategy, scope):
        calls.append(("compile_strategy", source, strategy, scope))
        return loader_support.compile_strategy(source, strategy, scope)

    monkeypatch.setattr(script_loader, "ast_parse", ast_parse)
    monkeypatch.setattr(script_loader, "compile_strategy", compile_strategy)
    return calls


@pytest.fixture
def opened(monkeypatch):
    """The streams FileScriptLoader opens, to see that they are closed."""
    streams = []

    def open_(*args, **kwargs):
        stream = codecs.open(*args, **kwargs)
        streams.append((args, kwargs, stream))
        return stream

    monkeypatch.setattr(script_loader, "codecs", types.SimpleNamespace(open=open_))
    return streams


def write(path, text):
    path.write_text(text, encoding="utf-8")
    return str(path)


def test_module_binds_its_names_in_order():
    names = [n for n in vars(script_loader) if not n.startswith("__")]
    assert names == ["six", "codecs", "AbstractScriptLoader", "compile_strategy", "ast_parse", "FileScriptLoader",
                     "SourceCodeScriptLoader", "UserFuncScriptLoader"]
    assert script_loader.AbstractScriptLoader is AbstractScriptLoader
    assert script_loader.compile_strategy is loader_support.compile_strategy
    assert script_loader.ast_parse is transformer.ast_parse


@pytest.mark.parametrize("cls, field", LOADERS)
def test_loader_shape_and_field(cls, field):
    assert cls.__bases__ == (AbstractScriptLoader,) and type(cls) is abc.ABCMeta
    assert cls.__doc__ is None
    assert [n for n in vars(cls) if not n.startswith("_") or n == "__init__"] == ["__init__", "load"]
    arg = object()  # never examined by the constructor
    loader = cls(arg)
    assert getattr(loader, field) is arg
    assert vars(loader) == {field: arg}


def test_parameters_by_keyword(tmp_path):
    path = write(tmp_path / "s.py", "x = 1\n")
    scope = {}
    assert FileScriptLoader(strategy_file_path=path).load(scope=scope, safe_mode=True) is scope
    assert SourceCodeScriptLoader(code="y = 2").load(scope=scope)["y"] == 2
    funcs = {}
    assert UserFuncScriptLoader(user_funcs=funcs).load(scope=scope, safe_mode=True) is funcs


# --- source string ---------------------------------------------------------


@pytest.mark.parametrize("safe_mode", [(), (False,), ("",), (0,), (None,)])
def test_no_check_without_safe_mode(spies, safe_mode):
    scope = {}
    assert SourceCodeScriptLoader("import os\nsep = os.sep\n").load(scope, *safe_mode) is scope
    assert scope["sep"] == "/" or scope["sep"] == "\\"
    assert [c[0] for c in spies] == ["compile_strategy"]
    assert spies[0][1:3] == ("import os\nsep = os.sep\n", "strategy.py")


@pytest.mark.parametrize("safe_mode", [True, 1, "six", "os"])
def test_safe_mode_value_reaches_the_checker(spies, safe_mode):
    code = "import six\n" if safe_mode == "six" else "x = 1\n"
    scope = {}
    assert SourceCodeScriptLoader(code).load(scope, safe_mode) is scope
    (name, text, given), (name2, tree, strategy, passed_scope) = spies
    assert (name, text, name2, strategy) == ("ast_parse", code, "compile_strategy", "strategy.py")
    assert given is safe_mode and passed_scope is scope
    assert tree.__class__.__name__ == "Module"


@pytest.mark.parametrize("safe_mode, code, message", [
    (True, "import os", "Cannot import os"),
    ("requests", "import os", "Cannot import os"),
    ("os", "import os\nx = eval('1')", "Cannot eval"),
])
def test_safe_mode_rejection_leaves_scope_untouched(spies, safe_mode, code, message):
    scope = {"kept": 1}
    with pytest.raises(InputRejected) as info:
        SourceCodeScriptLoader(code).load(scope, safe_mode)
    assert str(info.value) == message
    assert scope == {"kept": 1}
    assert [c[0] for c in spies] == ["ast_parse"]


def test_syntax_error_with_and_without_safe_mode():
    with pytest.raises(SyntaxError):
        SourceCodeScriptLoader("x = (").load({}, True)
    with pytest.raises(CustomException) as info:
        SourceCodeScriptLoader("x = (").load({})
    assert info.value.error.stacks[0][0] == "strategy.py"


def test_each_load_runs_the_code_again():
    loader = SourceCodeScriptLoader("count = globals().get('count', 0) + 1\n")
    scope = {}
    loader.load(scope)
    loader.load(scope)
    assert scope["count"] == 2


# --- file -------------------------------------------------------------------


def test_file_is_read_as_utf8_and_closed(tmp_path, opened):
    path = write(tmp_path / "s.py", "name = '价格'\n")
    scope = FileScriptLoader(path).load({})
    assert scope["name"] == "价格"
    (args, kwargs, stream), = opened
    assert args == (path,) and kwargs == {"encoding": "utf-8"}
    assert stream.closed


def test_file_code_is_compiled_under_its_path(tmp_path):
    path = write(tmp_path / "s.py", "def f():\n    return 1\n")
    scope = FileScriptLoader(path).load({}, True)
    assert scope["f"].__code__.co_filename == path


@pytest.mark.parametrize("safe_mode", [False, True])
def test_crlf_is_kept_and_a_leading_bom_dropped(tmp_path, spies, safe_mode):
    path = tmp_path / "s.py"
    path.write_bytes(codecs.BOM_UTF8 + b"x = 1\r\ny = '\xef\xbb\xbf'\r\n")
    scope = FileScriptLoader(str(path)).load({}, safe_mode)
    assert spies[0][1] == "x = 1\r\ny = '\ufeff'\r\n"
    assert (scope["x"], scope["y"]) == (1, "\ufeff")


def test_file_is_read_again_at_each_load(tmp_path):
    path = tmp_path / "s.py"
    loader = FileScriptLoader(write(path, "v = 1\n"))
    scope = {}
    assert loader.load(scope)["v"] == 1
    write(path, "v = 2\nw = 3\n")
    assert loader.load(scope) is scope and (scope["v"], scope["w"]) == (2, 3)


def test_relative_path_is_opened_from_the_working_directory(tmp_path, monkeypatch):
    (tmp_path / "sub").mkdir()
    write(tmp_path / "sub" / "s.py", "def f():\n    1/0\nf()\n")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(CustomException) as info:
        FileScriptLoader("sub/s.py").load({})
    assert [s[:3] for s in info.value.error.stacks] == [("sub/s.py", 3, "<module>"), ("sub/s.py", 2, "f")]


@pytest.mark.parametrize("make, error", [
    (lambda p: None, FileNotFoundError),
    (lambda p: p.mkdir(), IsADirectoryError),
    (lambda p: p.write_bytes(b"x = '\xff\xfe'\n"), UnicodeDecodeError),
])
def test_unreadable_file_touches_nothing(tmp_path, spies, opened, make, error):
    path = tmp_path / "s.py"
    make(path)
    scope = {"kept": 1}
    with pytest.raises(error):
        FileScriptLoader(str(path)).load(scope, True)
    assert scope == {"kept": 1} and spies == []
    assert all(stream.closed for _, _, stream in opened)


def test_file_with_local_module_in_safe_mode(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write(tmp_path / "mylib.py", "import subprocess\n")
    path = write(tmp_path / "s.py", "import mylib\n")
    with pytest.raises(InputRejected, match="^Cannot import subprocess$"):
        FileScriptLoader(path).load({}, True)


# --- functions --------------------------------------------------------------


def module_functions():
    namespace = {"__name__": "zv_fake_strategy_module", "context": "old", "other": 7}
    exec("def handle_bar():\n    return context\n\ndef init():\n    return other\n", namespace)
    return namespace


def test_functions_see_the_scope():
    namespace = module_functions()
    funcs = {"handle_bar": namespace["handle_bar"], "init": namespace["init"]}
    scope = {"context": "new", "extra": 1}
    assert UserFuncScriptLoader(funcs).load(scope, True) is funcs
    assert funcs["handle_bar"]() == "new" and funcs["init"]() == 7
    assert namespace["extra"] == 1 and namespace["other"] == 7


def test_function_mapping_is_shared():
    funcs = {}
    loader = UserFuncScriptLoader(funcs)
    namespace = module_functions()
    funcs["init"] = namespace["init"]
    assert loader.load({"other": 8}) is funcs
    assert funcs["init"]() == 8


def test_empty_mapping():
    funcs = {}
    assert UserFuncScriptLoader(funcs).load({"a": 1}) is funcs and funcs == {}


def test_bad_function_mapping():
    namespace = module_functions()
    funcs = {"init": namespace["init"], "bad": 42}
    with pytest.raises(AttributeError):
        UserFuncScriptLoader(funcs).load({"other": 9})
    assert namespace["other"] == 9  # the first update stays
    with pytest.raises(AttributeError):
        UserFuncScriptLoader([namespace["init"]]).load({})
    with pytest.raises((TypeError, ValueError)):
        UserFuncScriptLoader({"init": namespace["init"]}).load(5)
