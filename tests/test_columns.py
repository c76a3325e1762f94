"""The assessment's columns and the risk levels that _screen hands over are the engine's: the
keys and value types of _core's results, the Arrow results' schema, the levels by failed tests."""

from __future__ import annotations

import pytest

pa = pytest.importorskip("pyarrow")

import _core  # noqa: E402

import trade_anonymity  # noqa: E402
from trade_anonymity import ASSESSMENT_COLUMNS, RISK_LEVELS, Screener  # noqa: E402
from trade_anonymity.columns import arrow_schema  # noqa: E402

TRADE = {"asset_class": "equity", "sector": "financial", "region": "US", "liquidity_tier": 2}
# Thresholds that the trade above meets all of, then fails one more of at each step: k, then
# l-diversity, then reconstruction risk.
THRESHOLDS = [
    {"k_threshold": 1, "l_threshold": 0.0, "reconstruction_threshold": 1.0},
    {"k_threshold": 10**6, "l_threshold": 0.0, "reconstruction_threshold": 1.0},
    {"k_threshold": 10**6, "l_threshold": 1e9, "reconstruction_threshold": 1.0},
    {"k_threshold": 10**6, "l_threshold": 1e9, "reconstruction_threshold": -1.0},
]


def test_columns_are_the_results_keys_and_types():
    # A blocked trade, so that the reasons' list has an item to take a type from.
    blocked = _core.RiskEngineCore(**THRESHOLDS[-1]).assess_risk(TRADE)
    assert [column.name for column in ASSESSMENT_COLUMNS] == list(blocked)
    inferred = pa.Table.from_pylist([blocked]).schema
    assert arrow_schema(pa) == inferred
    assert arrow_schema() == inferred
    table = Screener(**THRESHOLDS[-1]).assess_arrow(pa.table({"sector": ["financial"]}))
    assert pa.schema(table) == inferred
    assert trade_anonymity.columns.ASSESSMENT_KEYS == tuple(blocked)


def test_risk_levels_are_in_the_order_of_failed_tests():
    levels = [
        _core.RiskEngineCore(**t).assess_risk(TRADE)["overall_risk_level"] for t in THRESHOLDS
    ]
    assert levels == list(RISK_LEVELS)
