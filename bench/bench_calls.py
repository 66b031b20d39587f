"""Cost of calling compiled functions, methods and getters: this tree against another.

Run: .venv/bin/python bench/bench_calls.py --compare SRC [--number N] [--rounds R]

Times the binding layer's call paths (arguments by position, by keyword,
completed by defaults, a method, a class method, a property getter) in fresh
child interpreters, alternating between this source tree and SRC (another
built tree, such as an earlier commit built in place), and prints the best
figure of each and their ratio.  Without --compare it prints this tree's
figures alone.
"""
import argparse
import json
import os
import subprocess
import sys
import timeit
from pathlib import Path

OWN_SRC = Path(__file__).resolve().parents[1] / "src"

CASES = [
    # label, statement
    ("f(x)", "to_utf8(s)"),
    ("f(x=...)", "to_utf8(string=s)"),
    ("Cls(a, b) with a default", "BarObject(meta, record)"),
    ("obj.method()", "style.get_limit_price()"),
    ("Cls.classmethod()", "Order.order_id_gen()"),
    ("obj.property", "bar.close"),
]

SETUP = """
import types
from zenvora.model.bar import BarObject
from zenvora.model.order import MarketOrder, Order
from zenvora.utils.compat import to_utf8
s = "text"
meta = types.SimpleNamespace(order_book_id="000001.XSHE", symbol="S", type="CS")
record = {"datetime": 20200102150000, "close": 10.0}
bar = BarObject(meta, record)
style = MarketOrder()
"""


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--number", type=int, default=500_000)
    parser.add_argument("--src", default=str(OWN_SRC), help=argparse.SUPPRESS)
    parser.add_argument("--compare", metavar="SRC", help="another built source tree to time against this one")
    parser.add_argument("--rounds", type=int, default=3, help="alternations with --compare")
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)  # the child of --compare
    return parser.parse_args()


def measure(number, repeat=5):
    """[(label, ns per op)] for this interpreter's zenvora."""
    env = {}
    exec(SETUP, env)
    loop = min(timeit.repeat("pass", globals=env, number=number, repeat=repeat))
    results = []
    for label, stmt in CASES:
        best = min(timeit.repeat(stmt, globals=env, number=number, repeat=repeat))
        results.append((label, max(best - loop, 0.0) / number * 1e9))
    return results


def child(src, args):
    cmd = [sys.executable, __file__, "--json", "--src", src, "--number", str(args.number)]
    env = dict(os.environ, PYTHONPATH=src, PYTHONHASHSEED="0")
    return json.loads(subprocess.run(cmd, env=env, capture_output=True, text=True, check=True).stdout)


def main():
    args = parse_args()
    if args.json:
        sys.path.insert(0, args.src)
        print(json.dumps(measure(args.number)))
        return
    if not args.compare:
        for label, ns in child(args.src, args):
            print("{:<26} {:7.1f} ns".format(label, ns))
        return
    ours, theirs = {}, {}
    for _ in range(args.rounds):
        for src, best in ((args.compare, theirs), (args.src, ours)):
            for label, ns in child(src, args):
                best[label] = min(ns, best.get(label, ns))
    print("best of {} alternating runs: this tree against {}".format(args.rounds, args.compare))
    for label, ns in ours.items():
        other = theirs[label]
        print("{:<26} this {:7.1f} ns   other {:7.1f} ns   ratio {:5.2f}".format(
            label, ns, other, ns / other if other else float("inf")))


if __name__ == "__main__":
    main()
