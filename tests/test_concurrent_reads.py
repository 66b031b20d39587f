"""Threads sharing one data source: every thread finishes and answers what a
single thread answers.  The stock table is written in small chunks so that
the threads meet in the chunk cache, decompressing, keeping and dropping the
same chunks; the reads run in a child process with a timeout, since a broken
cache hangs the process."""
import os
import subprocess
import sys

import bcolz
import numpy as np
import pytest

from zenvora.backtest import sample_bundle

TESTS = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(os.path.dirname(TESTS), "src")

CHILD = r"""
import random, sys, threading
import numpy as np
from zenvora.data.data_gateway import DataGateway
from zenvora.data.local_data_source import LocalDataSource

path, n_threads, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

def gateway():
    return DataGateway(LocalDataSource(path))

def ids_and_day(gw):
    ids = [i.order_book_id for i in gw.get_all_instruments() if i.type == "CS"]
    return ids, gw._data_source.get_trading_calendar()[-1].to_pydatetime()

def read(gw, obid, day):
    return gw.history_bars(obid, 20, "1d", "close", day, skip_suspended=False, adjust_type="none").tolist()

reference_gw = gateway()
ids, day = ids_and_day(reference_gw)
expected = {obid: read(reference_gw, obid, day) for obid in ids}

for round_no in range(rounds):
    shared = gateway()
    answers, errors = [{} for _ in range(n_threads)], []

    def work(k):
        order = list(ids)
        random.Random(round_no * 100 + k).shuffle(order)
        try:
            for obid in order:
                answers[k][obid] = read(shared, obid, day)
        except BaseException as e:
            errors.append(repr(e))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(n_threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    for k in range(n_threads):
        wrong = [obid for obid in ids if answers[k].get(obid) != expected[obid]]
        assert not wrong, (round_no, k, wrong[:5])
print("same answers", len(ids))
"""


def rechunk(table_dir, chunklen):
    """Rewrites a ctable with `chunklen` rows per chunk, keeping its line_map."""
    table = bcolz.open(table_dir, "r")
    columns = [(name, table.cols[name][:]) for name in table.names]
    line_map = dict(table.attrs["line_map"])
    sample_bundle.write_table(table_dir, columns, line_map, chunklen=chunklen)


@pytest.fixture(scope="module")
def small_chunk_bundle(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("threads") / "bundle")
    sample_bundle.write_sample_bundle(path, n_stocks=80, n_days=300)
    rechunk(os.path.join(path, "stocks.bcolz"), 2048)
    return path


def test_threads_sharing_one_source_finish_with_the_single_thread_answers(small_chunk_bundle):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([SRC, TESTS]))
    proc = subprocess.run([sys.executable, "-c", CHILD, small_chunk_bundle, "4", "6"], env=env,
                          capture_output=True, text=True, timeout=240)
    assert proc.returncode == 0, "child failed (%d): %s" % (proc.returncode, proc.stderr[-3000:])
    assert proc.stdout.strip() == "same answers 80"
