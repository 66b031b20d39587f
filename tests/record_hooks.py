"""Ways a test changes how a record class makes its instances: a subclass
with its own __init__, a replaced __init__ or a replaced __setattr__, each
noting what runs in `seen`."""


def creation_hooks(monkeypatch, base, how, seen):
    """The class to make instances of, `base` changed as `how` names."""
    if how == "subclass":
        class Sub(base):
            def __init__(self):
                seen.append("init")
                super().__init__()
        return Sub
    if how == "init":
        original = base.__init__

        def init(self):
            seen.append("init")
            original(self)
        monkeypatch.setattr(base, "__init__", init)
    elif how == "setattr":
        def setattr_(self, name, value):
            seen.append(name)
            object.__setattr__(self, name, value)
        monkeypatch.setattr(base, "__setattr__", setattr_)
    return base
