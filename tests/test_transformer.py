"""The syntax-tree checker, zenvora.utils.transformer."""
import ast
import codecs
import json
import os
import subprocess
import sys
import types

import pytest
from IPython.core.error import InputRejected

from zenvora.utils import transformer as tmod
from zenvora.utils.transformer import DIS_ALLOWED_GLOBAL, DIS_ALLOWED_IMPORT, Transformer, ast_parse

SRC = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")


def rejection(code, *args):
    with pytest.raises(InputRejected) as info:
        ast_parse(code, *args)
    return info.value


def innermost(exc):
    depth = 0
    while isinstance(exc, InputRejected) and exc.args and isinstance(exc.args[0], BaseException):
        exc, depth = exc.args[0], depth + 1
    return exc, depth


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """The working directory, where local modules of a strategy are looked up."""
    monkeypatch.chdir(tmp_path)

    def write(relpath, text):
        path = tmp_path / relpath
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        return path

    return write


@pytest.fixture(autouse=True)
def full_lists():
    yield
    tmod.transformer.reset_dis()


# --- module contents --------------------------------------------------------


def test_module_binds_its_names_in_order():
    names = [n for n in vars(tmod) if not n.startswith("__")]
    assert names == ["os", "re", "ast", "InputRejected", "DIS_ALLOWED_IMPORT", "DIS_ALLOWED_GLOBAL",
                     "DIS_ALLOWED_IMPORT_SET", "DIS_ALLOWED_GLOBAL_SET", "Transformer", "transformer",
                     "ast_parse", "ipytransformer"] + (["allowed_apis"] if "allowed_apis" in vars(tmod) else [])
    assert tmod.InputRejected is InputRejected and tmod.ast is ast


def test_block_lists():
    assert isinstance(DIS_ALLOWED_IMPORT, tuple) and len(DIS_ALLOWED_IMPORT) == 58
    assert DIS_ALLOWED_IMPORT[:6] == ("os", "sys", "six", "shutil", "pathlib", "subprocess")
    assert DIS_ALLOWED_IMPORT[-6:] == ("urlopen", "distutils", "eval", "__import__", "__builtins__", "__subclasses__")
    assert sum(n.startswith("zenvora_mod_") for n in DIS_ALLOWED_IMPORT) == 18
    assert DIS_ALLOWED_GLOBAL == ("get_ipython", "__import__", "__builtins__", "exec", "eval", "open")
    assert tmod.DIS_ALLOWED_IMPORT_SET == set(DIS_ALLOWED_IMPORT)
    assert tmod.DIS_ALLOWED_GLOBAL_SET == set(DIS_ALLOWED_GLOBAL)


def test_class_shape():
    assert Transformer.__bases__ == (ast.NodeTransformer,)
    assert Transformer.__doc__ == "ast for Transformer"
    members = [n for n in vars(Transformer) if not n.startswith("__") or n == "__init__"]
    assert members == ["__init__", "_reset_dis", "reset_dis", "reduce_dis", "_Transformer__get_import_path",
                       "_Transformer__dis_allowed", "_Transformer__dis_allowed_path",
                       "_Transformer__dis_allowed_global", "visit", "visit_Import", "visit_ImportFrom",
                       "visit_Name", "visit_Attribute"]
    assert ast_parse.__doc__ == "编译之前,对代码进行语法分析"


def test_new_checker_holds_the_module_tuples():
    t = Transformer()
    assert t.DIS_ALLOWED_IMPORT is DIS_ALLOWED_IMPORT and t.DIS_ALLOWED_GLOBAL is DIS_ALLOWED_GLOBAL
    assert t.DIS_ALLOWED_IMPORT_PATTERN.pattern == r"(^|.*\.)(%s)(\.|$)" % "|".join(DIS_ALLOWED_IMPORT)
    assert t.DIS_ALLOWED_EXPR_PATTERN.pattern == r"\'(%s)\'" % "|".join(DIS_ALLOWED_IMPORT)
    assert list(vars(t)) == ["DIS_ALLOWED_IMPORT", "DIS_ALLOWED_IMPORT_PATTERN", "DIS_ALLOWED_EXPR_PATTERN",
                             "DIS_ALLOWED_GLOBAL"]


# --- the rules --------------------------------------------------------------

ACCEPTED = [
    "import numpy as np\nimport pandas\nx = np.arange(3)\n",
    "import ossify\nimport my_os_tools\n",
    "from numpy import *\n",
    "import numpy as system\n",
    "x = 'os'\ny = 'an os here'.upper()\n",
    "f = open('a.txt').read()\n",
    "obj.open\n",
    "def f(six, **kw):\n    return 1\nf(ast=1)\n",
    "class sys:\n    pass\n",
    "def os():\n    pass\n",
    "try:\n    pass\nexcept Exception as os:\n    pass\n",
    "def f():\n    global redis\n",
    "x = OS = Sys = 1\n",
    "a.b(c='')\n",
    "x.y(key='pickle')\n",
]


@pytest.mark.parametrize("code", ACCEPTED)
def test_accepted_sources_come_back_unchanged(code):
    tree = ast.parse(code)
    dumped = ast.dump(tree)
    assert Transformer().visit(tree) is tree
    assert ast.dump(tree) == dumped
    assert isinstance(ast_parse(code), ast.Module)


REFUSED = [
    ("import os", "Cannot import os"),
    ("import numpy, os", "Cannot import os"),
    ("import os.path", "Cannot import os.path"),
    ("import numpy.os.linalg", "Cannot import numpy.os.linalg"),
    ("import os as harmless", "Cannot import os"),
    ("import zenvora_mod_stock", "Cannot import zenvora_mod_stock"),
    ("from os import path", "Cannot import os"),
    ("from os.path import join", "Cannot import os.path"),
    ("from numpy import sys", "Cannot import sys"),
    ("from numpy import array, eval", "Cannot import eval"),
    ("from .os import x", "Cannot import os"),
    ("import numpy as os\nos.sep", "Cannot get attr os"),
    ("import numpy as os\nprint(os)", "Cannot os"),
    ("ast = 1", "Cannot ast"),
    ("for six in range(3):\n    pass", "Cannot six"),
    ("def f(x=redis):\n    pass", "Cannot redis"),
    ("open = 1", "Cannot open"),
    ("exec('1')", "Cannot exec"),
    ("del backtest", "Cannot backtest"),
    ("x = open('a.txt')", "Cannot open"),
    ("__builtins__", "Cannot __builtins__"),
    ("get_ipython()", "Cannot get_ipython"),
    ("x.eval", "Cannot get attr eval"),
    ("x.__subclasses__()", "Cannot get attr __subclasses__"),
    ("().__class__.__bases__[0].__subclasses__()", "Cannot get attr __subclasses__"),
    ("'os'.join([])", "Cannot get attr os"),
    ("f(sys).x", "Cannot get attr sys"),
    ("x.y(key='pickle').z", "Cannot get attr pickle"),
    ("import numpy\nnumpy.sys.x", "Cannot get attr sys"),
    ("def f(six):\n    return six", "Cannot six"),
    ("class A:\n    def m(self):\n        if 1:\n            return eval('1')", "Cannot eval"),
]


@pytest.mark.parametrize("code, message", REFUSED)
def test_refused_sources_name_the_construct(code, message):
    exc = rejection(code)
    assert str(exc) == message
    assert exc.__cause__ is None and exc.__suppress_context__


def test_each_node_on_the_path_wraps_the_error_once():
    code = "class A:\n    def m(self):\n        return eval('1')"
    exc = rejection(code)
    inner, depth = innermost(exc)
    assert type(inner) is InputRejected and inner.args == ("Cannot eval",)
    # Module, ClassDef, FunctionDef, Return, Call, Name
    assert depth == 6
    assert isinstance(exc.args[0], InputRejected)


def test_other_errors_arrive_as_input_rejected():
    exc = rejection("from . import x")
    inner, _ = innermost(exc)
    assert type(inner) is TypeError
    assert str(exc) == str(inner)


def test_syntax_error_is_not_turned_into_a_rejection():
    with pytest.raises(SyntaxError):
        ast_parse("x = (")


def test_first_rejected_alias_ends_the_rule(workdir):
    workdir("mylib.py", "import sys\n")
    assert str(rejection("import os, mylib")) == "Cannot import os"
    assert str(rejection("import mylib, os")) == "Cannot import sys"


def test_membership_tests():
    t = Transformer()
    allowed = t._Transformer__dis_allowed
    for name in ("os", "os.path", "a.os", "a.os.b", "zenvora.core"):
        assert allowed(name) is True
    for name in ("ossify", "my_os", "a.osx", "OS", "aos.b"):
        assert allowed(name) is False
    with pytest.raises(TypeError):
        allowed(None)
    is_global = t._Transformer__dis_allowed_global
    assert is_global("open") and is_global("sys") and is_global("eval")
    assert not is_global("os.path") and not is_global("Open") and not is_global(" open")


# --- local modules ----------------------------------------------------------


def test_local_module_is_examined(workdir):
    assert isinstance(ast_parse("import mylib"), ast.Module)
    workdir("mylib.py", "import numpy\nimport os\n")
    assert str(rejection("import mylib")) == "Cannot import os"
    assert str(rejection("from mylib import f")) == "Cannot import os"
    assert str(rejection("from .mylib import f")) == "Cannot import os"


def test_local_module_clean_passes(workdir):
    workdir("mylib.py", "import numpy\nx = 1\n")
    assert isinstance(ast_parse("import mylib\nmylib.x"), ast.Module)


@pytest.mark.parametrize("files, code, refused", [
    # found as the import system finds it: a package directory with its
    # __init__.py, else the module file, also next to a directory without one
    ({"pkg/other.py": "", "pkg.py": "import os"}, "import pkg", "Cannot import os"),
    ({"pkg/__init__.py": "", "pkg.py": "import os"}, "import pkg", None),
    ({"pkg/__init__.py": "import os"}, "import pkg", "Cannot import os"),
    ({"pkg/other.py": "import os"}, "import pkg", None),
    ({"pkg/other.py": "import os"}, "import pkg.other", "Cannot import os"),
    # importing pkg.sub runs pkg/__init__.py first
    ({"pkg/__init__.py": "import os", "pkg/sub.py": ""}, "import pkg.sub", "Cannot import os"),
    ({"pkg/__init__.py": "", "pkg/sub/__init__.py": "import sys", "pkg/sub/m.py": ""}, "import pkg.sub.m",
     "Cannot import sys"),
    ({"pkg/__init__.py": "", "pkg/sub.py": "import sys"}, "import pkg.sub", "Cannot import sys"),
    ({"pkg/__init__.py": "", "pkg/sub/__init__.py": "x.eval"}, "import pkg.sub", "Cannot get attr eval"),
    # from pkg import sub: pkg/__init__.py first, then pkg/sub.py
    ({"pkg/__init__.py": "import os", "pkg/sub.py": "import sys"}, "from pkg import sub", "Cannot import os"),
    ({"pkg/__init__.py": "", "pkg/sub.py": "import sys"}, "from pkg import sub", "Cannot import sys"),
    ({"pkg/__init__.py": "", "pkg/sub.py": "open = 1"}, "from pkg import sub as s", "Cannot open"),
    # relative imports inside a local package name that package's modules
    ({"pkg/__init__.py": "", "pkg/a.py": "from .b import f\n", "pkg/b.py": "import os"}, "import pkg.a",
     "Cannot import os"),
    ({"pkg/__init__.py": "from .a import m\n", "pkg/a/__init__.py": "", "pkg/a/m.py": "x.eval"}, "import pkg",
     "Cannot get attr eval"),
    ({"pkg/__init__.py": "", "pkg/sub/__init__.py": "from ..b import f\n", "pkg/b.py": "import sys"},
     "from pkg import sub", "Cannot import sys"),
    ({"pkg/__init__.py": "from .b import f\n", "pkg/b.py": "def f():\n    pass\n"}, "import pkg", None),
    ({"pkg/__init__.py": "from ...b import f\n", "pkg/b.py": "import os"}, "import pkg", None),
    ({"a.py": "from .b import f\n", "pkg/b.py": "import os"}, "import a", None),
])
def test_local_packages(workdir, files, code, refused):
    for path, text in files.items():
        workdir(path, text)
    if refused is None:
        assert isinstance(ast_parse(code), ast.Module)
    else:
        assert str(rejection(code)) == refused


def test_blocked_module_file_is_never_opened(workdir):
    workdir("os.py", "x = (")
    assert str(rejection("import os")) == "Cannot import os"


@pytest.mark.parametrize("data", [
    codecs.BOM_UTF8 + "# 价格\nimport numpy\n".encode("utf-8"),
    "# -*- coding: gbk -*-\n# 价格\nimport numpy\n".encode("gbk"),
])
def test_local_module_is_decoded_as_an_import_would(tmp_path, workdir, data):
    (tmp_path / "mylib.py").write_bytes(data)
    assert isinstance(ast_parse("import mylib"), ast.Module)
    (tmp_path / "mylib.py").write_bytes(data + b"import os\n")
    assert str(rejection("import mylib")) == "Cannot import os"


def test_local_module_coding_cookie_cannot_hide_code(tmp_path, workdir):
    # Under its declared coding the comment holds a line end and an import;
    # the checker must see the module as the import statement will run it.
    (tmp_path / "mylib.py").write_bytes(b"# coding: utf-7\nx = 1 #+AAo-import os\n")
    assert str(rejection("import mylib")) == "Cannot import os"


@pytest.mark.parametrize("data", [b"x = (\n", b"x = '\xff\xfe'\n"])
def test_unreadable_local_module(workdir, tmp_path, data):
    (tmp_path / "mylib.py").write_bytes(data)
    inner, _ = innermost(rejection("import mylib"))
    assert isinstance(inner, SyntaxError)


@pytest.mark.parametrize("files", [
    {"a.py": "import b\n", "b.py": "import a\n"},
    {"a.py": "import a\n"},
    {"a.py": "from pkg import b\n", "pkg/__init__.py": "import a\n", "pkg/b.py": "import pkg\n"},
])
def test_import_cycles_are_examined_once_per_path(workdir, files):
    for path, text in files.items():
        workdir(path, text)
    assert isinstance(ast_parse("import a"), ast.Module)
    first = next(iter(files))
    workdir(first, files[first] + "import subprocess\n")
    assert str(rejection("import a")) == "Cannot import subprocess"
    workdir(first, files[first])
    *_, last = files
    workdir(last, files[last] + "x.eval\n")
    assert str(rejection("import a")) == "Cannot get attr eval"


def test_each_local_file_is_parsed_once_per_walk(workdir, monkeypatch):
    names = ["m%d" % i for i in range(8)]
    for name in names:
        workdir(name + ".py", "".join("import %s\n" % other for other in names if other != name))
    parsed = []

    def parse(source, *args, **kwargs):
        parsed.append(source)
        return ast.parse(source, *args, **kwargs)

    monkeypatch.setattr(tmod, "ast", types.SimpleNamespace(parse=parse, dump=ast.dump))
    ast_parse("import m0\nimport m1")
    assert len(parsed) == 1 + len(names)
    # the next walk starts afresh
    ast_parse("import m3")
    assert len(parsed) == 2 + 2 * len(names)


def test_deep_tree_ends_cleanly():
    code = "x = " + "+".join(["1"] * 1500)
    try:
        ast_parse(code)
    except InputRejected as exc:
        assert isinstance(innermost(exc)[0], RecursionError)
    except RecursionError:
        pass  # the parser's own limit


# --- configuration ----------------------------------------------------------


def test_reset_dis_keeps_full_lists_and_restores_narrowed():
    t = Transformer()
    pattern = t.DIS_ALLOWED_IMPORT_PATTERN
    t.reset_dis()
    assert t.DIS_ALLOWED_IMPORT_PATTERN is pattern
    t.reduce_dis(["os"])
    assert "os" not in t.DIS_ALLOWED_IMPORT
    t.reset_dis()
    assert t.DIS_ALLOWED_IMPORT is DIS_ALLOWED_IMPORT and t.DIS_ALLOWED_GLOBAL is DIS_ALLOWED_GLOBAL
    assert t.DIS_ALLOWED_IMPORT_PATTERN.match("os")


def test_equal_copies_count_as_narrowed():
    t = Transformer()
    t._reset_dis(tuple(DIS_ALLOWED_IMPORT), list(DIS_ALLOWED_GLOBAL))
    t.reset_dis()
    assert t.DIS_ALLOWED_GLOBAL is DIS_ALLOWED_GLOBAL


@pytest.mark.parametrize("r_dis, gone_import, gone_global", [
    (["os", "eval"], {"os", "eval"}, {"eval"}),
    (["open"], set(), {"open"}),
    (["os", " sys"], {"os"}, set()),
    (["not_a_name", "OS"], set(), set()),
    (("__import__",), {"__import__"}, {"__import__"}),
])
def test_reduce_dis(r_dis, gone_import, gone_global):
    t = Transformer()
    t.reduce_dis(r_dis)
    assert isinstance(t.DIS_ALLOWED_IMPORT, tuple) and isinstance(t.DIS_ALLOWED_GLOBAL, tuple)
    assert t.DIS_ALLOWED_IMPORT is not DIS_ALLOWED_IMPORT
    assert set(t.DIS_ALLOWED_IMPORT) == set(DIS_ALLOWED_IMPORT) - gone_import
    assert set(t.DIS_ALLOWED_GLOBAL) == set(DIS_ALLOWED_GLOBAL) - gone_global
    assert len(t.DIS_ALLOWED_IMPORT) == 58 - len(gone_import)
    for name in DIS_ALLOWED_IMPORT:
        assert bool(t.DIS_ALLOWED_IMPORT_PATTERN.match(name)) == (name not in gone_import)
        assert bool(t.DIS_ALLOWED_EXPR_PATTERN.search("'%s'" % name)) == (name not in gone_import)


def test_reductions_do_not_add_up_and_empty_ones_change_nothing():
    t = Transformer()
    t.reduce_dis(["os"])
    t.reduce_dis(["sys"])
    assert "os" in t.DIS_ALLOWED_IMPORT and "sys" not in t.DIS_ALLOWED_IMPORT
    held = t.DIS_ALLOWED_IMPORT
    for nothing in (None, [], ()):
        t.reduce_dis(nothing)
        assert t.DIS_ALLOWED_IMPORT is held


def test_one_name_left():
    t = Transformer()
    t.reduce_dis([n for n in DIS_ALLOWED_IMPORT if n != "redis"])
    assert t.DIS_ALLOWED_IMPORT == ("redis",)
    assert t.DIS_ALLOWED_IMPORT_PATTERN.match("a.redis") and not t.DIS_ALLOWED_IMPORT_PATTERN.match("rediscluster")
    assert t.DIS_ALLOWED_EXPR_PATTERN.search("x='redis'").group(1) == "redis"
    with pytest.raises(InputRejected, match="^Cannot import redis$"):
        t.visit(ast.parse("import redis"))
    t.visit(ast.parse("import os"))


def test_no_import_name_left_blocks_only_the_globals():
    t = Transformer()
    t.reduce_dis(list(DIS_ALLOWED_IMPORT))
    assert t.DIS_ALLOWED_IMPORT == ()
    assert set(t.DIS_ALLOWED_GLOBAL) == {"exec", "open"}
    for text in ("", "os", "a.", ".os", "''", "x=''"):
        assert t.DIS_ALLOWED_IMPORT_PATTERN.match(text) is None
        assert t.DIS_ALLOWED_EXPR_PATTERN.search(text) is None
    tree = ast.parse("import os, sys\nfrom zenvora import x\nx.eval.__subclasses__\ny.z('')\neval('1')\n")
    assert t.visit(tree) is tree
    with pytest.raises(InputRejected, match="^Cannot open$"):
        t.visit(ast.parse("open('f')"))


def test_reset_dis_with_given_lists():
    t = Transformer()
    t._reset_dis(("foo",), ("bar",))
    assert t.DIS_ALLOWED_IMPORT == ("foo",) and t.DIS_ALLOWED_GLOBAL == ("bar",)
    with pytest.raises(InputRejected, match="^Cannot bar$"):
        t.visit(ast.parse("bar"))
    with pytest.raises(InputRejected, match="^Cannot foo$"):
        t.visit(ast.parse("foo"))
    t.visit(ast.parse("import os\nexec('x')"))


@pytest.mark.parametrize("safe_mode", [(), (True,), (False,), (None,), (0,), (b"os",)])
def test_ast_parse_checks_with_full_lists_unless_given_a_string(safe_mode):
    tmod.transformer.reduce_dis(["os"])
    assert str(rejection("import os", *safe_mode)) == "Cannot import os"
    assert tmod.transformer.DIS_ALLOWED_IMPORT is DIS_ALLOWED_IMPORT


def test_ast_parse_narrows_by_a_string():
    assert isinstance(ast_parse("import requests", "requests"), ast.Module)
    assert str(rejection("import os", "requests")) == "Cannot import os"
    assert "requests" not in tmod.transformer.DIS_ALLOWED_IMPORT
    assert str(rejection("import requests")) == "Cannot import requests"
    assert isinstance(ast_parse("import os\nimport sys\n", safe_mode="os,sys"), ast.Module)
    assert str(rejection("import os, sys", "os, sys")) == "Cannot import sys"


def test_ast_parse_with_empty_string_uses_new_tuples_with_every_name():
    assert str(rejection("import os", "")) == "Cannot import os"
    assert tmod.transformer.DIS_ALLOWED_IMPORT is not DIS_ALLOWED_IMPORT
    assert set(tmod.transformer.DIS_ALLOWED_IMPORT) == set(DIS_ALLOWED_IMPORT)


def test_narrowing_survives_a_failure_until_the_next_parse():
    rejection("import os", "sys")
    assert "sys" not in tmod.transformer.DIS_ALLOWED_IMPORT
    with pytest.raises(SyntaxError):
        ast_parse("x = (")
    assert tmod.transformer.DIS_ALLOWED_IMPORT is DIS_ALLOWED_IMPORT


# --- the checker for interactive shells -------------------------------------


def load_in_child(env):
    probe = (
        "import json\nfrom zenvora.utils import transformer as t\n"
        "ipy = t.ipytransformer\n"
        "print(json.dumps(None if ipy is None else {"
        "'import': sorted(ipy.DIS_ALLOWED_IMPORT), 'global': sorted(ipy.DIS_ALLOWED_GLOBAL),"
        "'own': ipy.DIS_ALLOWED_IMPORT is t.DIS_ALLOWED_IMPORT and ipy.DIS_ALLOWED_GLOBAL is t.DIS_ALLOWED_GLOBAL,"
        "'pattern': ipy.DIS_ALLOWED_IMPORT_PATTERN.pattern, 'allowed_apis': t.allowed_apis}))\n"
        "print('allowed_apis' in vars(t))\n"
    )
    child_env = {k: v for k, v in os.environ.items() if k not in ("INNER_USER", "ALLOWED_APIS")}
    child_env.update(env)
    child_env["PYTHONPATH"] = SRC + os.pathsep + child_env.get("PYTHONPATH", "")
    out = subprocess.run([sys.executable, "-c", probe], env=child_env, capture_output=True, text=True, check=True)
    first, second = out.stdout.splitlines()
    return json.loads(first), second == "True"


@pytest.mark.parametrize("inner_user", ["", "1", "00", " 0"])
def test_no_shell_checker_for_inner_users(inner_user):
    assert load_in_child({"INNER_USER": inner_user, "ALLOWED_APIS": "os"}) == (None, False)


@pytest.mark.parametrize("env, allowed_apis, gone_import, gone_global", [
    ({}, None, set(), set()),
    ({"INNER_USER": "0"}, None, set(), set()),
    ({"ALLOWED_APIS": ""}, "", set(), set()),
    ({"INNER_USER": "0", "ALLOWED_APIS": "os,eval"}, "os,eval", {"os", "eval"}, {"eval"}),
    ({"ALLOWED_APIS": "os, sys"}, "os, sys", {"os"}, set()),
    ({"ALLOWED_APIS": "open"}, "open", set(), {"open"}),
])
def test_shell_checker_from_environment(env, allowed_apis, gone_import, gone_global):
    state, bound = load_in_child(env)
    assert bound and state["allowed_apis"] == allowed_apis
    assert state["own"] == (allowed_apis in (None, ""))
    assert state["import"] == sorted(set(DIS_ALLOWED_IMPORT) - gone_import)
    assert state["global"] == sorted(set(DIS_ALLOWED_GLOBAL) - gone_global)
    assert state["pattern"].count("|") == 2 + 57 - len(gone_import)
