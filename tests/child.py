"""Runs Python code in a child process over this tree's package."""
import os
import subprocess
import sys

import pytest


def run_child(code, *args, timeout=120):
    """Runs `python -c code args...` and answers its standard output; a child
    that hangs or fails fails the test."""
    import zenvora
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(zenvora.__file__))))
    try:
        done = subprocess.run([sys.executable, "-c", code] + [str(a) for a in args], capture_output=True, text=True,
                              env=env, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail("the child process hung")
    assert done.returncode == 0, done.stderr
    return done.stdout
