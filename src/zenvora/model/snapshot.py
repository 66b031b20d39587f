"""Stands in for the outside snapshot model of zenvora.model.snapshot (SnapshotObject)."""
import datetime

import numpy as np

_COMMON_FIELDS = ("datetime", "open", "high", "low", "last", "volume", "total_turnover", "prev_close",
                  "limit_up", "limit_down")
_FUTURE_FIELDS = _COMMON_FIELDS + ("open_interest", "settlement", "prev_settlement")
_NAMES = frozenset(_FUTURE_FIELDS)


class SnapshotObject(object):
    def __init__(self, instrument, data, dt=None):
        self._instrument = instrument
        self._data = data
        self._dt = dt

    @classmethod
    def fields_for_(cls, instrument):
        return _FUTURE_FIELDS if instrument.type == "Future" else _COMMON_FIELDS

    @property
    def instrument(self):
        return self._instrument

    @property
    def order_book_id(self):
        return self._instrument.order_book_id

    @property
    def datetime(self):
        if self._data is not None and "datetime" in self._data:
            stamp = int(self._data["datetime"])
            return datetime.datetime.strptime(str(stamp), "%Y%m%d%H%M%S")
        return self._dt

    def __getattr__(self, name):
        if name in _NAMES and "_data" in self.__dict__:
            data = self.__dict__["_data"]
            return np.nan if data is None else data.get(name, np.nan)
        raise AttributeError(name)

    def __repr__(self):
        items = {} if self._data is None else {k: v for k, v in self._data.items() if k != "datetime"}
        return "Snapshot(order_book_id={!r}, datetime={!r}, {})".format(self.order_book_id, self.datetime, items)
