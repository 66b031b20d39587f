"""The market's cost rules written down for the tests, apart from the broker's
code: the default stock commission, the stamp duty dates and the futures and
fund rates of the reference tables."""
from zenvora.data.contract_info_cn import CN_FUTURE_INFO
from zenvora.data.mutual_fund_fee import MUTUAL_FUND_FEE

COMMISSION_RATE = 0.0003
MIN_COMMISSION = 5.0

# (first day in force, buys, sells), as the statute dates them.
STAMP_DUTY = [(19970512, 0.005, 0.005), (19980612, 0.004, 0.004), (20011116, 0.002, 0.002),
              (20050124, 0.001, 0.001), (20070530, 0.003, 0.003), (20080424, 0.001, 0.001),
              (20080919, 0.0, 0.001), (20230828, 0.0, 0.0005)]


def commission(value, rate=COMMISSION_RATE, minimum=MIN_COMMISSION):
    """Commission of one stock, ETF or exchange fund fill of `value` yuan."""
    return max(value * rate, minimum)


def stamp_duty(day, buy):
    """The stamp duty rate of a stock trade on day (YYYYMMDD)."""
    rates = [(b if buy else s) for first, b, s in STAMP_DUTY if first <= day]
    return rates[-1] if rates else 0.0


def future_commission(underlying, price, opened=0, closed=0, closed_today=0, multiplier=1.0):
    """Commission of opening `opened`, closing `closed` older and `closed_today` same-day contracts."""
    info = CN_FUTURE_INFO[underlying]["speculation"]
    by_money = info["commission_type"].name == "BY_MONEY"
    total = 0.0
    for key, quantity in (("open_commission_ratio", opened), ("close_commission_ratio", closed),
                          ("close_commission_today_ratio", closed_today)):
        total += info[key] * (price * quantity * multiplier if by_money else quantity)
    return total


def fund_fee(fund_type, value, buy):
    return value * MUTUAL_FUND_FEE[fund_type]["Buy" if buy else "Sell"]
