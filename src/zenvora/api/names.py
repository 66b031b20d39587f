"""Stands in for the outside name lists that the argument rules of the strategy API check against."""

# Tenors of the yield curve, shortest first.
VALID_TENORS = ["0S", "1M", "2M", "3M", "6M", "9M", "1Y", "2Y", "3Y", "4Y", "5Y", "6Y", "7Y", "8Y", "9Y",
                "10Y", "15Y", "20Y", "30Y", "40Y", "50Y"]

# Fields of the daily bars that the data source serves.
VALID_HISTORY_FIELDS = ["datetime", "open", "high", "low", "close", "volume", "total_turnover",
                        "limit_up", "limit_down", "open_interest", "basis_spread", "settlement",
                        "prev_settlement", "acc_net_value", "unit_net_value", "discount_rate"]

# Instrument types, with the aliases "Stock" (CS) and "Fund" (the listed fund types).
VALID_INSTRUMENT_TYPES = ["CS", "ETF", "LOF", "SF", "FenjiA", "FenjiB", "FenjiMu", "INDX", "Future",
                          "PublicFund", "Stock", "Fund"]
