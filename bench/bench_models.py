"""Cost of the hottest model reads against plain Python objects.

Run: .venv/bin/python bench/bench_models.py [--number N] [--compare SRC]

For each read it prints ns/op for the zenvora object, for a plain Python
object whose attribute holds the value, and for a pure-Python class that does
the same work (a property over the record, the same look-up steps), with the
ratios zenvora / baseline.  All figures come from this one run.

--compare SRC also times the zenvora reads of another built source tree (for
instance a checkout of an earlier commit, built in place) against this tree's,
each in fresh child interpreters, alternating, and prints the best figure of
each and their difference: the cost of a change to the binding layer.
"""
import argparse
import datetime as dt
import json
import os
import subprocess
import sys
import timeit
import types
from pathlib import Path

OWN_SRC = Path(__file__).resolve().parents[1] / "src"


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--number", type=int, default=1_000_000)
    parser.add_argument("--src", default=str(OWN_SRC), help="the source tree whose zenvora is timed")
    parser.add_argument("--compare", metavar="SRC", help="another built source tree to time against this one")
    parser.add_argument("--rounds", type=int, default=3, help="alternations with --compare")
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)  # the child of --compare
    return parser.parse_args()


ARGS = parse_args()
sys.path.insert(0, ARGS.src)

from zenvora.environment import Environment  # noqa: E402
from zenvora.model.bar import BarMap, BarObject  # noqa: E402

try:
    from zenvora.model.instrument import Instrument
except ImportError:  # not built in this tree
    Instrument = None


class PyBar(object):
    """Pure-Python bar: the record read through a property."""

    def __init__(self, instrument, data, dt=None):
        self._dt = dt
        self._data = data
        self._instrument = instrument

    @property
    def close(self):
        return self._data["close"]


class PyBarMap(object):
    """Pure-Python bar map with the same look-up steps."""

    def __init__(self, data_gateway, frequency):
        self._dt = None
        self._data_gateway = data_gateway
        self._frequency = frequency
        self._cache = {}

    def __getitem__(self, key):
        if not isinstance(key, str):
            raise ValueError("invalid key {} (use order_book_id please)".format(key))
        instrument = self._data_gateway.instruments(key)
        if instrument is None:
            raise ValueError("invalid order book id or symbol: {}".format(key))
        order_book_id = instrument.order_book_id
        if order_book_id in self._cache:
            return self._cache[order_book_id]
        bar = self._data_gateway.get_bar(order_book_id, self._dt, self._frequency)
        self._cache[order_book_id] = bar
        return bar


class Plain(object):
    """A plain Python object: the value held as an instance attribute."""

    def __init__(self, **attributes):
        self.__dict__.update(attributes)


class PyInstrument(object):
    """Pure-Python instrument: record as __dict__, listing as a property."""

    def __init__(self, dic):
        self.__dict__ = dic

    @property
    def listing(self):
        now = Environment.get_instance().calendar_dt
        return self.listed_date <= now <= self.de_listed_date


class Gateway(object):
    """Instruments by id from a dict, resolved by a C-level callable as the
    compiled data gateway does; one bar per id."""

    def __init__(self, instruments, bar_type):
        self.by_id = {i.order_book_id: i for i in instruments}
        self.instruments = self.by_id.get
        self.bar_type = bar_type

    def get_bar(self, order_book_id, dt, frequency):
        return self.bar_type(self.by_id[order_book_id], {"close": 10.0})


def per_op(stmt, env, number, repeat=7):
    best = min(timeit.repeat(stmt, globals=env, number=number, repeat=repeat))
    loop = min(timeit.repeat("pass", globals=env, number=number, repeat=repeat))
    return max(best - loop, 0.0) / number * 1e9


def report(label, zenvora_ns, baselines):
    parts = ["{:<26} zenvora {:7.1f} ns".format(label, zenvora_ns)]
    for name, ns in baselines:
        parts.append("{} {:7.1f} ns  ratio {:5.2f}".format(name, ns, zenvora_ns / ns if ns else float("inf")))
    print("   ".join(parts))


def measure(n, baselines=True):
    """(label, zenvora ns, [(baseline name, ns)]) for each read."""
    results = []

    def add(label, stmt, zenvora_env, others):
        results.append((label, per_op(stmt, zenvora_env, n),
                        [(name, per_op(stmt, env, n)) for name, env in others] if baselines else []))

    record = {"datetime": 20200102150000, "open": 9.8, "close": 10.0, "volume": 100.0}
    meta = types.SimpleNamespace(order_book_id="000001.XSHE", symbol="S", type="CS")
    plain = Plain(close=10.0, order_book_id="000001.XSHE")
    zbar, pybar = BarObject(meta, record), PyBar(meta, record)
    add("bar.close", "b.close", {"b": zbar}, [("plain attr", {"b": plain}), ("py property", {"b": pybar})])

    zmap = BarMap(Gateway([meta], BarObject), "1d")
    pymap = PyBarMap(Gateway([meta], PyBar), "1d")
    plain_map = {"000001.XSHE": zbar}
    zmap["000001.XSHE"], pymap["000001.XSHE"]
    add("bar_map[id] (cache hit)", "m[k]", {"m": zmap, "k": "000001.XSHE"},
        [("dict[id]", {"m": plain_map, "k": "000001.XSHE"}), ("py BarMap", {"m": pymap, "k": "000001.XSHE"})])

    if Instrument is None:
        return results
    stored = {"order_book_id": "000001.XSHE", "symbol": "S", "type": "CS",
              "listed_date": "1991-04-03", "de_listed_date": "0000-00-00"}
    zinst = Instrument(dict(stored))
    pyinst = PyInstrument(dict(zinst.__dict__))
    add("instrument.order_book_id", "i.order_book_id", {"i": zinst},
        [("plain attr", {"i": plain}), ("py instrument", {"i": pyinst})])

    env = Environment(types.SimpleNamespace(base=types.SimpleNamespace(), extra=types.SimpleNamespace()))
    env.calendar_dt = dt.datetime(2020, 1, 2, 15, 0)
    try:
        add("instrument.listing", "i.listing", {"i": zinst},
            [("plain attr", {"i": Plain(listing=True)}), ("py property", {"i": pyinst})])
    finally:
        Environment.del_instance()
    return results


def compare(other_src):
    """This tree's reads against another tree's, each in a fresh child
    interpreter, alternating; best of each."""
    def child(src):
        args = [sys.executable, __file__, "--json", "--src", src, "--number", str(ARGS.number)]
        # One hash seed for every child: string-keyed look-ups cost the same in each.
        env = dict(os.environ, PYTHONPATH=src, PYTHONHASHSEED="0")
        out = subprocess.run(args, env=env, capture_output=True, text=True, check=True).stdout
        return json.loads(out)

    ours, theirs = {}, {}
    for _ in range(ARGS.rounds):
        for src, best in ((other_src, theirs), (ARGS.src, ours)):
            for label, ns in child(src):
                best[label] = min(ns, best.get(label, ns))
    print("\nbest of {} alternating runs: this tree against {}".format(ARGS.rounds, other_src))
    for label, ns in ours.items():
        if label in theirs:
            print("{:<26} this {:7.1f} ns   other {:7.1f} ns   difference {:+6.1f} ns   ratio {:5.2f}".format(
                label, ns, theirs[label], ns - theirs[label], ns / theirs[label] if theirs[label] else float("inf")))


def main():
    if ARGS.json:
        print(json.dumps([(label, ns) for label, ns, _ in measure(ARGS.number, baselines=False)]))
        return
    results = measure(ARGS.number)
    for label, ns, baselines in results:
        report(label, ns, baselines)
    if Instrument is None:
        print("zenvora.model.instrument not built: instrument reads skipped")
    if ARGS.compare:
        compare(ARGS.compare)


if __name__ == "__main__":
    main()
