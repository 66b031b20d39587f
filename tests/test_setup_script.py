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
