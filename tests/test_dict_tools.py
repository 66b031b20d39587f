"""Deep, in-place merge of zenvora.utils.dict_tools."""
import collections
import collections.abc

import pytest

from zenvora.utils import dict_tools
from zenvora.utils.dict_tools import deep_update


class MappingLike:
    """Has the methods of a mapping, but is not a Mapping."""

    def __init__(self, data):
        self.data = data

    def items(self):
        return self.data.items()

    def keys(self):
        return self.data.keys()

    def __getitem__(self, key):
        return self.data[key]


def test_module_binds_mapping():
    assert dict_tools.Mapping is collections.abc.Mapping


def test_merge_cases():
    inner_target = {"x": 1, "keep": 2}
    shared = {"new": 1}
    source_map = {"m": 1}
    target = {"both": inner_target, "t_map": {"a": 1}, "s_map": 5, "only_target": 9}
    source = {"both": {"x": 10, "deeper": {"d": 1}}, "t_map": 3, "s_map": source_map, "only_source": shared}
    assert deep_update(source, target) is None
    assert target == {"both": {"x": 10, "keep": 2, "deeper": {"d": 1}}, "t_map": 3, "s_map": {"m": 1},
                      "only_target": 9, "only_source": {"new": 1}}
    assert target["both"] is inner_target  # merged in place, never replaced
    assert target["s_map"] is source_map and target["only_source"] is shared  # shared, not copied
    shared["later"] = 1
    assert target["only_source"]["later"] == 1
    assert source == {"both": {"x": 10, "deeper": {"d": 1}}, "t_map": 3, "s_map": source_map,
                      "only_source": shared}


def test_nested_mapping_types():
    target = {"a": collections.OrderedDict(x=1)}
    deep_update({"a": collections.ChainMap({"y": 2})}, target)
    assert target == {"a": {"x": 1, "y": 2}}


def test_non_mapping_lookalike_goes_in_whole():
    lookalike = MappingLike({"y": 2})
    target = {"a": {"x": 1}}
    deep_update({"a": lookalike}, target)
    assert target["a"] is lookalike


@pytest.mark.parametrize("source", [{}, MappingLike({})])
def test_empty_source_leaves_target(source):
    target = {"a": {"b": 1}}
    deep_update(source, target)
    assert target == {"a": {"b": 1}}
    deep_update({}, None)  # the target is never touched


def test_merging_into_itself_changes_nothing():
    d = {"a": {"b": {"c": 1}}, "x": [1]}
    inner = d["a"]
    deep_update(d, d)
    assert d == {"a": {"b": {"c": 1}}, "x": [1]} and d["a"] is inner


def test_source_order_is_kept_for_new_keys():
    target = {"z": 0}
    deep_update({"b": 1, "a": 2}, target)
    assert list(target) == ["z", "b", "a"]


def itself():
    d = {}
    d["self"] = d
    return d, d


def each_other():
    a, b = {}, {}
    a["k"], b["k"] = b, a
    return a, a


def different_periods():
    a, b = {}, {}
    a["k"] = a
    b["k"] = {"k": b}
    return a, b


@pytest.mark.parametrize("make", [itself, each_other, different_periods])
def test_self_containing_mappings_are_refused(make):
    source, target = make()
    with pytest.raises(ValueError, match="contain themselves"):
        deep_update(source, target)


def test_shared_but_acyclic_mappings_merge():
    leaf = {"v": 1}
    source = {"a": leaf, "b": leaf}
    target = {"a": {"w": 1}, "b": {"w": 2}}
    deep_update(source, target)
    assert target == {"a": {"w": 1, "v": 1}, "b": {"w": 2, "v": 1}}


def test_one_sided_cycle_ends():
    source = {}
    source["k"] = source
    target = {"k": {"k": {"k": 1}}}
    deep_update(source, target)
    assert target["k"]["k"]["k"] is source


def test_deep_nesting_does_not_exhaust_the_stack():
    def chain(depth, leaf):
        node = leaf
        for _ in range(depth):
            node = {"k": node}
        return node

    target = chain(50000, {"old": 1})
    deep_update(chain(50000, {"new": 2}), target)
    node = target
    while "k" in node:
        node = node["k"]
    assert node == {"old": 1, "new": 2}


class RefusingTarget(dict):
    def __setitem__(self, key, value):
        if key == "bad":
            raise RuntimeError("refused")
        super().__setitem__(key, value)


@pytest.mark.parametrize("source, target, error", [
    (None, {}, AttributeError),
    ({"a": 1}, None, AttributeError),
    (MappingLike({"a": 1, "bad": 2, "c": 3}), RefusingTarget(), RuntimeError),
])
def test_errors_stop_where_they_are(source, target, error):
    with pytest.raises(error):
        deep_update(source, target)
    if isinstance(target, RefusingTarget):
        assert target == {"a": 1}


@pytest.mark.parametrize("items, error, message", [
    ([(1, 2, 3)], ValueError, "too many values to unpack"),
    ([(1,)], ValueError, "not enough values to unpack"),
    ([5], TypeError, "cannot unpack non-iterable int object"),
])
def test_items_that_are_not_pairs(items, error, message):
    class Source:
        def items(self):
            return items

    with pytest.raises(error, match=message):
        deep_update(Source(), {})


def test_source_changed_while_merging():
    source = {"a": 1, "b": 2}

    class Growing(dict):
        def __setitem__(self, key, value):
            source["added"] = 1
            super().__setitem__(key, value)

    with pytest.raises(RuntimeError, match="changed size"):
        deep_update(source, Growing())
