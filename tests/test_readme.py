"""README's section on writing a strategy: it names everything the strategy's
scope holds and every function the run calls, and its example runs."""
import json
import os
import re

import pytest
from click.testing import CliRunner

from zenvora.backtest import loop, sample_bundle
from zenvora.cli import main

README = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")
pytestmark = pytest.mark.skipif(not os.path.exists(README), reason="a copy of the tests without the README")


def strategy_section():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    start = text.index("\n## Writing a strategy\n")
    end = text.find("\n## ", start + 1)
    return text[start:] if end < 0 else text[start:end]


def test_section_names_every_name_of_the_scope_and_every_strategy_function():
    section = strategy_section()
    scope = loop.api_scope()  # what the run loads the strategy into
    assert [name for name in scope if not re.search(r"`{}\b".format(re.escape(name)), section)] == []
    called = ["init"] + [name for name, _, _ in loop.STRATEGY_CALLS]
    assert [name for name in called if "`{}(context".format(name) not in section] == []


def test_example_strategy_runs_and_trades(tmp_path):
    example = re.search(r"```python\n(.*?)```", strategy_section(), re.S).group(1)
    path = tmp_path / "example.py"
    path.write_text(example)
    bundle = sample_bundle.write_sample_bundle(str(tmp_path / "bundle"), 8, 700)
    out = tmp_path / "result.json"
    result = CliRunner().invoke(main, ["run", str(path), "--bundle", bundle, "--start", "2005-01-04",
                                       "--end", "2005-12-30", "--output", str(out)])
    assert result.exit_code == 0, result.output
    assert [line.split(":")[0] for line in result.stderr.splitlines()] == ["INFO"]  # no order rejected
    written = json.loads(out.read_text())
    assert written["totals"]["trades"] > 0 and written["plots"]["fast - slow"]
