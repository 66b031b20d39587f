"""Text and dictionary forms of objects from zenvora.utils.repr."""
import pytest

from zenvora.utils import repr as zrepr
from zenvora.utils.repr import dict_repr, iter_properties_of_class, properties, property_repr, slots, slots_repr


class Calls:
    """Records which getters ran."""

    def __init__(self):
        self.ran = []


class Trade:
    def __init__(self, trade_id):
        self._id = trade_id

    @property
    def trade_id(self):
        return self._id

    def __simple_object__(self):
        return properties(self)

    __repr__ = property_repr


class Base:
    __abandon_properties__ = ["retired"]

    def __init__(self):
        self.calls = Calls()

    @property
    def quantity(self):
        self.calls.ran.append("Base.quantity")
        return 10

    @property
    def _hidden(self):
        return "hidden"

    @property
    def retired(self):
        self.calls.ran.append("retired")
        return 0

    @property
    def positions(self):
        return {"000001.XSHE": 1, "600000.XSHG": 2}

    plain = 5

    def method(self):
        return 1

    __repr__ = property_repr


class Child(Base):
    @property
    def quantity(self):
        self.calls.ran.append("Child.quantity")
        return 20

    @property
    def trade(self):
        return Trade(7)

    @property
    def trades(self):
        return [Trade(1), Trade(2)]


class Retiring(Base):
    __abandon_properties__ = ["quantity"]


def test_names_and_order_over_the_hierarchy():
    obj = Child()
    form = properties(obj)
    assert list(form) == ["quantity", "trade", "trades", "positions"]
    assert form["quantity"] == 20
    # the override's getter runs once for each class that defines the name
    assert obj.calls.ran == ["Child.quantity", "Child.quantity"]


def test_values_are_converted():
    form = properties(Child())
    assert form["positions"] == ["000001.XSHE", "600000.XSHG"]
    assert form["trade"] == {"trade_id": 7}
    assert [t.trade_id for t in form["trades"]] == [1, 2]


def test_text_form_nests_model_objects():
    text = repr(Child())
    assert text == ("Child({'quantity': 20, 'trade': {'trade_id': 7}, 'trades': [Trade({'trade_id': 1}), "
                    "Trade({'trade_id': 2})], 'positions': ['000001.XSHE', '600000.XSHG']})")


def test_retired_name_is_skipped_without_running_its_getter():
    obj = Base()
    assert "retired" not in properties(obj)
    assert "retired" not in obj.calls.ran


def test_subclass_without_own_list_uses_its_bases():
    class Plain(Base):
        @property
        def retired(self):
            raise AssertionError("retired getter ran")

    assert "retired" not in properties(Plain())


def test_name_retired_only_by_a_subclass_is_listed_in_the_base_pass():
    obj = Retiring()
    assert list(properties(obj)) == ["quantity", "positions"]
    assert obj.calls.ran == ["Base.quantity"]


def test_empty_form():
    class Bare:
        pass

    assert properties(Bare()) == {}
    assert property_repr(Bare()) == "Bare({})"


@pytest.mark.parametrize("make, error", [
    (lambda: type("Raising", (), {"value": property(lambda self: 1 / 0)})(), ZeroDivisionError),
    (lambda: type("NoneHeld", (), {"positions": property(lambda self: None)})(), AttributeError),
    (lambda: type("BadSimple", (), {"value": property(lambda self: Exploding())})(), RuntimeError),
])
def test_errors_propagate_from_both_forms(make, error):
    obj = make()
    with pytest.raises(error):
        properties(obj)
    with pytest.raises(error):
        property_repr(obj)


class Exploding:
    def __simple_object__(self):
        raise RuntimeError("boom")


class LookupFails:
    def __getattr__(self, name):
        raise ValueError(name)


def test_failed_simple_object_lookup_keeps_the_value():
    value = LookupFails()
    holder = type("Holder", (), {"value": property(lambda self: value)})()
    assert properties(holder) == {"value": value}


def test_abandon_lookup_errors_other_than_attribute_error_propagate():
    class Meta(type):
        def __getattribute__(cls, name):
            if name == "__abandon_properties__":
                raise KeyError(name)
            return super().__getattribute__(name)

    class Odd(metaclass=Meta):
        pass

    with pytest.raises(KeyError):
        properties(Odd())


def test_class_name_is_that_of_the_instance():
    class Sub(Child):
        pass

    assert repr(Sub()).startswith("Sub({'quantity': 20")


def test_iter_properties_of_class_is_lazy_and_own_only():
    it = iter_properties_of_class(5)  # nothing read yet
    with pytest.raises(TypeError):
        next(it)
    assert list(it) == []
    assert list(iter_properties_of_class(Base)) == ["quantity", "_hidden", "retired", "positions"]
    assert list(iter_properties_of_class(type("Inherits", (Base,), {}))) == []


def test_slots():
    class Point:
        __slots__ = ("x", "_y")

        def __init__(self):
            self.x, self._y = 1, 2

    class Point3(Point):
        __slots__ = ("z",)

    class Single:
        __slots__ = "name"

    p3 = Point3()
    p3.z = 3
    single = Single()
    single.name = "n"
    assert slots(Point()) == {"x": 1, "_y": 2}
    assert slots(p3) == {"z": 3}
    assert slots(single) == {"name": "n"}
    assert slots_repr(Point()) == "Point({'x': 1, '_y': 2})"
    with pytest.raises(AttributeError):
        slots(Point3())


def test_dict_repr_keeps_public_attributes_in_order():
    class Record:
        pass

    r = Record()
    r.b, r._secret, r.a = 1, 2, 3
    assert dict_repr(r) == "Record({'b': 1, 'a': 3})"
    with pytest.raises(AttributeError):
        dict_repr(5)


@pytest.mark.parametrize("name", ["property_repr", "slots_repr", "dict_repr", "properties", "slots",
                                  "iter_properties_of_class"])
def test_functions_take_one_argument(name):
    class Empty:
        __slots__ = ("__dict__",)

    fn = getattr(zrepr, name)
    keyword, value = ("cls", Empty) if name == "iter_properties_of_class" else ("inst", Empty())
    list(fn(**{keyword: value}))
    with pytest.raises(TypeError):
        fn()
    with pytest.raises(TypeError):
        fn(value, value)
    with pytest.raises(TypeError):
        fn(other=value)


def test_iterator_stepped_again_from_a_class_lookup_is_refused():
    seen = {}

    class Meta(type):
        def __getattribute__(cls, name):
            it = seen.pop("it", None)
            if it is not None:
                seen["inner"] = list(it)  # steps the iterator while it is stepping
            return super().__getattribute__(name)

    class Odd(metaclass=Meta):
        plain = 1

        @property
        def a(self):
            return 1

    it = iter_properties_of_class(Odd)
    seen["it"] = it
    with pytest.raises(ValueError, match="already executing"):
        next(it)
    assert list(it) == []
