"""What the benchmarks share: their options for timing this tree against
another built one, the child process that measures one tree, and best-of
timing."""
import argparse
import json
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def parse_args(description, sizes, rounds=3, data="--bundle", **parser_options):
    """The benchmark's options: its sizes (name, default) as optional
    positionals, --src (the tree timed), --compare SRC, --rounds, and the
    hidden `data` option that makes a child measure that file only.  Puts
    --src first on sys.path."""
    parser = argparse.ArgumentParser(description=description, **parser_options)
    for name, default in sizes:
        parser.add_argument(name, type=int, nargs="?", default=default)
    parser.add_argument("--src", default=os.path.join(ROOT, "src"), help="the source tree whose zenvora is timed")
    parser.add_argument("--compare", metavar="SRC", help="another built source tree to time against this one")
    parser.add_argument("--rounds", type=int, default=rounds, help="alternations with --compare")
    parser.add_argument(data, help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.sizes = [getattr(args, name) for name, _ in sizes]
    args.data_option = data
    sys.path.insert(0, args.src)
    return args


def measure_in_child(script, args, src, path):
    """What `script` prints as JSON when it measures `path` over the tree
    `src` in a fresh interpreter.  Every child gets one hash seed, so that
    string-keyed look-ups cost the same in each."""
    command = [sys.executable, script] + [str(n) for n in args.sizes] + ["--src", src, args.data_option, path]
    env = dict(os.environ, PYTHONPATH=src, PYTHONHASHSEED="0")
    return json.loads(subprocess.run(command, env=env, capture_output=True, text=True, check=True).stdout)


def best_of(fn, repeat=5):
    """The shortest of `repeat` timings of fn(), in seconds."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def alternate(script, args, path):
    """(this tree's best, the other tree's best) of what `script` measures,
    each tree in fresh children, args.rounds times alternating; a measure that
    is a list of timings is taken at its best item by item."""
    def best(a, b):
        if a is None:
            return b
        return [min(x, y) for x, y in zip(a, b)] if isinstance(b, list) else min(a, b)

    ours = theirs = None
    for _ in range(args.rounds):
        theirs = best(theirs, measure_in_child(script, args, args.compare, path))
        ours = best(ours, measure_in_child(script, args, args.src, path))
    return ours, theirs
