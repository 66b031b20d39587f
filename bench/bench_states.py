"""Restoring saved states: Portfolio.set_state and
CoreObjectsPersistProxy.set_state against a plain jsonpickle.decode of the
same text (which checks nothing).

    .venv/bin/python bench/bench_states.py [n_elements] [--compare SRC]

Each state holds n_elements (default 200,000) of one kind, written by the
object's own get_state: integers, integer keys (text keys in the proxy's
state, which keeps keys as text), 2-tuples of an integer and a float, and
floats.  --compare SRC also times the restores of another built source tree
(for instance an earlier commit, built in place) on the same texts, each in
fresh child interpreters, alternating, and prints the best of each.
"""
import argparse
import datetime
import json
import os
import tempfile
import warnings

from compare import alternate, best_of, parse_args  # noqa: E402

ARGS = parse_args(__doc__, [("n_elements", 200000)], rounds=3, data="--states",
                  formatter_class=argparse.RawDescriptionHelpFormatter)

import jsonpickle  # noqa: E402

from zenvora.model.portfolio import Portfolio  # noqa: E402
from zenvora.utils.state_persist import CoreObjectsPersistProxy  # noqa: E402

REPEAT = 5


class Holder(object):
    """An account or a scheduler whose state is a given value."""

    def __init__(self, state=None):
        self.state = state

    def get_state(self):
        return self.state

    def set_state(self, state):
        self.state = state


def values(n):
    return [
        ("integers", list(range(n))),
        ("integer keys", {k: k for k in range(n)}),
        ("2-tuples", [(k, k + 0.5) for k in range(n)]),
        ("floats", [k + 0.5 for k in range(n)]),
    ]


def portfolio(state=None):
    return Portfolio(datetime.date(2017, 1, 3), 1.0, 100, {"STOCK": Holder(state)}, register_event=False)


# (name, what writes the state, what restores it, the library's own keys option)
OBJECTS = [
    ("Portfolio", portfolio, portfolio, True),
    ("CoreObjectsPersistProxy", lambda state: CoreObjectsPersistProxy(Holder(state)),
     lambda: CoreObjectsPersistProxy(Holder()), False),
]


def time_restores(path):
    """The best time of each state's restore, in the order of the file."""
    with open(path) as f:
        states = json.load(f)
    made = {name: make for name, _, make, _ in OBJECTS}
    return [best_of(lambda: made[name]().set_state(text.encode("utf-8")), REPEAT) for _, name, text in states]


def main():
    if ARGS.states:
        print(json.dumps(time_restores(ARGS.states)))
        return
    states = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # the proxy pins the library's keys option
        for kind, value in values(ARGS.n_elements):
            for name, write, _, _ in OBJECTS:
                states.append((kind, name, write(value).get_state().decode("utf-8")))
    with tempfile.TemporaryDirectory(prefix="zv-bench-") as workdir:
        path = os.path.join(workdir, "states.json")
        with open(path, "w") as f:
            json.dump(states, f)
        keys = {name: option for name, _, _, option in OBJECTS}
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            plain = [best_of(lambda: jsonpickle.decode(text, keys=keys[name]), REPEAT) for _, name, text in states]
        ours = time_restores(path)
        print("{} elements a state; best of {}".format(ARGS.n_elements, REPEAT))
        print("{:14} {:24} {:>10} {:>10} {:>6}".format("state", "object", "decode ms", "restore ms", "ratio"))
        for (kind, name, _), base, own in zip(states, plain, ours):
            print("{:14} {:24} {:10.1f} {:10.1f} {:6.2f}".format(kind, name, base * 1e3, own * 1e3, own / base))
        if ARGS.compare:
            mine, theirs = alternate(__file__, ARGS, path)
            print("best of {} alternating runs, this tree against {}:".format(ARGS.rounds, ARGS.compare))
            for (kind, name, _), a, b in zip(states, mine, theirs):
                print("{:14} {:24} {:10.1f} {:10.1f} {:6.3f}".format(kind, name, a * 1e3, b * 1e3, a / b))


if __name__ == "__main__":
    main()
