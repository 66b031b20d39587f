import pytest

import bundle_writer


@pytest.fixture(scope="session")
def bundle_path(tmp_path_factory):
    """A complete data bundle written once per test session; tests only read it."""
    return str(bundle_writer.write_bundle(str(tmp_path_factory.mktemp("bundle") / "bundle")))


@pytest.fixture
def empty_environment_registry():
    """No current environment and an empty per-thread table for the test; the
    process's own registry and phase stack are put back afterwards."""
    from zenvora.environment import Environment
    from zenvora.phase_context import PhaseContext

    saved_env, saved_table = Environment._env, dict(Environment._thread_env)
    saved_stack = list(PhaseContext.stack.stack)
    Environment._env = None
    Environment._thread_env.clear()
    yield
    PhaseContext.stack.stack[:] = saved_stack
    Environment._env = saved_env
    Environment._thread_env.clear()
    Environment._thread_env.update(saved_table)
