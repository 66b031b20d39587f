"""The memoiser registry and the UTF-8 helpers of zenvora.utils.compat."""
import functools
import inspect

import pytest

from zenvora.utils import compat
from zenvora.utils.compat import clear_all_cached_functions, from_utf8, lru_cache, to_utf8


def counting(calls):
    def square(x, unit=1):
        calls.append(x)
        return x * x * unit
    return square


def test_module_names_in_order():
    names = [n for n in vars(compat) if not n.startswith("__")]
    assert names == ["to_utf8", "from_utf8", "origin_lru_cache", "cached_functions", "lru_cache",
                     "clear_all_cached_functions", "signature"]
    assert compat.origin_lru_cache is functools.lru_cache
    assert compat.signature is inspect.signature


def test_decorator_memoises_and_registers():
    before = len(compat.cached_functions)
    calls = []
    decorator = lru_cache(None)
    assert decorator.__qualname__ == "lru_cache.<locals>.decorator"
    f = decorator(counting(calls))
    g = decorator(counting(calls))
    assert compat.cached_functions[before:] == [f, g]
    assert [f(3, 1), f(3, 1), f(3.0, 1), g(3, 1)] == [9, 9, 9, 9]
    assert calls == [3, 3]  # (3, 1) and (3.0, 1) share an entry; g has its own cache


@pytest.mark.parametrize("maxsize, kept_first", [(2, False), (None, True)])
def test_bound_drops_least_recently_used(maxsize, kept_first):
    calls = []
    f = lru_cache(maxsize)(counting(calls))
    for x in (1, 2, 3):
        f(x)
    f(1)
    assert calls == ([1, 2, 3] if kept_first else [1, 2, 3, 1])


def test_bound_of_10240():
    calls = []
    f = lru_cache(10240)(counting(calls))
    for x in range(10241):
        f(x)
    assert f.cache_info().currsize == 10240
    f(1)
    f(0)
    assert calls[-1] == 0 and calls.count(1) == 1


def test_bad_size_fails_when_applied_and_registers_nothing():
    decorator = lru_cache("big")
    before = list(compat.cached_functions)
    with pytest.raises(TypeError):
        decorator(counting([]))
    assert compat.cached_functions == before


def test_origin_is_looked_up_at_each_decoration(monkeypatch):
    decorator = lru_cache(4)
    seen = []

    def fake(*args, **kwargs):
        seen.append(args)
        return functools.lru_cache(*args, **kwargs)

    monkeypatch.setattr(compat, "origin_lru_cache", fake)
    decorator(counting([]))
    assert seen == [(4,)]


@pytest.mark.parametrize("name, use", [
    ("origin_lru_cache", lambda: lru_cache(None)(counting([]))),
    ("cached_functions", lambda: lru_cache(None)(counting([]))),
    ("cached_functions", clear_all_cached_functions),
])
def test_module_names_read_at_call_time_fail_as_unbound_globals(monkeypatch, name, use):
    monkeypatch.delattr(compat, name)
    with pytest.raises(NameError, match=name):
        use()


def test_keyword_arguments_are_kept_as_a_copy():
    options = {"maxsize": 1}
    decorator = lru_cache(**options)
    options["maxsize"] = "not a size"
    assert decorator(counting([])).cache_info().maxsize == 1


def test_unhashable_argument_caches_nothing():
    calls = []
    f = lru_cache(None)(counting(calls))
    with pytest.raises(TypeError):
        f([1])
    assert f.cache_info().currsize == 0


def test_clear_all_empties_every_cache_and_keeps_the_registry():
    calls = []
    f = lru_cache(None)(counting(calls))
    f(2)
    size = len(compat.cached_functions)
    assert clear_all_cached_functions() is None
    assert len(compat.cached_functions) == size
    f(2)
    assert calls == [2, 2]


def test_clear_all_stops_at_an_entry_without_cache_clear(monkeypatch):
    calls = []
    first = lru_cache(None)(counting(calls))
    after = functools.lru_cache(None)(counting(calls))
    first(1)
    after(1)
    monkeypatch.setattr(compat, "cached_functions", [first, object(), after])
    with pytest.raises(AttributeError):
        clear_all_cached_functions()
    assert first.cache_info().currsize == 0 and after.cache_info().currsize == 1


@pytest.mark.parametrize("value", [b"\xe4\xb8\xad", "中", None, 7])
def test_to_utf8_returns_its_argument(value):
    assert to_utf8(value) is value


@pytest.mark.parametrize("value, expected", [
    (b"\xe4\xb8\xad", "中"),
    (bytearray(b"abc"), "abc"),
])
def test_from_utf8_decodes(value, expected):
    assert from_utf8(value) == expected


@pytest.mark.parametrize("value", ["中", None, 1.5])
def test_from_utf8_passes_through_what_cannot_decode(value):
    assert from_utf8(value) is value


def test_from_utf8_refuses_invalid_bytes():
    with pytest.raises(UnicodeDecodeError):
        from_utf8(b"\xff")


def test_from_utf8_lets_other_errors_out():
    class Broken:
        def decode(self, encoding):
            raise KeyError(encoding)

    with pytest.raises(KeyError):
        from_utf8(Broken())
