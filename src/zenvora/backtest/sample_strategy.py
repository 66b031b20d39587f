"""Sample strategy (a user's strategy file, run by `zenvora run`): a moving-average cross over every stock.

Each day it asks for the last 20 closes of every stock it follows, buys a
stock whose 5-day average has crossed above its 20-day average and sells one
whose 5-day average has fallen below it.  It follows every stock listed by
the day: the stock list is read again before trading every 20 days, often
enough that a stock listed during the run joins before it has 20 closes.
Each buy spends an equal share of the portfolio, with at most MAX_HOLDINGS
stocks held at once.
"""
FAST = 5
SLOW = 20
MAX_HOLDINGS = 30


def init(context):
    context.stocks = []
    context.above = {}
    context.list_age = SLOW  # trading days since the stock list was read
    logger.info("moving-average cross over every stock listed")


def before_trading(context):
    # A stock listed since the list was last read has fewer than SLOW closes
    # and cannot cross yet, so reading the list every SLOW trading days misses
    # no signal.  Stocks already followed stay: one suspended on the day of a
    # reading is not in that day's list.
    if context.list_age >= SLOW:
        listed = all_instruments("CS")
        followed = set(context.stocks)
        context.stocks += [s for s in (listed["order_book_id"] if len(listed) else ()) if s not in followed]
        context.list_age = 0
    context.list_age += 1


def handle_bar(context, bar_dict):
    positions = context.portfolio.stock_account.positions
    buys = []
    for stock in context.stocks:
        closes = history_bars(stock, SLOW, "1d", "close")
        if closes is None or len(closes) < SLOW:
            continue
        above = bool(closes[-FAST:].sum() / FAST > closes.sum() / SLOW)
        was_above = context.above.get(stock)
        context.above[stock] = above
        if was_above is None or above == was_above:
            continue
        if not above and stock in positions:
            order_to(stock, 0)
        elif above and stock not in positions:
            buys.append((stock, closes[-1]))

    budget = context.portfolio.total_value / MAX_HOLDINGS
    for stock, price in buys:
        if len(positions) >= MAX_HOLDINGS or context.portfolio.cash < budget:
            break
        order(stock, int(budget / price / 100) * 100)
    plot("holdings", len(positions))
