"""The module against the engine built in this tree, on a context over the
sample data directory (observatory list, Earth orientation, asteroids): what
orbit determination needs of its observers. The context stays for the
process, hence an interpreter of its own."""
import os

import pytest

os.environ["KORVANIS_LIB"] = os.environ["KORVANIS_TEST_ENGINE"]
SAMPLE = os.environ["KORVANIS_TEST_SAMPLE_DATA"]


@pytest.fixture(scope="session")
def k():
    import _korvanis_rs
    _korvanis_rs._initialize(os.path.join(SAMPLE, "datadir"), refresh=False)
    return _korvanis_rs
