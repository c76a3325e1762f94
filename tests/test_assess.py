"""assess_risk without a reference population: estimated scores, verdict,
blocking reasons, the trade fingerprint and the assessment timestamp."""

import hashlib
import json
import random
import re
from datetime import datetime, timezone
from decimal import Decimal

import pytest

import _core

from trade_fields import ASSESSMENT_KEYS, FIELDS, BadIndex, Boom, HostileKey, Index, fingerprint


MICROCAP = {
    "asset_class": "microcap_equity",
    "liquidity_tier": 5,
    "trade_size_bucket": 4,
    "sector": "extractive",
    "region": "offshore_jurisdiction",
}
EQUITY = {
    "asset_class": "equity",
    "liquidity_tier": 1,
    "trade_size_bucket": 1,
    "sector": "financial",
    "region": "developed_market",
}
ALTERNATIVE = {
    "asset_class": "alternative",
    "liquidity_tier": 5,
    "trade_size_bucket": 4,
    "sector": "resource",
    "region": "offshore_jurisdiction",
}
# Rarity lands on 0.7 exactly: not above the limit, so no rarity message,
# while k (4) still fails and blocks sending.
RARITY_AT_LIMIT = {
    "asset_class": "alternative",
    "liquidity_tier": 5,
    "trade_size_bucket": 4,
    "sector": "extractive",
}

R_ALL_ABSENT = 0.18342717028071243


@pytest.mark.parametrize(
    "trade, config, k, l_div, rarity, uniq, risk, level, can_send, reasons",
    [
        pytest.param(
            {}, {}, 100, 3.0, 0.32, 0.0, R_ALL_ABSENT, "medium", False,
            ["Reconstruction risk (0.183) above threshold (0.15)"],
            id="all-absent",
        ),
        pytest.param(
            MICROCAP, {}, 1, 3.0, 0.76, 0.5, pytest.approx(0.5421848327448924, rel=1e-12),
            "high", False,
            [
                "k-anonymity score (1) below threshold (5)",
                "Reconstruction risk (0.542) above threshold (0.15)",
                "High rarity index (0.76) - trade profile is unusually specific",
            ],
            id="microcap-extractive",
        ),
        pytest.param(
            EQUITY, {}, 100, 3.0, 0.08, 0.0, pytest.approx(0.12342717028071244, rel=1e-12),
            "low", True, [],
            id="low-risk-equity",
        ),
        pytest.param(
            ALTERNATIVE, {"reconstruction_threshold": 1.0}, 8, 3.0, 0.74, 2 / 6.0,
            pytest.approx(0.4121647151282106, rel=1e-12), "low", True, [],
            id="alternative-lenient-engine",
        ),
        pytest.param(
            ALTERNATIVE, {}, 8, 3.0, 0.74, 2 / 6.0,
            pytest.approx(0.4121647151282106, rel=1e-12), "medium", False,
            [
                "Reconstruction risk (0.412) above threshold (0.15)",
                "High rarity index (0.74) - trade profile is unusually specific",
            ],
            id="alternative-defaults",
        ),
        pytest.param(
            RARITY_AT_LIMIT, {}, 4, 3.0, 0.7, 2 / 6.0,
            pytest.approx(0.4233006213345098, rel=1e-12), "high", False,
            [
                "k-anonymity score (4) below threshold (5)",
                "Reconstruction risk (0.423) above threshold (0.15)",
            ],
            id="rarity-exactly-at-limit",
        ),
    ],
)
def test_worked_examples(trade, config, k, l_div, rarity, uniq, risk, level, can_send, reasons):
    r = _core.RiskEngineCore(**config).assess_risk(trade)
    assert r["k_anonymity_score"] == k
    assert r["l_diversity_score"] == l_div
    assert r["t_closeness_score"] == 0.3
    assert r["rarity_index"] == rarity
    assert r["uniqueness_score"] == uniq
    assert r["reconstruction_risk_score"] == risk
    assert r["overall_risk_level"] == level
    assert r["can_send_to_llm"] is can_send
    assert r["blocking_reasons"] == reasons


NAN = float("nan")
INF = float("inf")
# Estimated L is 2.2 for this trade, so an l_threshold of 2.5 fails it.
L_2_2 = {"jurisdiction_class": "offshore", "client_profile_class": "Corporate"}


@pytest.mark.parametrize(
    "trade, config, level, reasons",
    [
        # Equality passes for all three tests.
        pytest.param({}, {"k_threshold": 100, "reconstruction_threshold": R_ALL_ABSENT},
                     "low", [], id="k-and-risk-equal-to-thresholds"),
        pytest.param({}, {"reconstruction_threshold": 0.1834271702807124}, "medium",
                     ["Reconstruction risk (0.183) above threshold (0.1834271702807124)"],
                     id="risk-one-ulp-above-threshold"),
        pytest.param({}, {"k_threshold": 101, "reconstruction_threshold": 1.0}, "medium",
                     ["k-anonymity score (100) below threshold (101)"], id="k-just-below"),
        pytest.param({}, {"k_threshold": 2147483647, "reconstruction_threshold": 1.0}, "medium",
                     ["k-anonymity score (100) below threshold (2147483647)"], id="k-threshold-max"),
        pytest.param({}, {"k_threshold": -2147483648, "reconstruction_threshold": 1.0}, "low", [],
                     id="k-threshold-min"),
        # A threshold that is not a number fails its test silently.
        pytest.param({}, {"l_threshold": NAN}, "high",
                     ["Reconstruction risk (0.183) above threshold (0.15)"], id="nan-l"),
        pytest.param({}, {"l_threshold": NAN, "reconstruction_threshold": 1.0}, "medium", [],
                     id="nan-l-only-failure"),
        pytest.param(ALTERNATIVE, {"l_threshold": NAN, "reconstruction_threshold": 1.0}, "medium",
                     ["High rarity index (0.74) - trade profile is unusually specific"],
                     id="nan-l-with-rarity"),
        pytest.param(EQUITY, {"reconstruction_threshold": NAN}, "medium", [], id="nan-risk"),
        pytest.param({}, {"k_threshold": 101, "l_threshold": NAN, "reconstruction_threshold": NAN},
                     "critical", ["k-anonymity score (100) below threshold (101)"],
                     id="nan-both-and-k"),
        # Thresholds in shortest round-trip form, never with an exponent.
        pytest.param(L_2_2, {"l_threshold": 2.5, "reconstruction_threshold": 1.0}, "medium",
                     ["l-diversity score (2.20) below threshold (2.5)"], id="l-2.5"),
        pytest.param({}, {"l_threshold": 4.0, "reconstruction_threshold": 1.0}, "medium",
                     ["l-diversity score (3.00) below threshold (4)"], id="l-4.0"),
        pytest.param({}, {"l_threshold": 3.0000000000000004, "reconstruction_threshold": 1.0},
                     "medium", ["l-diversity score (3.00) below threshold (3.0000000000000004)"],
                     id="l-one-ulp-above-3"),
        pytest.param({}, {"l_threshold": INF, "reconstruction_threshold": 1.0}, "medium",
                     ["l-diversity score (3.00) below threshold (inf)"], id="l-inf"),
        pytest.param({}, {"l_threshold": 1e22, "reconstruction_threshold": 1.0}, "medium",
                     ["l-diversity score (3.00) below threshold (10000000000000000000000)"],
                     id="l-1e22"),
        pytest.param({}, {"reconstruction_threshold": 1e-7}, "medium",
                     ["Reconstruction risk (0.183) above threshold (0.0000001)"], id="risk-1e-7"),
        pytest.param({}, {"reconstruction_threshold": -0.0}, "medium",
                     ["Reconstruction risk (0.183) above threshold (-0)"], id="risk-negative-zero"),
        pytest.param({}, {"reconstruction_threshold": 0.0}, "medium",
                     ["Reconstruction risk (0.183) above threshold (0)"], id="risk-zero"),
        pytest.param({}, {"reconstruction_threshold": -INF}, "medium",
                     ["Reconstruction risk (0.183) above threshold (-inf)"], id="risk-minus-inf"),
        pytest.param({}, {"reconstruction_threshold": -1.5}, "medium",
                     ["Reconstruction risk (0.183) above threshold (-1.5)"], id="risk-negative"),
        pytest.param({}, {"reconstruction_threshold": 5e-324}, "medium",
                     ["Reconstruction risk (0.183) above threshold (0." + "0" * 323 + "5)"],
                     id="risk-smallest-subnormal"),
        pytest.param(ALTERNATIVE, {"reconstruction_threshold": 0.1 + 0.2}, "medium",
                     ["Reconstruction risk (0.412) above threshold (0.30000000000000004)",
                      "High rarity index (0.74) - trade profile is unusually specific"],
                     id="risk-0.1-plus-0.2"),
        pytest.param({}, {"reconstruction_threshold": 1e-7, "l_threshold": 1e22,
                          "k_threshold": 2147483647}, "critical",
                     ["k-anonymity score (100) below threshold (2147483647)",
                      "l-diversity score (3.00) below threshold (10000000000000000000000)",
                      "Reconstruction risk (0.183) above threshold (0.0000001)"],
                     id="all-three-fail-in-order"),
    ],
)
def test_verdict_against_thresholds(trade, config, level, reasons):
    r = _core.RiskEngineCore(**config).assess_risk(trade)
    assert r["overall_risk_level"] == level
    assert r["can_send_to_llm"] is (level == "low")
    assert r["blocking_reasons"] == reasons


def positional(value):
    """Python's shortest round-trip digits of `value`, written without an
    exponent and without a trailing ".0"."""
    text = format(Decimal(repr(value)), "f")
    return text.rstrip("0").rstrip(".") if "." in text else text


def rendered_thresholds(engine):
    reasons = engine.assess_risk({})["blocking_reasons"]
    return [m[m.rindex("(") + 1:-1] for m in reasons if m.endswith(")")]


def test_thresholds_render_as_shortest_round_trip():
    # Below 2**53 the shortest round-trip digits fix the text completely.
    rng = random.Random(1157)
    for _ in range(300):
        l_threshold = rng.choice([3.0 + rng.random(), rng.uniform(3.0, 1e15),
                                  float(rng.randrange(4, 2**53))])
        risk_threshold = rng.choice([-rng.uniform(0.0, 1e15), rng.random() * 0.18,
                                     rng.random() * 10.0 ** -rng.randrange(1, 300)])
        engine = _core.RiskEngineCore(l_threshold=l_threshold,
                                      reconstruction_threshold=risk_threshold)
        assert rendered_thresholds(engine) == [positional(l_threshold), positional(risk_threshold)]


@pytest.mark.parametrize("value", [1e22, 1e23, 2.0**53, 2.0**53 + 2, 2.0**70,
                                   3.571845574074129e16, 123456789012345678901.0, 1e300,
                                   1.7976931348623157e308])
def test_huge_thresholds_render_as_their_shortest_digits(value):
    # Beyond 2**53 the double's exact value has other, longer digits than the shortest ones
    # that read back; the messages write the shortest, padded with zeros.
    engine = _core.RiskEngineCore(l_threshold=value, reconstruction_threshold=-value)
    assert rendered_thresholds(engine) == [positional(value), "-" + positional(value)]


@pytest.mark.parametrize(
    "trade, k",
    [
        ({}, 100),
        ({"liquidity_tier": 4}, 33),
        ({"liquidity_tier": 3}, 100),
        ({"liquidity_tier": 2147483647}, 33),
        ({"asset_class": "microcap_equity"}, 20),
        ({"asset_class": "Microcap_equity"}, 100),
        ({"sector": "extractive"}, 50),
        ({"region": "oecd_resource_jurisdiction"}, 50),
        ({"trade_size_bucket": 4}, 25),
        ({"trade_size_bucket": 3}, 100),
        ({"volatility_tier": 9}, 100),
        # 100 -> 33 -> 16 -> 8 -> 2: every step truncates.
        ({"liquidity_tier": 4, "sector": "extractive",
          "region": "oecd_resource_jurisdiction", "trade_size_bucket": 4}, 2),
        # 20 -> 6 -> 3 -> 1 -> 0, and 0 becomes 1.
        ({"asset_class": "microcap_equity", "liquidity_tier": 5, "sector": "extractive",
          "region": "oecd_resource_jurisdiction", "trade_size_bucket": 4}, 1),
    ],
)
def test_estimated_k(engine, trade, k):
    assert engine.assess_risk(trade)["k_anonymity_score"] == k


@pytest.mark.parametrize(
    "jurisdiction, client, l_div",
    [
        (None, None, 3.0),
        ("offshore", None, 2.5),
        ("sanctioned_adjacent", None, 2.5),
        ("multi_jurisdiction", None, 3.0),
        ("Offshore", None, 3.0),
        (None, "Corporate", 2.7),
        (None, "C", 2.7),
        (None, "corporate", 3.0),
        (None, "", 3.0),
        ("offshore", "Corporate", 2.2),
        ("sanctioned_adjacent", "C", 2.2),
        ("offshore", "corporate", 2.5),
        ("offshore", "", 2.5),
    ],
)
def test_estimated_l_diversity(engine, jurisdiction, client, l_div):
    trade = {"jurisdiction_class": jurisdiction, "client_profile_class": client}
    assert engine.assess_risk(trade)["l_diversity_score"] == l_div


# Expected rarity is written as its five components (asset class, liquidity,
# trade size, sector, region), summed left to right as the engine does.
@pytest.mark.parametrize(
    "trade, rarity",
    [
        ({}, (0.3 + 0.5 + 0.2 + 0.3 + 0.3) / 5.0),
        ({"liquidity_tier": 1}, (0.3 + 0.0 + 0.2 + 0.3 + 0.3) / 5.0),
        ({"liquidity_tier": 9}, (0.3 + 2.0 + 0.2 + 0.3 + 0.3) / 5.0),
        ({"liquidity_tier": 0}, (0.3 + -0.25 + 0.2 + 0.3 + 0.3) / 5.0),
        ({"liquidity_tier": 21}, 1.22),
        # tier - 1 must not wrap around at the bottom of the 32-bit range.
        ({"liquidity_tier": -2147483648}, (0.3 + (-2147483649) * 0.25 + 0.2 + 0.3 + 0.3) / 5.0),
        ({"liquidity_tier": 2147483647}, (0.3 + 2147483646 * 0.25 + 0.2 + 0.3 + 0.3) / 5.0),
        ({"trade_size_bucket": 1}, (0.3 + 0.5 + 0.1 + 0.3 + 0.3) / 5.0),
        ({"trade_size_bucket": 2}, (0.3 + 0.5 + 0.2 + 0.3 + 0.3) / 5.0),
        ({"trade_size_bucket": 3}, (0.3 + 0.5 + 0.5 + 0.3 + 0.3) / 5.0),
        ({"trade_size_bucket": 4}, (0.3 + 0.5 + 0.8 + 0.3 + 0.3) / 5.0),
        ({"trade_size_bucket": 5}, (0.3 + 0.5 + 0.3 + 0.3 + 0.3) / 5.0),
        ({"trade_size_bucket": 0}, (0.3 + 0.5 + 0.3 + 0.3 + 0.3) / 5.0),
        ({"asset_class": "fixed_income", "sector": "technology", "region": "eu_regulated"},
         (0.2 + 0.5 + 0.2 + 0.2 + 0.2) / 5.0),
        ({"asset_class": "commodity", "sector": "healthcare", "region": "emerging_market"},
         (0.4 + 0.5 + 0.2 + 0.3 + 0.4) / 5.0),
        ({"asset_class": "derivative", "sector": "Extractive", "region": "offshore"},
         (0.5 + 0.5 + 0.2 + 0.3 + 0.3) / 5.0),
        ({"asset_class": "structured_product", "sector": "resource",
          "region": "oecd_resource_jurisdiction"}, (0.6 + 0.5 + 0.2 + 0.4 + 0.5) / 5.0),
        ({"asset_class": "Equity", "sector": "", "region": "developed_market "},
         (0.3 + 0.5 + 0.2 + 0.3 + 0.3) / 5.0),
    ],
)
def test_rarity_index(engine, trade, rarity):
    assert engine.assess_risk(trade)["rarity_index"] == rarity


def test_lowest_liquidity_tier_does_not_wrap(engine):
    r = engine.assess_risk({"liquidity_tier": -2147483648})
    assert r["k_anonymity_score"] == 100
    assert r["uniqueness_score"] == 0.0
    # A hugely negative rarity drives the raw risk below zero; it is clamped.
    assert r["reconstruction_risk_score"] == 0.0
    assert r["overall_risk_level"] == "low"
    assert r["can_send_to_llm"] is True


@pytest.mark.parametrize(
    "trade, markers",
    [
        ({}, 0),
        ({"asset_class": "microcap_equity"}, 1),
        ({"liquidity_tier": 4}, 1),
        ({"liquidity_tier": 3}, 0),
        ({"volatility_tier": 4}, 1),
        ({"volatility_tier": 3}, 0),
        ({"trade_size_bucket": 4}, 1),
        ({"jurisdiction_class": "offshore"}, 1),
        ({"jurisdiction_class": "sanctioned_adjacent"}, 1),
        ({"jurisdiction_class": "multi_jurisdiction"}, 1),
        ({"jurisdiction_class": "onshore"}, 0),
        ({"settlement_category": "delayed"}, 1),
        ({"settlement_category": "non_standard"}, 1),
        ({"settlement_category": "standard"}, 0),
        ({"asset_class": "microcap_equity", "liquidity_tier": 4, "volatility_tier": 4,
          "trade_size_bucket": 4, "jurisdiction_class": "multi_jurisdiction",
          "settlement_category": "non_standard"}, 6),
    ],
)
def test_uniqueness_score(engine, trade, markers):
    assert engine.assess_risk(trade)["uniqueness_score"] == markers / 6.0


def test_huge_rarity_saturates_risk_at_one():
    trade = {"asset_class": "microcap_equity", "liquidity_tier": 2147483647,
             "volatility_tier": 4, "trade_size_bucket": 4,
             "jurisdiction_class": "multi_jurisdiction", "settlement_category": "delayed"}
    r = _core.RiskEngineCore(reconstruction_threshold=1.0).assess_risk(trade)
    rarity = (0.7 + 2147483646 * 0.25 + 0.8 + 0.3 + 0.3) / 5.0
    assert r["rarity_index"] == rarity
    assert r["uniqueness_score"] == 1.0
    assert r["reconstruction_risk_score"] == 1.0
    # Exactly at the threshold of 1.0 the reconstruction test passes; the
    # rarity message writes the large index in plain fixed-point form.
    assert r["blocking_reasons"] == [
        "k-anonymity score (1) below threshold (5)",
        "High rarity index (107374182.72) - trade profile is unusually specific",
    ]


def test_result_keys_types_and_constants(engine):
    r = engine.assess_risk({"asset_class": "equity"})
    assert type(r) is dict
    assert tuple(r) == ASSESSMENT_KEYS
    assert type(r["k_anonymity_score"]) is int
    for key in ("l_diversity_score", "t_closeness_score", "rarity_index",
                "uniqueness_score", "reconstruction_risk_score"):
        assert type(r[key]) is float, key
    assert r["can_send_to_llm"] is False
    assert type(r["blocking_reasons"]) is list
    assert all(type(m) is str for m in r["blocking_reasons"])
    assert r["assessment_version"] == "1.0"
    assert r["t_closeness_score"] == 0.3
    assert re.fullmatch(r"[0-9a-f]{16}", r["uuid"])
    assert engine.assess_risk(EQUITY)["can_send_to_llm"] is True


def test_repeated_calls_differ_only_in_timestamp():
    trade = dict(MICROCAP, client_profile_class="Corporate")
    first = _core.RiskEngineCore().assess_risk(trade)
    second = _core.RiskEngineCore().assess_risk(trade)
    assert first["blocking_reasons"] is not second["blocking_reasons"]
    first.pop("assessed_at")
    second.pop("assessed_at")
    assert first == second


def _random_trade(rng):
    pools = {
        "asset_class": [None, "equity", "microcap_equity", "fixed_income", "commodity",
                        "derivative", "structured_product", "alternative", "other"],
        "sector": [None, "extractive", "resource", "financial", "technology", "healthcare"],
        "region": [None, "oecd_resource_jurisdiction", "offshore_jurisdiction",
                   "emerging_market", "developed_market", "eu_regulated"],
        "liquidity_tier": [None, 0, 1, 2, 3, 4, 5, 6, 7],
        "volatility_tier": [None, 1, 4],
        "trade_size_bucket": [None, 1, 2, 3, 4, 5],
        "client_profile_class": [None, "Corporate", "retail", "C", "c"],
        "jurisdiction_class": [None, "offshore", "sanctioned_adjacent", "onshore"],
        "settlement_category": [None, "delayed", "standard"],
    }
    return {name: rng.choice(values) for name, values in pools.items()}


def test_message_numbers_round_like_python_format():
    # Thresholds that every trade fails, so every message appears and its
    # numbers can be checked against Python's own rounding of the exact
    # binary value (ties to even).
    engine = _core.RiskEngineCore(k_threshold=2147483647, l_threshold=INF,
                                  reconstruction_threshold=-INF)
    rng = random.Random(8156)
    seen_rarity_message = False
    for _ in range(400):
        trade = _random_trade(rng)
        population = [dict(trade, client_profile_class=rng.choice("ABCD"),
                           jurisdiction_class=rng.choice("xyz"))
                      for _ in range(rng.randrange(4))] if rng.random() < 0.5 else None
        r = engine.assess_risk(trade, population)
        k, l_div = r["k_anonymity_score"], r["l_diversity_score"]
        rarity, risk = r["rarity_index"], r["reconstruction_risk_score"]
        expected = [
            f"k-anonymity score ({k}) below threshold (2147483647)",
            f"l-diversity score ({format(l_div, '.2f')}) below threshold (inf)",
            f"Reconstruction risk ({format(risk, '.3f')}) above threshold (-inf)",
        ]
        if rarity > 0.7:
            seen_rarity_message = True
            expected.append(f"High rarity index ({format(rarity, '.2f')}) - "
                            "trade profile is unusually specific")
        assert r["blocking_reasons"] == expected, trade
        assert r["overall_risk_level"] == "critical"
    assert seen_rarity_message


# ---------------------------------------------------------------- fingerprint


def test_fingerprint_of_empty_trade(engine):
    assert engine.assess_risk({})["uuid"] == fingerprint({})
    assert fingerprint({}) == hashlib.sha256(
        ("{" + ",".join(f'"{name}":null' for name in FIELDS) + "}").encode()
    ).hexdigest()[:16]


TRICKY_TEXTS = [
    'say "hi"',
    "back\\slash",
    "".join(chr(c) for c in range(0x20)),
    "esc\x1b and del\x7f",
    "line\nfeed\r\ttab\b\f",
    "caf\u00e9 \u20ac \U0001d11e \u2028",
    "a/b|c",
    "",
]


@pytest.mark.parametrize("text", TRICKY_TEXTS)
@pytest.mark.parametrize("field", ["asset_class", "jurisdiction_class", "settlement_category"])
def test_fingerprint_escapes_text(engine, field, text):
    trade = {field: text, "liquidity_tier": -7, "trade_size_bucket": 0}
    assert engine.assess_risk(trade)["uuid"] == fingerprint(trade)


def test_fingerprint_escape_table_matches_json_dumps():
    # The fingerprint oracle relies on json.dumps escaping exactly like the
    # engine: short escapes for five controls, lower-case \u00xx for the rest,
    # everything else (DEL, "/", non-ASCII) verbatim.
    short = {0x08: "\\b", 0x09: "\\t", 0x0A: "\\n", 0x0C: "\\f", 0x0D: "\\r"}
    for c in range(0x20):
        assert json.dumps(chr(c), ensure_ascii=False)[1:-1] == short.get(c, f"\\u{c:04x}")
    assert json.dumps('"\\/\x7f\u00e9', ensure_ascii=False) == '"\\"\\\\/\x7f\u00e9"'


def test_fingerprint_ignores_population_and_thresholds():
    trade = dict(EQUITY, client_profile_class="x")
    uuids = {
        _core.RiskEngineCore().assess_risk(trade)["uuid"],
        _core.RiskEngineCore(1, 0.0, 1.0).assess_risk(trade, [trade, {}])["uuid"],
        _core.RiskEngineCore(k_threshold=50).assess_risk(trade, [])["uuid"],
    }
    assert uuids == {fingerprint(trade)}


# ----------------------------------------------------------- lenient reading


class Text(str):
    def __str__(self):
        return "something else"


class GetItemDict(dict):
    def __getitem__(self, key):
        return "overridden"

    def __missing__(self, key):
        return "missing"


# Each trade, the record it should read as (fields not named are absent).
@pytest.mark.parametrize(
    "trade, reads_as",
    [
        ({"liquidity_tier": 2.0}, {}),
        ({"liquidity_tier": "2"}, {}),
        ({"liquidity_tier": None}, {}),
        ({"liquidity_tier": 2**31}, {}),
        ({"liquidity_tier": -(2**31) - 1}, {}),
        ({"liquidity_tier": 2**63}, {}),
        ({"liquidity_tier": -(2**31)}, {"liquidity_tier": -(2**31)}),
        ({"liquidity_tier": 2**31 - 1}, {"liquidity_tier": 2**31 - 1}),
        ({"liquidity_tier": -1}, {"liquidity_tier": -1}),
        ({"liquidity_tier": True}, {"liquidity_tier": 1}),
        ({"volatility_tier": False}, {"volatility_tier": 0}),
        ({"volatility_tier": Index(7)}, {"volatility_tier": 7}),
        ({"trade_size_bucket": Index(2**40)}, {}),
        ({"trade_size_bucket": BadIndex()}, {}),
        ({"sector": 5}, {}),
        ({"sector": b"tech"}, {}),
        ({"sector": None}, {}),
        ({"sector": ""}, {"sector": ""}),
        ({"Sector": "tech"}, {}),
        ({"sector ": "tech"}, {}),
        ({"sector": Text("tech")}, {"sector": "tech"}),
        ({"sector": "\ud800"}, {}),
        ({"region": "EU\udfffx", "sector": "ok"}, {"sector": "ok"}),
        ({"asset_class": "equity", "notes": "x", 1: 2, ("sector",): "y"}, {"asset_class": "equity"}),
        ({"region": "EU", "asset_class": "equity"}, {"asset_class": "equity", "region": "EU"}),
        (GetItemDict(region="EU"), {"region": "EU"}),
        (GetItemDict(), {}),
    ],
)
def test_lenient_reading(engine, trade, reads_as):
    assert engine.assess_risk(trade)["uuid"] == fingerprint(reads_as)


def test_lenient_values_reach_the_scores(engine):
    # True reads as tier 1 (component 0.0); an __index__ tier of 4 divides k.
    assert engine.assess_risk({"liquidity_tier": True})["rarity_index"] == (
        (0.3 + 0.0 + 0.2 + 0.3 + 0.3) / 5.0)
    assert engine.assess_risk({"liquidity_tier": Index(4)})["k_anonymity_score"] == 33
    assert engine.assess_risk({"asset_class": Text("microcap_equity")})["k_anonymity_score"] == 20
    assert engine.assess_risk({"liquidity_tier": 4.0})["k_anonymity_score"] == 100


@pytest.mark.parametrize(
    "error",
    [Boom("lookup exploded"), TypeError("comparison refused"), KeyError("k")],
    ids=lambda e: type(e).__name__,
)
@pytest.mark.parametrize("field", ["asset_class", "sector", "settlement_category"])
def test_subject_lookup_error_passes_unchanged(engine, field, error):
    trade = {"liquidity_tier": 3, HostileKey(field, error): 1}
    with pytest.raises(type(error)) as info:
        engine.assess_risk(trade)
    assert info.value is error
    assert str(info.value) == str(error)


def test_hostile_population_entry_is_left_out(engine):
    hostile = {"asset_class": "equity", HostileKey("sector", Boom("x")): 1}
    r = engine.assess_risk({"asset_class": "equity"}, [{"asset_class": "equity"}, hostile,
                                                       {"asset_class": "equity"}])
    assert r["k_anonymity_score"] == 2
    # Left out entirely, not kept with the fields read before the failure.
    late = dict(EQUITY)
    late[HostileKey("settlement_category", Boom("y"))] = 1
    r = engine.assess_risk(EQUITY, [late, EQUITY, EQUITY])
    assert r["k_anonymity_score"] == 2
    r = engine.assess_risk(EQUITY, [late, late, EQUITY])
    assert r["k_anonymity_score"] == 1
    assert r["l_diversity_score"] == 0.0


# ---------------------------------------------------------------- timestamps


TIMESTAMP = re.compile(
    r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00")


def check_timestamp(text, before, after):
    assert type(text) is str
    assert TIMESTAMP.fullmatch(text), text
    assert len(text) in (25, 29, 32, 35)
    assert "Z" not in text
    fraction = text[19:-6]
    # The shortest of the three widths that holds the nanoseconds exactly.
    if len(fraction) == 4:
        assert fraction != ".000"
    elif len(fraction) > 4:
        assert not fraction.endswith("000"), text
    stamp = datetime.fromisoformat(text)
    assert stamp.utcoffset().total_seconds() == 0
    assert before <= stamp <= after


def test_assessed_at_is_the_time_of_the_call(engine):
    for population in (None, [], [{}]):
        for _ in range(50):
            before = datetime.now(timezone.utc)
            r = engine.assess_risk({}, population)
            after = datetime.now(timezone.utc)
            check_timestamp(r["assessed_at"], before, after)
