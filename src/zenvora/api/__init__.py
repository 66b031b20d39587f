"""Stands in for the outside package zenvora.api: the name lists of the
strategy API's argument rules (kept in zenvora.api.names)."""
from zenvora.api.names import VALID_HISTORY_FIELDS, VALID_INSTRUMENT_TYPES, VALID_TENORS  # noqa: F401
