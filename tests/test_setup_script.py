"""`scripts/setup.sh run` as a shell user calls it: from another folder, with
relative paths, and its standard output kept for the results."""
import json
import os
import subprocess

import pytest

from zenvora.backtest.result import SUMMARY_KEYS

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SETUP = os.path.join(ROOT, "scripts", "setup.sh")


@pytest.mark.skipif(not os.path.exists(SETUP), reason="a copy of the tests without the scripts")
def test_run_from_another_folder_keeps_paths_and_streams_apart(tmp_path):
    caller = tmp_path / "elsewhere"
    caller.mkdir()
    in_root = os.path.join(ROOT, "result.json")
    was_in_root = os.path.exists(in_root)
    # A relative sample bundle and output name files under the caller's folder;
    # the bundle is written there first (its writer's line goes to standard error).
    env = dict(os.environ, ZV_SAMPLE_BUNDLE="sample")
    proc = subprocess.run([SETUP, "run", "--end", "2005-01-31", "--output", "result.json"], cwd=caller, env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr

    lines = proc.stdout.splitlines()
    result = json.loads((caller / "result.json").read_text())
    assert lines[0].startswith("{} trading days from 2005-01-04 to 2005-01-31, benchmark ".format(
        len(result["net_values"])))
    assert [line.split()[0] for line in lines[1:-1]] == SUMMARY_KEYS + list(result["totals"])
    assert lines[-1] == "result written to result.json"
    assert os.path.exists(in_root) == was_in_root

    assert "Re-checking globbed directories" in proc.stderr  # the build's own lines
    assert "sample bundle of 300 stocks over 2000 trading days written to {}".format(caller / "sample") \
        in proc.stderr
    assert (caller / "sample" / "instruments.pk").exists()


@pytest.fixture(scope="module")
def sample_folder(tmp_path_factory):
    """ZV_SAMPLE_BUNDLE for the cases below: written by the first one, read by the others."""
    return str(tmp_path_factory.mktemp("setup_sample") / "sample")


# (case, arguments after `run`, exit status, a line of standard error, end of the first line of standard output)
OWN_STRATEGY_CASES = [
    ("own strategy", ["strategies/mine.py", "--end", "2005-01-31"], 0, "INFO: my own strategy from 2005-01-04",
     " trading days from 2005-01-04 to 2005-01-31, benchmark 000300.XSHG"),
    ("missing strategy", ["missing.py"], 1, "Error: strategy file not found: missing.py", None),
]


@pytest.mark.skipif(not os.path.exists(SETUP), reason="a copy of the tests without the scripts")
@pytest.mark.parametrize("case, args, status, line, first_line", OWN_STRATEGY_CASES,
                         ids=[c[0] for c in OWN_STRATEGY_CASES])
def test_run_takes_a_strategy_file_named_from_the_callers_folder(case, args, status, line, first_line, tmp_path,
                                                                  sample_folder):
    (tmp_path / "strategies").mkdir()
    (tmp_path / "strategies" / "mine.py").write_text(
        'def init(context):\n    logger.info("my own strategy from {}", context.now.date())\n')
    proc = subprocess.run([SETUP, "run"] + args, cwd=tmp_path, env=dict(os.environ, ZV_SAMPLE_BUNDLE=sample_folder),
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == status, proc.stderr
    assert line in proc.stderr.splitlines()
    if first_line is not None:
        assert proc.stdout.splitlines()[0].endswith(first_line)
