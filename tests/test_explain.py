"""Screener.explain against a brute-force model built from _core alone.

Withholding a set of fields means the release in which those fields are absent from the trade
and from every population entry; its assessment is, by definition, what `_core` returns for the
withheld copies. The model below assesses all 512 subsets of the nine fields that way and
derives the remedies and identifying sets from those assessments, so it shares no code with
the engine's own answer, which comes from the index's counts.
"""

from __future__ import annotations

import itertools
import json
import math
import pickle

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _core
from trade_anonymity import PopulationIndex, Screener
from trade_fields import FIELDS, Boom, HostileKey, integer_tiers

QUASI_IDENTIFIERS = FIELDS[:6]
ALL_SUBSETS = [
    frozenset(combo) for size in range(len(FIELDS) + 1) for combo in itertools.combinations(FIELDS, size)
]
POSITION = {name: i for i, name in enumerate(FIELDS)}


def ordered(fields):
    return sorted(fields, key=POSITION.__getitem__)


def withhold(record, withheld):
    # Only exact str keys spell field names here, so no key's __eq__ runs while filtering.
    return {k: v for k, v in record.items() if not (type(k) is str and k in withheld)}


def without_time(assessment):
    return {k: v for k, v in assessment.items() if k != "assessed_at"}


class Model:
    """Every withheld release of one trade, assessed by _core."""

    def __init__(self, trade, population, **thresholds):
        self.engine = _core.RiskEngineCore(**thresholds)
        self.k_threshold = thresholds.get("k_threshold", 5)
        # The screener reads a whole-number float tier as the integer; _core is given that.
        self.trade = integer_tiers(trade)
        self.population = None if population is None else [integer_tiers(e) for e in population]

        self.assessed = {}

    def assess(self, withheld):
        if withheld not in self.assessed:
            trade = withhold(self.trade, withheld)
            if self.population is None:
                self.assessed[withheld] = self.engine.assess_risk(trade)
            else:
                population = [withhold(e, withheld) for e in self.population]
                self.assessed[withheld] = self.engine.assess_risk(trade, population)
        return self.assessed[withheld]

    def remedies(self):
        sendable = [w for w in ALL_SUBSETS if self.assess(w)["can_send_to_llm"]]
        minimal = [w for w in sendable if not any(s < w for s in sendable)]
        found = [(w, self.assess(w)) for w in minimal]
        found.sort(
            key=lambda item: (
                len(item[0]),
                item[1]["reconstruction_risk_score"],
                [POSITION[f] for f in ordered(item[0])],
            )
        )
        return [(ordered(w), without_time(a)) for w, a in found]

    def matches(self, kept):
        """Population entries that share the trade's values on `kept`, the other five of the six
        quasi-identifiers withheld. The trade's own withheld copy is added once, so that a
        count of 0 and a count of 1 (both k 1) are told apart."""
        withheld = frozenset(QUASI_IDENTIFIERS) - kept
        trade = withhold(self.trade, withheld)
        population = [withhold(e, withheld) for e in self.population] + [trade]
        return self.engine.assess_risk(trade, population)["k_anonymity_score"] - 1

    def identifying_sets(self):
        subsets = [
            frozenset(c)
            for size in range(len(QUASI_IDENTIFIERS) + 1)
            for c in itertools.combinations(QUASI_IDENTIFIERS, size)
        ]
        counts = {q: self.matches(q) for q in subsets}
        identifying = [q for q in subsets if counts[q] < self.k_threshold]
        minimal = [q for q in identifying if not any(s < q for s in identifying)]
        minimal.sort(key=lambda q: (len(q), counts[q], [POSITION[f] for f in ordered(q)]))
        return [(ordered(q), counts[q]) for q in minimal]


def check_against_model(explanation, model, screener, trade):
    assert without_time(explanation["assessment"]) == without_time(screener.assess(trade))
    assert without_time(explanation["assessment"]) == without_time(model.assess(frozenset()))
    got = [(r["withhold"], without_time(r["assessment"])) for r in explanation["remedies"]]
    assert got == model.remedies()
    if model.population is None:
        assert explanation["identifying_sets"] is None
        assert explanation["reachability"] is None
    else:
        got_sets = [(s["fields"], s["count"]) for s in explanation["identifying_sets"]]
        assert got_sets == model.identifying_sets()
        check_reachability(explanation["reachability"], model, screener)


def check_reachability(reach, model, screener):
    """The trade's highest k and l are those of its best releases; the population's bound them."""
    releases = [model.assess(w) for w in ALL_SUBSETS]
    k = max(a["k_anonymity_score"] for a in releases)
    l = max(a["l_diversity_score"] for a in releases)
    assert reach["k_anonymity"] == {
        "highest": k, "threshold": screener.k_threshold, "reachable": k >= screener.k_threshold
    }
    assert reach["l_diversity"] == {
        "highest": l, "threshold": screener.l_threshold, "reachable": l >= screener.l_threshold
    }
    whole = screener.reachability
    assert whole["k_anonymity"]["highest"] >= k
    assert whole["l_diversity"]["highest"] >= l - 1e-9
    for test in ("k_anonymity", "l_diversity"):
        if not whole[test]["reachable"]:
            assert not reach[test]["reachable"]


# ---------------------------------------------------------------------------------------------
# Generated trades and populations: small value domains so that entries collide, texts holding
# "|" so that different records share a key, wrong types and hostile entries.

TEXTS = {
    "asset_class": ["equity", "microcap_equity", "alternative", "a|b", "a", ""],
    "sector": ["extractive", "technology", "b|c", "b", "c"],
    "region": ["oecd_resource_jurisdiction", "developed_market", "eu_regulated"],
    "client_profile_class": ["C1_corporate", "pension_fund", "hedge_fund", "c_small"],
    "jurisdiction_class": ["offshore", "onshore", "multi_jurisdiction", "sanctioned_adjacent"],
    "settlement_category": ["standard", "delayed", "non_standard"],
}
INTEGER_FIELDS = ("liquidity_tier", "volatility_tier", "trade_size_bucket")
ODD_VALUES = [None, 5, 2.0, "2", b"x", "\udc80", True, 2**40]


def field_values(name):
    if name in INTEGER_FIELDS:
        common = st.sampled_from([1, 2, 3, 4, 5])
    else:
        common = st.sampled_from(TEXTS[name])
    return st.one_of(common, common, common, st.sampled_from(ODD_VALUES))


@st.composite
def records(draw):
    record = {}
    for name in FIELDS:
        if draw(st.booleans()) or draw(st.booleans()):
            record[name] = draw(field_values(name))
    return record


@st.composite
def population_entries(draw):
    kind = draw(st.sampled_from(["plain"] * 8 + ["subclass", "hostile"]))
    record = draw(records())
    if kind == "subclass":

        class Entry(dict):
            def __getitem__(self, key):
                raise AssertionError("never consulted")

        return Entry(record)
    if kind == "hostile":
        name = draw(st.sampled_from(FIELDS))
        record.pop(name, None)  # the hostile key stands in for the field
        record[HostileKey(name, Boom("lookup"))] = 1
    return record


thresholds = st.fixed_dictionaries(
    {},
    optional={
        "k_threshold": st.integers(1, 6),
        "l_threshold": st.sampled_from([0.0, 0.5, 1.0, 1.5, 3.0]),
        "reconstruction_threshold": st.sampled_from([0.15, 0.3, 0.45, 0.6, 1.0]),
    },
)

SETTINGS = settings(max_examples=1500, deadline=None, suppress_health_check=list(HealthCheck))


@SETTINGS
@given(
    trade=records(),
    population=st.lists(population_entries(), max_size=24),
    limits=thresholds,
)
def test_explain_agrees_with_every_withheld_release(trade, population, limits):
    model = Model(trade, population, **limits)
    screener = Screener(PopulationIndex(population), **limits)
    check_against_model(screener.explain(trade), model, screener, trade)


@SETTINGS
@given(trade=records(), limits=thresholds)
def test_estimate_mode_remedies_agree(trade, limits):
    model = Model(trade, None, **limits)
    screener = Screener(**limits)
    check_against_model(screener.explain(trade), model, screener, trade)


@settings(max_examples=200, deadline=None, suppress_health_check=list(HealthCheck))
@given(
    trade=records(),
    population=st.lists(records(), max_size=30),
    cut=st.integers(0, 30),
)
def test_merged_and_reloaded_indexes_explain_alike(trade, population, cut):
    whole = Screener(PopulationIndex(population)).explain(trade)
    left, right = PopulationIndex(population[:cut]), PopulationIndex(population[cut:])
    right.merge(left)
    reloaded = PopulationIndex.from_bytes(right.to_bytes())
    for index in (right, reloaded, pickle.loads(pickle.dumps(reloaded))):
        explanation = Screener(index).explain(trade)
        assert strip_times(explanation) == strip_times(whole)


# Sectors and regions with many distinct values: the subsets that keep both have too many
# combinations for a table and are answered from the keys that share the trade's parts.
MANY_KEYS = [
    {"asset_class": "equity", "sector": f"s{i}", "region": f"r{i % 290}", "liquidity_tier": i % 3,
     "client_profile_class": f"c{i % 5}", "jurisdiction_class": f"j{i % 3}"}
    for i in range(300)
]


@settings(max_examples=25, deadline=None, suppress_health_check=list(HealthCheck))
@given(
    base=st.integers(0, len(MANY_KEYS) - 1),
    changes=records(),
    population=st.lists(population_entries(), max_size=12),
)
def test_explain_agrees_where_subsets_are_looked_up_key_by_key(base, changes, population):
    trade = dict(MANY_KEYS[base], **{k: v for k, v in changes.items() if k in ("region", "volatility_tier", "trade_size_bucket")})
    population = MANY_KEYS + population
    model = Model(trade, population, k_threshold=2, l_threshold=1.0)
    screener = Screener(PopulationIndex(population), k_threshold=2, l_threshold=1.0)
    check_against_model(screener.explain(trade), model, screener, trade)


def test_counts_derived_for_explanations_grow_with_the_keys_alone():
    # Every key distinct: counting each under every subset would take kilobytes per key.
    n = 100_000
    population = [
        {"asset_class": f"a{i % 7}", "sector": f"s{i}", "region": f"r{i % 11}",
         "liquidity_tier": i % 5, "volatility_tier": i % 3, "trade_size_bucket": i % 4,
         "client_profile_class": f"c{i % 6}", "jurisdiction_class": f"j{i % 4}"}
        for i in range(n)
    ]
    index = PopulationIndex(population)
    screener = Screener(index, k_threshold=2)
    assert index.explain_counts_bytes == 0
    for trade in population[:: n // 20]:
        explanation = screener.explain(trade)
        assert without_time(explanation["assessment"]) == without_time(screener.assess(trade))
        assert explanation["identifying_sets"] == [{"fields": ["sector"], "count": 1}]
    assert 0 < index.explain_counts_bytes < 400 * n
    index.add([population[0]])
    assert index.explain_counts_bytes == 0


def test_a_threshold_out_of_reach_is_named(tmp_path):
    # 15 client classes and 4 jurisdictions: no group's l exceeds (log2 15 + 2) / 2, below 3.
    common = {"asset_class": "equity", "sector": "technology", "region": "eu_regulated",
              "liquidity_tier": 1, "trade_size_bucket": 1}
    population = [
        dict(common, client_profile_class=f"c{i % 15}", jurisdiction_class=f"j{i % 4}")
        for i in range(120)
    ]
    bound = (math.log2(15) + 2) / 2
    screener = Screener(PopulationIndex(population), l_threshold=3.0)
    whole = screener.reachability
    assert whole["l_diversity"]["reachable"] is False
    assert whole["l_diversity"]["highest"] == pytest.approx(bound)
    assert whole["k_anonymity"] == {"highest": 120, "threshold": 5, "reachable": True}
    reach = screener.explain(population[0])["reachability"]
    assert reach["l_diversity"]["reachable"] is False
    assert reach["l_diversity"]["highest"] == pytest.approx(bound)
    assert Screener(PopulationIndex(population), l_threshold=2.9).reachability["l_diversity"][
        "reachable"
    ]
    assert Screener(PopulationIndex(population[:3])).reachability["k_anonymity"] == {
        "highest": 3, "threshold": 5, "reachable": False
    }

    trades = tmp_path / "trades.jsonl"
    trades.write_text("".join(json.dumps(p) + "\n" for p in population[:4]))
    lake = tmp_path / "population.jsonl"
    lake.write_text("".join(json.dumps(p) + "\n" for p in population))
    line = "l threshold 3 cannot be met: the highest l any {} is 2.953"
    done = run_cli("assess", str(trades), "--population", str(lake), "-o", str(tmp_path / "o.jsonl"))
    assert done.stderr.decode().count(line.format("group of this population can reach")) == 1
    trade = tmp_path / "trade.json"
    trade.write_text(json.dumps(population[0]))
    done = run_cli("explain", str(trade), "--population", str(lake))
    assert line.format("release of this trade reaches in this population") in done.stdout.decode()
    assert "remedies: none" in done.stdout.decode()


def strip_times(explanation):
    result = dict(explanation, assessment=without_time(explanation["assessment"]))
    result["remedies"] = [
        dict(r, assessment=without_time(r["assessment"])) for r in explanation["remedies"]
    ]
    return result


# ---------------------------------------------------------------------------------------------
# The parts of an explanation that are read off the scores.

MICROCAP = {
    "asset_class": "microcap_equity",
    "sector": "extractive",
    "region": "offshore_jurisdiction",
    "liquidity_tier": 5,
    "volatility_tier": 4,
    "trade_size_bucket": 4,
    "client_profile_class": "C1_corporate",
    "jurisdiction_class": "offshore",
    "settlement_category": "delayed",
}


def test_tests_terms_components_and_markers_of_a_blocked_trade():
    explanation = Screener().explain(MICROCAP)
    assessment = explanation["assessment"]
    tests = explanation["tests"]
    assert list(tests) == ["k_anonymity", "l_diversity", "reconstruction_risk"]
    assert tests["k_anonymity"] == {"value": 1, "threshold": 5, "fails": True, "by": 4}
    assert tests["l_diversity"] == {"value": 2.2, "threshold": 3.0, "fails": True, "by": 3.0 - 2.2}
    r = assessment["reconstruction_risk_score"]
    assert tests["reconstruction_risk"] == {
        "value": r,
        "threshold": 0.15,
        "fails": True,
        "by": r - 0.15,
    }

    terms = explanation["risk_terms"]
    assert terms["k"] == (1.0 / (math.log(2) + 1.0)) * 0.3
    assert terms["l"] == (1.0 / (2.2 + 1.0)) * 0.2
    assert terms["rarity"] == assessment["rarity_index"] * 0.25
    assert terms["uniqueness"] == assessment["uniqueness_score"] * 0.25
    assert terms["total"] == ((terms["l"] + terms["k"]) + terms["rarity"]) + terms["uniqueness"]
    assert r == min(1.0, max(0.0, terms["total"]))
    assert terms["dominant"] == "uniqueness"

    components = explanation["rarity_components"]
    assert components == {
        "asset_class": 0.7,
        "liquidity_tier": 1.0,
        "trade_size_bucket": 0.8,
        "sector": 0.6,
        "region": 0.7,
    }
    assert sum(components.values()) / 5.0 == pytest.approx(assessment["rarity_index"])
    markers = explanation["uniqueness_markers"]
    assert [m["field"] for m in markers] == [
        "asset_class",
        "liquidity_tier",
        "volatility_tier",
        "trade_size_bucket",
        "jurisdiction_class",
        "settlement_category",
    ]
    assert all(m["holds"] for m in markers)
    assert sum(m["holds"] for m in markers) / 6.0 == assessment["uniqueness_score"]


def test_a_sendable_trade_needs_nothing_withheld():
    trade = {"asset_class": "equity", "sector": "financial", "region": "developed_market",
             "liquidity_tier": 1, "trade_size_bucket": 1}
    explanation = Screener().explain(trade)
    assert explanation["assessment"]["can_send_to_llm"]
    assert [r["withhold"] for r in explanation["remedies"]] == [[]]
    assert all(not t["fails"] and t["by"] == 0 for t in explanation["tests"].values())


def test_identifying_sets_name_the_fields_that_single_a_trade_out():
    common = {"asset_class": "equity", "sector": "technology", "region": "eu_regulated"}
    population = [dict(common, liquidity_tier=t) for t in (1, 1, 1, 1, 1, 1, 2)]
    trade = dict(common, liquidity_tier=2)
    explanation = Screener(PopulationIndex(population)).explain(trade)
    assert explanation["identifying_sets"] == [{"fields": ["liquidity_tier"], "count": 1}]


def test_explain_many_and_argument_errors():
    screener = Screener(PopulationIndex([MICROCAP] * 3))
    many = screener.explain_many(iter([MICROCAP, {}]))
    assert [strip_times(e) for e in many] == [
        strip_times(screener.explain(MICROCAP)),
        strip_times(screener.explain({})),
    ]
    with pytest.raises(TypeError, match="1"):
        screener.explain_many([{}, [], {}])
    with pytest.raises(TypeError, match="PyDict"):
        screener.explain([])


def test_a_raising_lookup_in_the_trade_ends_the_call():
    trade = {HostileKey("sector", Boom("trade")): 1}
    with pytest.raises(Boom):
        Screener().explain(trade)


# ---------------------------------------------------------------------------------------------
# The command line: `explain` for a person, the same answer from a population or its index.


def run_cli(*args, stdin=None):
    import subprocess
    import sys

    command = [sys.executable, "-m", "trade_anonymity", *map(str, args)]
    return subprocess.run(command, input=stdin, capture_output=True, check=False)


@pytest.fixture
def lake(tmp_path):
    import json

    common = {"asset_class": "equity", "sector": "technology", "region": "eu_regulated"}
    population = [dict(common, liquidity_tier=t, trade_size_bucket=1) for t in [1] * 12 + [2, 2]]
    population_path = tmp_path / "population.jsonl"
    population_path.write_text("".join(json.dumps(e) + "\n" for e in population))
    trade = dict(common, liquidity_tier=2, trade_size_bucket=1)
    trade_path = tmp_path / "trade.json"
    trade_path.write_text(json.dumps(trade))
    index_path = tmp_path / "population.index"
    assert run_cli("index", population_path, "-o", index_path).returncode == 0
    return trade, population, trade_path, population_path, index_path


def test_explain_command_reads_the_same_from_population_and_index(lake):
    trade, population, trade_path, population_path, index_path = lake
    limits = ["--reconstruction-threshold", "0.4", "--l-threshold", "0"]
    from_population = run_cli("explain", trade_path, "--population", population_path, *limits)
    from_index = run_cli("explain", trade_path, "--index", index_path, *limits)
    assert from_population.returncode == from_index.returncode == 1
    assert from_population.stdout == from_index.stdout
    text = from_index.stdout.decode()
    assert "k-anonymity 2 below 5 (by 3)" in text
    assert "    liquidity_tier: 2 entries\n" in text
    assert "withhold liquidity_tier \u2192 k 14, low, may be sent" in text

    import json

    as_json = json.loads(run_cli("explain", trade_path, "--index", index_path, "--json", *limits).stdout)
    screener = Screener(PopulationIndex(population), l_threshold=0, reconstruction_threshold=0.4)
    assert strip_times(as_json) == strip_times(screener.explain(trade))


def test_explain_command_without_population_and_on_bad_input(lake, tmp_path):
    trade, _, trade_path, _, _ = lake
    estimated = run_cli("explain", trade_path)
    assert "no population; k and l are estimated" in estimated.stdout.decode()
    bad = tmp_path / "bad.json"
    bad.write_text("[1, 2]")
    result = run_cli("explain", bad)
    assert result.returncode == 2
    assert "expected one JSON object, found an array" in result.stderr.decode()
    twice = run_cli("explain", "-", "--population", "-", stdin=b"{}")
    assert twice.returncode == 2


def test_assess_explain_adds_the_explanation_to_each_result(lake, tmp_path):
    import json

    trade, population, trade_path, population_path, index_path = lake
    trades = [trade, population[0], {"asset_class": "microcap_equity"}]
    trades_path = tmp_path / "trades.jsonl"
    trades_path.write_text("".join(json.dumps(t) + "\n" for t in trades))
    plain = run_cli("assess", trades_path, "--index", index_path, "-q")
    explained = run_cli("assess", trades_path, "--index", index_path, "-q", "--explain")
    assert plain.returncode == explained.returncode == 1
    plain_lines = [json.loads(line) for line in plain.stdout.splitlines()]
    lines = [json.loads(line) for line in explained.stdout.splitlines()]
    screener = Screener(PopulationIndex(population))
    for line, bare, trade in zip(lines, plain_lines, trades, strict=True):
        assert without_time(line["assessment"]) == without_time(bare["assessment"])
        expected = strip_times(screener.explain(trade))
        del expected["assessment"]
        got = dict(line["explanation"])
        got["remedies"] = [dict(r, assessment=without_time(r["assessment"])) for r in got["remedies"]]
        assert got == json.loads(json.dumps(expected))


def test_strict_remedies_withhold_the_unreadable_fields_too(lake, tmp_path):
    import json

    trade, population, trade_path, population_path, index_path = lake
    limits = ["--reconstruction-threshold", "0.4", "--l-threshold", "0", "-q"]
    trades = [dict(trade, volatility_tier="2"), dict(trade, Liquidity_tier=2)]
    trades_path = tmp_path / "strict.jsonl"
    trades_path.write_text("".join(json.dumps(t) + "\n" for t in trades))
    lenient = run_cli("assess", trades_path, "--index", index_path, "--explain", *limits)
    strict = run_cli("assess", trades_path, "--index", index_path, "--explain", "--strict", *limits)
    assert lenient.returncode == strict.returncode == 1
    lenient_lines = [json.loads(line) for line in lenient.stdout.splitlines()]
    strict_lines = [json.loads(line) for line in strict.stdout.splitlines()]
    # The unreadable tier reads as absent: withholding it changes no score, so the engine's
    # remedy leaves it out, and under --strict the trade passes only once it is withheld too.
    assert [r["withhold"] for r in lenient_lines[0]["explanation"]["remedies"]] == [["liquidity_tier"]]
    assert [r["withhold"] for r in strict_lines[0]["explanation"]["remedies"]] == [
        ["liquidity_tier", "volatility_tier"]
    ]
    # A near-miss key is no field: no withheld set removes it.
    assert strict_lines[1]["explanation"]["remedies"] == []
