import pytest

import bundle_writer


@pytest.fixture(scope="session")
def bundle_path(tmp_path_factory):
    """A complete data bundle written once per test session; tests only read it."""
    return str(bundle_writer.write_bundle(str(tmp_path_factory.mktemp("bundle") / "bundle")))
