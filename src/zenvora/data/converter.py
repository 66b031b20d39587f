"""Stands in for the outside bar converters of the data bundle: types and scales the daily-bar columns."""
import numpy as np

# Prices are stored as integers in ten-thousandths of a yuan.
PRICE_SCALE = 10000.0


class DayBarConverter(object):
    """Prices come out as float64 divided by PRICE_SCALE; the fields in
    `float_fields` (volume among them) as float64; every other field as stored.
    field_type refuses a price or a float field stored as anything but
    numbers (integers or floats of any size and byte order)."""

    def __init__(self, price_fields, float_fields=("volume",)):
        self._prices = frozenset(price_fields)
        self._floats = frozenset(float_fields)

    def field_type(self, name, dtype):
        if name in self._prices or name in self._floats:
            if dtype.kind not in "iuf":
                raise ValueError("{} is stored as numbers (integers or floats), not {!r}".format(name, dtype.str))
            return np.float64
        return dtype

    def convert(self, name, values):
        if name in self._prices:
            return np.asarray(values, dtype=np.float64) / PRICE_SCALE
        if name in self._floats:
            return np.asarray(values, dtype=np.float64)
        return values


_BAR_PRICES = ("open", "close", "high", "low", "limit_up", "limit_down")

StockBarConverter = DayBarConverter(_BAR_PRICES, ("volume", "total_turnover"))
IndexBarConverter = DayBarConverter(("open", "close", "high", "low"), ("volume", "total_turnover"))
FutureDayBarConverter = DayBarConverter(_BAR_PRICES + ("settlement", "prev_settlement"),
                                        ("volume", "total_turnover", "open_interest"))
FundDayBarConverter = DayBarConverter(_BAR_PRICES + ("acc_net_value", "unit_net_value"),
                                      ("volume", "total_turnover", "discount_rate"))
PublicFundDayBarConverter = DayBarConverter(("acc_net_value", "unit_net_value"), ("volume",))
