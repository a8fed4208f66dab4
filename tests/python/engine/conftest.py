"""The module against the engine built in this tree."""
import os

import pytest

os.environ["KORVANIS_LIB"] = os.environ["KORVANIS_TEST_ENGINE"]


@pytest.fixture(scope="session")
def k():
    import _korvanis_rs
    return _korvanis_rs


@pytest.fixture(scope="module")
def ctx(k):
    """The module with its context made from the sample kernels."""
    sample = os.environ["KORVANIS_TEST_SAMPLE_DATA"]
    k._initialize(de440_path=os.path.join(sample, "de405.bsp"), gm_path=os.path.join(sample, "gm_de405.tpc"))
    return k
