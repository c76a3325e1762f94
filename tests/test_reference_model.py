"""The native engine against the pure-Python model in bench/reference.py, on generated input.

Results must agree on every entry except the timestamps.  The l-diversity score (and the
reconstruction risk computed from it) may differ in the last bits, because the order in which
the entropy terms are summed is free.
"""

from __future__ import annotations

import math
import re
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _core
import reference  # bench/reference.py: the test run has bench/ on its path

from trade_fields import FIELDS, TEXT_FIELDS, BadIndex, Index

SETTINGS = settings(
    max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow]
)

TIMESTAMP = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00")

# ---------------------------------------------------------------------------------------------
# Trade values: the vocabularies the engine gives weight to, near misses, arbitrary text, and
# values that must read as absent.

ASSET_CLASSES = [*reference.ASSET_CLASS_WEIGHTS, "Equity", "crypto"]
SECTORS = [*reference.SECTOR_WEIGHTS, "Extractive", "energy"]
REGIONS = [*reference.REGION_WEIGHTS, "EU", "US"]
CLIENT_PROFILES = ["Corporate", "C", "corporate", "Hedge fund", "pension", "", "Central bank"]
JURISDICTIONS = [*reference.SPECIFIC_JURISDICTIONS, "domestic", "eu", "Offshore", ""]
SETTLEMENTS = [*reference.SPECIFIC_SETTLEMENTS, "standard", "t+2", ""]


class StrSubclass(str):
    def __str__(self) -> str:
        return "overridden"


odd_values = st.one_of(
    st.none(),
    st.floats(allow_nan=False, width=32),
    st.binary(max_size=3),
    st.sampled_from(["2", "\ud800", "x\udfffy", BadIndex()]),
    st.lists(st.integers(), max_size=1),
)
any_text = st.text(max_size=6) | st.sampled_from(
    ["a|b", 'q"uote', "back\\slash", "\n\t\x00\x7f", "é€😀"]
)
int_values = st.one_of(
    st.integers(-3, 10),
    st.sampled_from([-(2**31), 2**31 - 1, 2**31, -(2**31) - 1, 2**63, -(2**64)]),
    st.integers(),
    st.booleans(),
    st.integers(-3, 10).map(Index),
)


def text_field(vocabulary: list[str]) -> st.SearchStrategy[Any]:
    return st.one_of(
        st.sampled_from(vocabulary),
        st.sampled_from(vocabulary).map(StrSubclass),
        any_text,
        odd_values,
        int_values,
    )


def int_field() -> st.SearchStrategy[Any]:
    return st.one_of(int_values, int_values, odd_values)


VOCABULARY = {
    "asset_class": ASSET_CLASSES,
    "sector": SECTORS,
    "region": REGIONS,
    "client_profile_class": CLIENT_PROFILES,
    "jurisdiction_class": JURISDICTIONS,
    "settlement_category": SETTLEMENTS,
}
FIELD_STRATEGIES: dict[str, st.SearchStrategy[Any]] = {
    name: text_field(VOCABULARY[name]) if name in TEXT_FIELDS else int_field() for name in FIELDS
}


@st.composite
def trades(draw: st.DrawFn) -> dict[Any, Any]:
    names = draw(st.lists(st.sampled_from(FIELDS), unique=True))
    trade: dict[Any, Any] = {name: draw(FIELD_STRATEGIES[name]) for name in names}
    if draw(st.booleans()):
        trade.update(draw(st.dictionaries(st.sampled_from(["Sector", "id", "notes", 7]), any_text)))
    return trade


class RaisingKey:
    """A key whose hash collides with a field name and whose comparison raises."""

    def __init__(self, name: str) -> None:
        self.name = name

    def __hash__(self) -> int:
        return hash(self.name)

    def __eq__(self, other: object) -> bool:
        raise RuntimeError("cannot compare")


SENSITIVE = ("client_profile_class", "jurisdiction_class", "settlement_category")


@st.composite
def populations(draw: st.DrawFn, subject: dict[Any, Any]) -> list[dict[Any, Any]]:
    """Small populations in which many entries share the subject's quasi-identifiers."""
    entries = []
    for _ in range(draw(st.integers(0, 12))):
        kind = draw(st.sampled_from(["copy", "copy", "regroup", "fresh", "unreadable"]))
        if kind == "fresh":
            entries.append(draw(trades()))
            continue
        if kind == "unreadable":
            entries.append({RaisingKey(draw(st.sampled_from(FIELDS))): 1})
            continue
        entry = dict(subject)
        # The sensitive attributes vary within a group over a small vocabulary.
        for name in SENSITIVE:
            if draw(st.booleans()):
                entry[name] = draw(st.sampled_from(["A", "B", "C", "", None]))
        # Changing a tier keeps the grouping key but breaks the quasi-identifier key.
        if kind == "regroup":
            tier = draw(st.sampled_from(["liquidity_tier", "volatility_tier"]))
            entry[tier] = draw(st.sampled_from([1, 2, 5, None]))
        entries.append(entry)
    return entries


thresholds = st.one_of(
    st.sampled_from([0.0, -0.0, -1.0, 1.0, 2.5, 3.0, 0.15, 1e-7, 1e22, 100.0]),
    st.sampled_from([math.nan, math.inf, -math.inf]),
    st.floats(-5, 5),
    st.floats(),
)
engine_arguments = st.fixed_dictionaries(
    {},
    optional={
        "k_threshold": st.integers(-3, 120) | st.integers(-(2**31), 2**31 - 1) | st.booleans(),
        "l_threshold": thresholds,
        "reconstruction_threshold": thresholds,
    },
)


def assert_same(native: dict[str, Any], model: dict[str, Any], timestamp_key: str) -> None:
    assert TIMESTAMP.fullmatch(native.pop(timestamp_key))
    model.pop(timestamp_key)
    assert list(native) == list(model)
    assert {k: type(v) for k, v in native.items()} == {k: type(v) for k, v in model.items()}
    assert native == model


def close_scores(native: dict[str, Any], model: dict[str, Any]) -> None:
    """Let the entropy-derived scores differ in the last bits, then compare the rest exactly."""
    for key in ("l_diversity_score", "reconstruction_risk_score"):
        assert math.isclose(native[key], model[key], rel_tol=1e-12, abs_tol=1e-15), key
        native[key] = model[key]


# ---------------------------------------------------------------------------------------------


@SETTINGS
@given(arguments=engine_arguments, subject=trades(), data=st.data())
def test_assess_risk_matches_model(
    arguments: dict[str, Any], subject: dict[Any, Any], data: st.DataObject
) -> None:
    population: Any = data.draw(st.none() | populations(subject), label="population")
    if population is not None and data.draw(st.booleans(), label="as tuple"):
        population = tuple(population)
    native = _core.RiskEngineCore(**arguments).assess_risk(subject, population)
    model = reference.ReferenceEngine(**arguments).assess_risk(subject, population)
    close_scores(native, model)
    assert_same(native, model, "assessed_at")


@pytest.mark.parametrize(
    ("arguments", "subject"),
    [
        # The lowest tier: tier - 1 is computed exactly, without wrapping round to the highest.
        pytest.param({}, {"liquidity_tier": -(2**31)}, id="lowest-tier"),
        pytest.param({}, {"liquidity_tier": 2**31 - 1}, id="highest-tier"),
        pytest.param(
            {}, {"liquidity_tier": -(2**31) + 1, "asset_class": "equity"},
            id="second-lowest-tier",
        ),
        # Whole thresholds beyond 2**53: the exact integer value, the shortest text that reads back.
        pytest.param({"l_threshold": 1e23}, {}, id="threshold-1e23"),
        pytest.param({"l_threshold": 6.540662588075081e16}, {}, id="threshold-6.5e16"),
        pytest.param(
            {"reconstruction_threshold": -3.571845574074129e16}, {},
            id="threshold-minus-3.6e16",
        ),
        pytest.param({"l_threshold": 2.0**53}, {}, id="threshold-2**53"),
        pytest.param(
            {"l_threshold": 1e22, "reconstruction_threshold": 1e-7}, {},
            id="threshold-1e22-1e-7",
        ),
        pytest.param(
            {"l_threshold": 1.7976931348623157e308, "reconstruction_threshold": 5e-324}, {},
            id="threshold-extremes",
        ),
        pytest.param(
            {"l_threshold": math.inf, "reconstruction_threshold": -math.inf}, {},
            id="threshold-infinities",
        ),
        pytest.param(
            {"l_threshold": -0.0, "reconstruction_threshold": -0.0}, {},
            id="threshold-minus-zero",
        ),
        pytest.param(
            {"l_threshold": math.nan, "k_threshold": 2**31 - 1}, {"asset_class": "microcap_equity"},
            id="threshold-nan",
        ),
    ],
)
def test_assess_risk_boundaries_match_model(
    arguments: dict[str, Any], subject: dict[str, Any]
) -> None:
    native = _core.RiskEngineCore(**arguments).assess_risk(subject)
    model = reference.ReferenceEngine(**arguments).assess_risk(subject)
    assert_same(native, model, "assessed_at")


@SETTINGS
@given(
    sector=st.sampled_from(sorted({s for s, _, _ in reference.ENRICHMENT_POPULATION})) | any_text,
    sub_sector=st.sampled_from(sorted({s for _, s, _ in reference.ENRICHMENT_POPULATION}))
    | st.none()
    | any_text,
    region=st.sampled_from(["EU", "US", "APAC", "eu", "US "]) | any_text,
    k_minimum=st.integers(-5, 70) | st.integers(-(2**31), 2**31 - 1) | st.booleans(),
)
def test_validate_enrichment_matches_model(
    sector: str, sub_sector: str | None, region: str, k_minimum: int
) -> None:
    native = _core.RiskEngineCore().validate_enrichment(sector, sub_sector, region, k_minimum)
    model = reference.ReferenceEngine().validate_enrichment(sector, sub_sector, region, k_minimum)
    assert list(native) == list(model)
    assert {k: type(v) for k, v in native.items()} == {k: type(v) for k, v in model.items()}
    assert native == model


@pytest.mark.parametrize("key", sorted(reference.ENRICHMENT_POPULATION))
def test_every_enrichment_table_entry_matches_model(key: tuple[str, str, str]) -> None:
    sector, sub_sector, region = key
    k = reference.ENRICHMENT_POPULATION[key]
    for k_minimum in (k, k + 1):
        arguments = (sector, sub_sector or None, region, k_minimum)
        native = _core.RiskEngineCore().validate_enrichment(*arguments)
        model = reference.ReferenceEngine().validate_enrichment(*arguments)
        assert native == model


@SETTINGS
@given(arguments=engine_arguments, trade=trades(), scenario=st.dictionaries(any_text, any_text))
def test_run_adversarial_test_matches_model(
    arguments: dict[str, Any], trade: dict[Any, Any], scenario: dict[str, str]
) -> None:
    native = _core.RiskEngineCore(**arguments).run_adversarial_test(trade, scenario)
    model = reference.ReferenceEngine(**arguments).run_adversarial_test(trade, scenario)
    assert_same(native, model, "tested_at")
