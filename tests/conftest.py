import pytest

import _core


@pytest.fixture
def engine():
    return _core.RiskEngineCore()
