"""The on-disk state provider: one file per key, rewritten whole."""
import os
import pathlib
import resource
import stat
import subprocess
import sys

import pytest

import zenvora.utils.file_state_provider as fsp_module
from child import run_child
from zenvora.interface import AbstractPersistProvider
from zenvora.utils.file_state_provider import FileStateProvider


@pytest.fixture
def state_dir(tmp_path):
    return tmp_path / "state"


@pytest.fixture
def provider(state_dir):
    return FileStateProvider(str(state_dir))


def files_in(path):
    return sorted(p.name for p in pathlib.Path(path).iterdir())


def test_module_namespace_and_class():
    assert [n for n in vars(fsp_module) if not n.startswith("__")] == ["os", "AbstractPersistProvider",
                                                                        "FileStateProvider"]
    assert fsp_module.os is os and fsp_module.AbstractPersistProvider is AbstractPersistProvider
    assert FileStateProvider.__bases__ == (AbstractPersistProvider,)
    assert [n for n in vars(FileStateProvider) if not n.startswith("_") or n == "__init__"] == [
        "__init__", "store", "load"]
    assert FileStateProvider.__abstractmethods__ == frozenset()


# --------------------------------------------------------------------------
# Construction

def test_constructor_creates_the_directory_with_its_parents(tmp_path):
    path = tmp_path / "a" / "b" / "state"
    p = FileStateProvider(path=str(path))
    assert path.is_dir() and p._path == str(path) and vars(p) == {"_path": str(path)}


def test_existing_directory_keeps_its_files(state_dir):
    state_dir.mkdir()
    (state_dir / "portfolio").write_bytes(b"saved before")
    p = FileStateProvider(str(state_dir))
    assert p.load("portfolio") == b"saved before"


def test_default_path_is_relative_to_the_working_directory_at_each_call(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    p = FileStateProvider()
    assert p._path == "./persist" and (tmp_path / "persist").is_dir()
    p.store("universe", b"[]")
    assert (tmp_path / "persist" / "universe").read_bytes() == b"[]"
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    assert p.load("universe") is None


def test_unusable_directory_shows_only_on_use(tmp_path):
    regular = tmp_path / "file"
    regular.write_bytes(b"x")
    p = FileStateProvider(str(regular))
    with pytest.raises(OSError):
        p.store("k", b"1")
    assert p.load("k") is None and regular.read_bytes() == b"x"

    not_a_path = FileStateProvider(12)
    with pytest.raises(TypeError):
        not_a_path.store("k", b"1")
    with pytest.raises(TypeError):
        not_a_path.load("k")


def test_missing_directory(tmp_path, state_dir):
    p = FileStateProvider(str(state_dir))
    state_dir.rmdir()
    assert p.load("k") is None
    with pytest.raises(FileNotFoundError) as info:
        p.store("k", b"1")
    assert info.value.filename == os.path.join(str(state_dir), "k")
    assert not state_dir.exists()


# --------------------------------------------------------------------------
# Storing and loading

@pytest.mark.parametrize("value", [b"", b"x", b"\x00\xff\x00 binary", bytes(range(256)) * 4096],
                         ids=["empty", "one byte", "binary", "1 MiB"])
def test_round_trip(provider, state_dir, value):
    assert provider.store("key", value) is None
    assert (state_dir / "key").read_bytes() == value
    loaded = provider.load("key")
    assert type(loaded) is bytes and loaded == value


def test_arguments_by_keyword_and_large_file_flag(provider):
    provider.store(key="k", value=b"abc")
    assert provider.load("k", True) == provider.load("k", large_file=True) == provider.load(key="k") == b"abc"


def test_second_value_replaces_the_first_whole(provider, state_dir):
    provider.store("k", b"a much longer first value")
    provider.store("k", b"short")
    assert provider.load("k") == b"short"
    assert files_in(state_dir) == ["k"]  # no temporary file left behind


def test_never_stored_key_loads_none(provider):
    assert provider.load("never") is None


class Bytes(bytes):
    pass


@pytest.mark.parametrize("value", ["text", bytearray(b"x"), memoryview(b"x"), None, 1])
def test_non_bytes_value_is_refused_before_touching_the_file(provider, state_dir, value):
    provider.store("k", b"old")
    with pytest.raises(AssertionError, match="^value must be bytes$"):
        provider.store("k", value)
    assert provider.load("k") == b"old" and files_in(state_dir) == ["k"]
    provider.store("k", Bytes(b"subclass"))
    assert provider.load("k") == b"subclass"


def test_without_assertions_the_write_decides(tmp_path):
    code = (
        "import sys\n"
        "from zenvora.utils.file_state_provider import FileStateProvider\n"
        "p = FileStateProvider(sys.argv[1])\n"
        "p.store('k', bytearray(b'array'))\n"
        "print(p.load('k'))\n"
        "try:\n"
        "    p.store('k', 'text')\n"
        "except TypeError:\n"
        "    print('TypeError', p.load('k'))\n"
    )
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(fsp_module.__file__).parents[2]))
    out = subprocess.run([sys.executable, "-O", "-c", code, str(tmp_path)], capture_output=True, text=True,
                         check=True, env=env).stdout
    assert out.split("\n")[:2] == ["b'array'", "TypeError b'array'"]


def test_key_naming_a_directory(provider, state_dir):
    (state_dir / "sub").mkdir()
    with pytest.raises(IsADirectoryError):
        provider.store("sub", b"1")
    assert provider.load("sub") is None
    assert files_in(state_dir) == ["sub"]


# --------------------------------------------------------------------------
# Keys that would leave the state directory

@pytest.mark.parametrize("key", ["..", "../escape", "sub/../../escape", "/abs", "a\x00b", b"../escape",
                                 pathlib.PurePath("..")],
                         ids=["dot-dot", "climbing", "climbing through a subdirectory", "absolute", "NUL",
                              "bytes climbing", "path object"])
def test_keys_that_leave_the_state_directory_are_refused(tmp_path, key):
    state = tmp_path / "deep" / "state"
    p = FileStateProvider(os.fsencode(state) if isinstance(key, bytes) else str(state))
    (tmp_path / "deep" / "escape").write_bytes(b"outside")
    with pytest.raises(ValueError, match="invalid persist key .*inside the state directory"):
        p.store(key, b"payload")
    with pytest.raises(ValueError, match="invalid persist key"):
        p.load(key)
    assert files_in(state) == []
    assert (tmp_path / "deep" / "escape").read_bytes() == b"outside"
    assert files_in(tmp_path / "deep") == ["escape", "state"]


@pytest.mark.parametrize("key", ["", ".", "sub/key", b""], ids=["empty", "dot", "missing subdirectory", "bytes empty"])
def test_keys_the_file_system_cannot_store_fail_there(tmp_path, key):
    state = tmp_path / "state"
    p = FileStateProvider(os.fsencode(state) if isinstance(key, bytes) else str(state))
    with pytest.raises(OSError):
        p.store(key, b"payload")
    assert p.load(key) is None
    assert files_in(state) == []


def test_key_in_an_existing_subdirectory(provider, state_dir):
    (state_dir / "sub").mkdir()
    provider.store("sub/key", b"v")
    assert (state_dir / "sub" / "key").read_bytes() == b"v" and provider.load("sub/key") == b"v"


@pytest.mark.parametrize("key", ["portfolio", "core.objects", "..hidden", "名字", "a b", "x" * 255])
def test_plain_names_are_accepted(provider, state_dir, key):
    provider.store(key, b"v")
    assert provider.load(key) == b"v" and files_in(state_dir) == [key]


def test_non_text_keys_fail_in_the_path_joining(provider):
    for key in (None, 3):
        with pytest.raises(TypeError):
            provider.store(key, b"v")
        with pytest.raises(TypeError):
            provider.load(key)


# --------------------------------------------------------------------------
# Replacing a file safely

def test_failed_write_keeps_the_previous_state(provider, state_dir):
    provider.store("portfolio", b"good state")
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (64, hard))  # writes past 64 bytes fail with EFBIG
    try:
        with pytest.raises(OSError) as info:
            provider.store("portfolio", b"x" * 10000)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    assert info.value.filename == os.path.join(str(state_dir), "portfolio")
    assert provider.load("portfolio") == b"good state"
    assert files_in(state_dir) == ["portfolio"]


def test_replacing_keeps_the_file_permissions(provider, state_dir):
    provider.store("k", b"1")
    os.chmod(state_dir / "k", 0o640)
    provider.store("k", b"2")
    assert stat.S_IMODE(os.stat(state_dir / "k").st_mode) == 0o640


def test_new_file_permissions_follow_the_umask(provider, state_dir):
    old = os.umask(0o027)
    try:
        provider.store("k", b"1")
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(state_dir / "k").st_mode) == 0o640


def test_a_symlinked_key_writes_the_file_the_link_names(provider, state_dir, tmp_path):
    outside = tmp_path / "outside"
    outside.write_bytes(b"before")
    os.symlink(outside, state_dir / "link")
    os.symlink("link", state_dir / "chain")  # relative, through another link
    assert provider.load("link") == b"before"
    provider.store("chain", b"new")
    assert outside.read_bytes() == b"new"
    assert os.readlink(state_dir / "link") == str(outside) and os.readlink(state_dir / "chain") == "link"
    os.symlink("made-by-store", state_dir / "dangling")
    provider.store("dangling", b"created")
    assert (state_dir / "made-by-store").read_bytes() == b"created" and (state_dir / "dangling").is_symlink()
    assert files_in(state_dir) == ["chain", "dangling", "link", "made-by-store"]
    assert files_in(tmp_path) == ["outside", "state"]


NOT_REGULAR = r"""if True:
    import os, resource, sys
    from zenvora.utils.file_state_provider import FileStateProvider
    state = sys.argv[1]
    p = FileStateProvider(state)
    os.symlink("/dev/zero", os.path.join(state, "zero"))
    os.symlink("/dev/null", os.path.join(state, "null"))
    os.mkfifo(os.path.join(state, "fifo"))
    if not os.environ.get("ZV_NO_MEMORY_LIMIT"):  # a sanitizer's shadow memory needs more
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, resource.RLIM_INFINITY))
    fds = sorted(os.listdir("/proc/self/fd"))
    for key in ("zero", "null", "fifo"):
        for call in (lambda: p.load(key), lambda: p.store(key, b"state")):
            try:
                call()
                print(key, "passed")
            except OSError as e:
                print(key, type(e).__name__, e)
    assert sorted(os.listdir("/proc/self/fd")) == fds, "file descriptors leaked"
    print(sorted(os.listdir(state)), os.readlink(os.path.join(state, "null")))
"""


def test_what_is_not_a_regular_file_is_refused(state_dir):
    state_dir.mkdir()
    lines = run_child(NOT_REGULAR, state_dir, timeout=30).splitlines()
    for key, line in zip(["zero"] * 2 + ["null"] * 2 + ["fifo"] * 2, lines):
        path = os.path.join(str(state_dir), key)
        assert line == "{} OSError state file {!r} is not a regular file".format(key, path)
    assert lines[6:] == ["['fifo', 'null', 'zero'] /dev/null"]
    assert stat.S_ISFIFO(os.lstat(state_dir / "fifo").st_mode)


# Runs as root without the capabilities that override file permissions, so
# that the permission bits decide as they do for any other user.
PERMISSIONS = r"""if True:
    import ctypes, os, sys
    if os.geteuid() == 0:
        libc = ctypes.CDLL(None, use_errno=True)
        class Header(ctypes.Structure):
            _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]
        class Data(ctypes.Structure):
            _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32),
                        ("inheritable", ctypes.c_uint32)]
        header, data = Header(0x20080522, 0), (Data * 2)()
        assert libc.capget(ctypes.byref(header), data) == 0
        for bit in (1, 2, 3):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER
            data[0].effective &= ~(1 << bit)
        assert libc.capset(ctypes.byref(header), data) == 0
    from zenvora.utils.file_state_provider import FileStateProvider
    root = sys.argv[1]

    def outcome(call):
        try:
            call()
            return "stored"
        except OSError as e:
            return type(e).__name__

    # a read-only file in a writable directory
    p = FileStateProvider(os.path.join(root, "a"))
    p.store("k", b"old")
    os.chmod(os.path.join(root, "a", "k"), 0o444)
    print(outcome(lambda: open(os.path.join(root, "a", "k"), "wb")), outcome(lambda: p.store("k", b"new")),
          p.load("k"), sorted(os.listdir(os.path.join(root, "a"))))
    # a writable file in a directory that takes no new files
    p = FileStateProvider(os.path.join(root, "b"))
    p.store("k", b"a longer old state")
    os.chmod(os.path.join(root, "b"), 0o555)
    print(outcome(lambda: p.store("k", b"new")), p.load("k"), sorted(os.listdir(os.path.join(root, "b"))),
          outcome(lambda: p.store("other", b"new")))
"""


def test_store_keeps_the_permission_rules_of_a_plain_open(tmp_path):
    lines = run_child(PERMISSIONS, tmp_path).splitlines()
    assert lines == ["PermissionError PermissionError b'old' ['k']",
                     "stored b'new' ['k'] PermissionError"]


LEFTOVER = ".portfolio.4242-0-17.tmp"


def test_leftover_temporary_files_go_when_their_key_is_next_stored(provider, state_dir):
    import fcntl
    leftovers = [LEFTOVER, ".portfolio.1-2-3.tmp", ".portfolio.1-2-3.tmp.bak", ".universe.1-2-3.tmp", "portfolio.1-2-3.tmp"]
    for name in leftovers:
        (state_dir / name).write_bytes(b"half a state")
    in_progress = state_dir / ".portfolio.77-1-2.tmp"
    with open(in_progress, "wb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)  # a store of another process, not yet renamed
        provider.store("portfolio", b"state")
        assert files_in(state_dir) == sorted([".portfolio.1-2-3.tmp.bak", ".portfolio.77-1-2.tmp",
                                              ".universe.1-2-3.tmp", "portfolio", "portfolio.1-2-3.tmp"])
    assert provider.load("portfolio") == b"state"


@pytest.mark.parametrize("key", [LEFTOVER, "sub/" + LEFTOVER])
def test_keys_of_the_temporary_form_are_refused(provider, state_dir, key):
    (state_dir / "sub").mkdir()
    (state_dir / key).write_bytes(b"half a state")
    with pytest.raises(ValueError, match="invalid persist key .*temporary files"):
        provider.load(key)
    with pytest.raises(ValueError, match="invalid persist key .*temporary files"):
        provider.store(key, b"state")
    assert (state_dir / key).read_bytes() == b"half a state"
