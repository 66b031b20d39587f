"""Stands in for the outside package functions of zenvora.utils.

No deliverable is imported when this package loads; functions that need one
import it when called.
"""
import traceback


def create_custom_exception(exc_type, exc_val, exc_tb, strategy_file):
    """The exception to raise for an error of the strategy run from
    strategy_file: a CustomException whose record lists the frames of the
    strategy's own file."""
    from zenvora.utils.exception import CustomError, CustomException, patch_user_exc

    error = CustomError()
    error.set_msg(str(exc_val))
    error.set_exc(exc_type, exc_val, exc_tb)
    for frame in traceback.extract_tb(exc_tb):
        if frame.filename == strategy_file:
            error.add_stack_info(frame.filename, frame.lineno, frame.name, frame.line)
    return patch_user_exc(CustomException(error))


def generate_account_type_dict():
    """A new dictionary from account-type name to its number, one entry per
    default account type except TOTAL and BENCHMARK."""
    from zenvora.const import DEFAULT_ACCOUNT_TYPE

    return {t.name: t.value for t in DEFAULT_ACCOUNT_TYPE
            if t not in (DEFAULT_ACCOUNT_TYPE.TOTAL, DEFAULT_ACCOUNT_TYPE.BENCHMARK)}


def instrument_type_str2enum(type_str):
    """The INSTRUMENT_TYPE member for the type text of an instrument record
    ("CS", "Future", "PublicFund" ...); ValueError for a text without one."""
    from zenvora.const import INSTRUMENT_TYPE

    renamed = {"Future": "FUTURE", "Option": "OPTION", "FenjiMu": "FENJI_MU", "FenjiA": "FENJI_A",
               "FenjiB": "FENJI_B", "PublicFund": "PUBLIC_FUND"}
    name = renamed.get(type_str, type_str)
    if name in INSTRUMENT_TYPE.__members__:
        return INSTRUMENT_TYPE[name]
    raise ValueError("no instrument type for {!r}".format(type_str))


def to_sector_name(s):
    """The sector name ("Energy") of a sector given by its name, English name
    (any case) or Chinese name; other strings come back unchanged."""
    from zenvora.model.instrument import SectorCode, SectorCodeItem

    key = s.strip().lower().replace(" ", "")
    for item in vars(SectorCode).values():
        if isinstance(item, SectorCodeItem):
            if key in (item.name.lower(), item.en.replace(" ", "").lower()) or s.strip() == item.cn:
                return item.name
    return s


def to_industry_code(s):
    """The division code ("A01") of an industry given by its code (any case)
    or its Chinese name; other strings come back unchanged."""
    from zenvora.model.instrument import IndustryCode, IndustryCodeItem

    key = s.strip()
    for item in vars(IndustryCode).values():
        if isinstance(item, IndustryCodeItem):
            if key.upper() == item.code or key == item.name:
                return item.code
    return s


_account_type_names = None  # ("STOCK", "FUTURE"), read from DEFAULT_ACCOUNT_TYPE on first use


def get_account_type(order_book_id):
    """The name of the account that trades order_book_id: stocks, funds and
    indexes have a suffix after a point ("000001.XSHE") and trade in "STOCK";
    futures ("IF1706"), whose ids have none, in "FUTURE"."""
    global _account_type_names
    if _account_type_names is None:
        from zenvora.const import DEFAULT_ACCOUNT_TYPE

        _account_type_names = (DEFAULT_ACCOUNT_TYPE.STOCK.name, DEFAULT_ACCOUNT_TYPE.FUTURE.name)
    if type(order_book_id) is not str:
        order_book_id = getattr(order_book_id, "order_book_id", order_book_id)  # an Instrument
    return _account_type_names[0] if "." in order_book_id else _account_type_names[1]


def unwrapper(func):
    """The innermost function of the __wrapped__ chain of func (func itself
    when it wraps nothing); a chain that loops ends where it turns back."""
    seen = {id(func)}
    while True:
        inner = getattr(func, "__wrapped__", None)
        if inner is None or id(inner) in seen:
            return func
        seen.add(id(inner))
        func = inner


def id_gen(start=None):
    """An endless iterator of integer ids counting up by one from start; by
    default from the current time in units of 0.1 ms, so the ids of a new
    process do not meet the ids saved by an earlier one."""
    import itertools
    import time

    if start is None:
        start = int(time.time() * 10000)
    return itertools.count(start)


def merge_dicts(*dict_args):
    """One new dict holding the entries of every argument (mappings or
    iterables of key/value pairs), later arguments winning on equal keys."""
    result = {}
    for d in dict_args:
        result.update(d)
    return result
