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
