"""The empty module zenvora.user_space."""
import importlib.machinery
import types

import zenvora.user_space as user_space


def test_module_defines_nothing_of_its_own():
    plain = set(vars(types.ModuleType("plain"))) | {"__file__"}
    assert isinstance(user_space.__loader__, importlib.machinery.ExtensionFileLoader)
    assert user_space.__name__ == "zenvora.user_space"
    assert set(vars(user_space)) <= plain
    assert user_space.__doc__ is None
