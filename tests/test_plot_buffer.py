"""The store of plot series."""
import collections
import datetime

import pytest

import zenvora.utils.plot_buffer as plot_buffer_module
from zenvora.utils.plot_buffer import PlotBuffer

D1, D2, D3 = (datetime.date(2024, 3, d) for d in (1, 4, 5))


def test_new_store_is_an_empty_defaultdict_of_dicts():
    plots = PlotBuffer().get_plots()
    assert type(plots) is collections.defaultdict and plots.default_factory is dict
    assert plots == {}
    assert PlotBuffer().get_plots() is not plots


@pytest.mark.parametrize("points, expected", [
    ([(D1, "nav", 1.0), (D1, "nav", 2.0)], {"nav": [(D1, 2.0)]}),
    ([(D1, "nav", 1.0), (D2, "nav", 2.0), (D1, "nav", 3.0)], {"nav": [(D1, 3.0), (D2, 2.0)]}),
    ([(D1, "nav", 1.0), (D1, "cash", 5)], {"nav": [(D1, 1.0)], "cash": [(D1, 5)]}),
    ([(D2, "b", 1), (D1, "a", 2), (D3, "b", 3)], {"b": [(D2, 1), (D3, 3)], "a": [(D1, 2)]}),
], ids=["same date replaces", "replaced date keeps its place", "two series", "first-recorded order"])
def test_one_value_per_series_and_date_in_recording_order(points, expected):
    store = PlotBuffer()
    for dt, name, value in points:
        assert store.add_plot(dt, name, value) is None
    plots = store.get_plots()
    assert list(plots) == list(expected)
    assert {name: list(series.items()) for name, series in plots.items()} == expected


def test_values_are_kept_unchanged():
    store = PlotBuffer()
    marker = object()
    store.add_plot(dt=D1, series_name="n", value=7)
    store.add_plot(D1, "o", marker)
    store.add_plot(D1, "nan", float("nan"))
    plots = store.get_plots()
    assert type(plots["n"][D1]) is int
    assert plots["o"][D1] is marker


def test_get_plots_is_the_live_mapping():
    store = PlotBuffer()
    plots = store.get_plots()
    store.add_plot(D1, "nav", 1)
    assert plots == {"nav": {D1: 1}}
    assert plots["never"] == {}  # created by the look-up, seen by later readers
    assert store.get_plots()["never"] == {} and "never" in store.get_plots()


def test_unhashable_keys_raise_type_error():
    store = PlotBuffer()
    with pytest.raises(TypeError):
        store.add_plot(D1, ["not", "hashable"], 1)
    with pytest.raises(TypeError):
        store.add_plot({}, "nav", 1)
    with pytest.raises(TypeError):
        store.add_plot(D1, "nav")


def test_module_namespace():
    assert [n for n in vars(plot_buffer_module) if not n.startswith("__")] == ["defaultdict", "PlotBuffer"]
    assert plot_buffer_module.defaultdict is collections.defaultdict
    assert PlotBuffer.__doc__ is None and PlotBuffer.__bases__ == (object,)
    assert [n for n in vars(PlotBuffer) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "add_plot", "get_plots"]
