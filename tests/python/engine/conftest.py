"""The module against the engine built in this tree."""
import os

import pytest

os.environ["KORVANIS_LIB"] = os.environ["KORVANIS_TEST_ENGINE"]


@pytest.fixture(scope="session")
def k():
    import _korvanis_rs
    return _korvanis_rs
