"""Bundles for the data gateway's tests, built on the per-table writers.

`write_bundle_with_dividends` writes the standard test bundle with another
dividend table.
"""
import os

import bundle_writer as bw


def write_bundle_with_dividends(path, dividends_by_id):
    """The standard bundle, its ordinary dividend table replaced by `dividends_by_id`."""
    bw.write_bundle(path, public_funds=False)
    bw.write_dividends(os.path.join(path, "original_dividends.bcolz"), dividends_by_id)
    return path
