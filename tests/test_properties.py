"""Generated trades, populations and thresholds, friendly and hostile, against invariants.

The trades mix JSON-like values with objects that try to mislead the reader: subclasses of
dict, str and int that override the methods the engine must not use, objects whose __index__
returns, raises or calls back into the engine, lone surrogates, huge integers and nested
containers.  Whatever comes in, a call either returns a well-formed result or raises, and the
result obeys the rules that hold for every assessment.

What a trade "reads as" is modelled here with the interpreter's own tools (`dict.get`, the
index protocol, UTF-8 encoding); the fingerprint and the prompt are then checked against
`hashlib` and `json.dumps` of that record.
"""

from __future__ import annotations

import math
import operator
from decimal import Decimal

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from _core import RiskEngineCore

from trade_fields import (
    ASSESSMENT_KEYS,
    FIELDS,
    TEXT_FIELDS,
    Index,
    fingerprint,
    prompt_of,
    without_time,
)

SETTINGS = settings(
    max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow]
)

LEVELS = ["low", "medium", "high", "critical"]
UNIQUENESS_STEPS = {i / 6.0 for i in range(7)}
INT32 = (-(2**31), 2**31 - 1)

# An engine with the default thresholds; hostile __index__ methods call back into it while a
# call on it is reading them.
ENGINE = RiskEngineCore()


# ---------------------------------------------------------------------------------------------
# Hostile objects.  All of them are deterministic: reading one twice gives the same value.


class LyingStr(str):
    """A str subclass whose overridable methods all lie; the engine reads the characters."""

    __hash__ = str.__hash__

    def __str__(self):
        return "lie"

    def __eq__(self, other):
        return True

    def encode(self, *args, **kwargs):
        return b"lie"

    def __len__(self):
        return 0


class LyingInt(int):
    """An int subclass whose __index__ and comparisons lie; the engine reads the value."""

    __hash__ = int.__hash__

    def __index__(self):
        return 1

    def __int__(self):
        return 1

    def __lt__(self, other):
        return True

    def __ge__(self, other):
        return True


class LyingDict(dict):
    """A dict subclass whose item access lies; the engine uses plain dictionary lookups."""

    def __getitem__(self, key):
        return "microcap_equity"

    def __missing__(self, key):
        return 5

    def get(self, key, default=None):
        return "lie"


class RaisingIndex:
    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error("no index")

    def __repr__(self):
        return f"RaisingIndex({self.error.__name__})"


class CallbackIndex:
    """__index__ runs all three methods of an engine, then returns its value."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        ENGINE.assess_risk({"liquidity_tier": 4}, [{}])
        ENGINE.validate_enrichment("Technology", None, "US")
        ENGINE.run_adversarial_test({"sector": "x"}, {})
        return self.value

    def __repr__(self):
        return f"CallbackIndex({self.value!r})"


class LookupBoom(Exception):
    pass


class ExplodingKey(str):
    """Hashes like the field name it spells and raises when compared."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        raise LookupBoom("cannot compare")


# ---------------------------------------------------------------------------------------------
# How the engine reads a trade, modelled with the interpreter's own operations.

MISSING = object()


def read_text(value):
    if not issubclass(type(value), str):
        return None
    plain = str.__str__(value)  # the characters themselves, whatever the subclass overrides
    try:
        plain.encode("utf-8")
    except UnicodeEncodeError:
        return None
    return plain


def read_int(value):
    try:
        index = operator.index(value)
    except Exception:
        return None
    index = int.__index__(index)  # the value itself, whatever the subclass overrides
    return index if INT32[0] <= index <= INT32[1] else None


def read_record(trade):
    """The nine fields as read, in their fixed order; None for absent.  May raise LookupBoom."""
    record = {}
    for name in FIELDS:
        value = dict.get(trade, name, MISSING)
        if value is MISSING:
            record[name] = None
        elif name in TEXT_FIELDS:
            record[name] = read_text(value)
        else:
            record[name] = read_int(value)
    return record


def plain_trade(record):
    return {name: value for name, value in record.items() if value is not None}


def shortest(threshold):
    """A threshold as the messages write it: shortest round-trip digits, fixed-point."""
    if not math.isfinite(threshold):
        return repr(threshold)
    text = format(Decimal(repr(threshold)), "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text


# ---------------------------------------------------------------------------------------------
# Strategies.

VOCABULARY = {
    "asset_class": ["equity", "microcap_equity", "alternative", "derivative", "Equity"],
    "sector": ["extractive", "resource", "financial", "technology", "Extractive"],
    "region": ["oecd_resource_jurisdiction", "offshore_jurisdiction", "developed_market", "EU"],
    "client_profile_class": ["Corporate", "corporate", "C", "", "fund"],
    "jurisdiction_class": ["offshore", "sanctioned_adjacent", "multi_jurisdiction", "domestic"],
    "settlement_category": ["delayed", "non_standard", "standard", ""],
}

json_like = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=4),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=3), inner,
                                                                  max_size=3),
    max_leaves=6,
)
surrogate_text = st.builds(
    lambda a, s, b: a + s + b,
    st.text(max_size=3),
    st.characters(min_codepoint=0xD800, max_codepoint=0xDFFF),
    st.text(max_size=3),
)
odd_values = st.one_of(
    json_like,
    st.binary(max_size=4),
    st.sampled_from([float("nan"), float("inf"), -0.0, 2.0, "2", b"2", (), frozenset()]),
    st.sampled_from([ValueError, TypeError, OverflowError, ArithmeticError]).map(RaisingIndex),
)
plain_ints = st.one_of(
    st.integers(-3, 10),
    st.sampled_from([INT32[0], INT32[1], INT32[1] + 1, INT32[0] - 1, 2**63, -(2**63) - 1]),
    st.integers(),
)
int_values = st.one_of(
    plain_ints,
    st.booleans(),
    plain_ints.map(LyingInt),
    plain_ints.map(Index),
    st.integers(-3, 10).map(CallbackIndex),
    st.sampled_from(["3", 3.0, Index("3"), Index(2.0)]),
    odd_values,
)


def text_values(vocabulary):
    texts = st.sampled_from(vocabulary) | st.text(max_size=8)
    return st.one_of(
        texts,
        texts.map(LyingStr),
        surrogate_text,
        surrogate_text.map(LyingStr),
        st.sampled_from(['q"uote', "back\\slash", "new\nline", "\x00\x1f\x7f", "a|b", "é€😀"]),
        st.integers(-3, 10),
        odd_values,
    )


FIELD_VALUES = {
    name: text_values(VOCABULARY[name]) if name in TEXT_FIELDS else int_values
    for name in FIELDS
}
extra_keys = st.one_of(
    st.text(max_size=6),
    st.sampled_from(["Sector", "sector ", "ASSET_CLASS", "liquidity-tier", "uuid"]),
    st.integers(),
    st.tuples(st.integers()),
)


def make_unreadable(draw, entry):
    """Adds a key whose comparison raises, so that looking up one of the fields raises."""
    try:
        entry[ExplodingKey(draw(st.sampled_from(FIELDS)))] = "unreadable"
    except LookupBoom:  # it met its twin among the keys already there
        pass


@st.composite
def trades(draw, fields=FIELD_VALUES, unreadable=True):
    """A trade dictionary: some of the nine fields, extra keys, in any order, in any dict type;
    now and then one that cannot be read."""
    items = []
    for name in FIELDS:
        if draw(st.booleans()):
            # A str subclass spelling the field name is the same key to a dictionary.
            key = draw(st.sampled_from([name, name, LyingStr(name)]))
            items.append((key, draw(fields[name])))
    items += draw(st.lists(st.tuples(extra_keys, odd_values), max_size=3))
    items = draw(st.permutations(items))
    kind = draw(st.sampled_from([dict, dict, LyingDict]))
    trade = kind(items)
    if unreadable and draw(st.integers(0, 9)) == 0:
        make_unreadable(draw, trade)
    return trade


# Population entries drawn from a small vocabulary, so that they often share the subject's
# combination keys and the matching group is not empty.
small_fields = {
    name: (
        st.sampled_from(VOCABULARY[name][:2] + [None]) if name in TEXT_FIELDS
        else st.sampled_from([1, 4, None, Index(4)])
    )
    for name in FIELDS
}
close_trades = trades(small_fields)
populations = st.none() | st.lists(close_trades, max_size=8)
thresholds = st.tuples(
    st.integers(*INT32) | st.integers(-2, 120),
    st.floats() | st.sampled_from([0.0, 1.0, 2.5, 3.0, 4.0]),
    st.floats() | st.sampled_from([0.0, 0.15, 0.5, 1.0]),
)


def readable(population):
    """The population as the engine takes it: the entries that can be read, as plain trades."""
    if population is None:
        return None
    out = []
    for entry in population:
        try:
            out.append(plain_trade(read_record(entry)))
        except LookupBoom:
            pass
    return out


# ---------------------------------------------------------------------------------------------
# Properties.


def check_assessment(result, engine_thresholds):
    k_threshold, l_threshold, reconstruction_threshold = engine_thresholds
    assert tuple(result) == ASSESSMENT_KEYS
    k = result["k_anonymity_score"]
    l_score = result["l_diversity_score"]
    rarity = result["rarity_index"]
    risk = result["reconstruction_risk_score"]
    level = result["overall_risk_level"]
    can_send = result["can_send_to_llm"]
    reasons = result["blocking_reasons"]

    assert type(k) is int and k >= 1
    assert type(l_score) is float and l_score >= 0.0
    assert result["t_closeness_score"] == 0.3
    assert type(rarity) is float and math.isfinite(rarity)
    assert result["uniqueness_score"] in UNIQUENESS_STEPS
    assert type(risk) is float and 0.0 <= risk <= 1.0
    assert result["assessment_version"] == "1.0"

    failed = (
        (k < k_threshold)
        + (not l_score >= l_threshold)
        + (not risk <= reconstruction_threshold)
    )
    assert level == LEVELS[failed]
    assert can_send is (level == "low")
    if can_send:
        assert reasons == []
    elif not (math.isnan(l_threshold) or math.isnan(reconstruction_threshold)):
        assert reasons != []
    # A test failed only through a threshold that is not a number has no message of its own,
    # so with such a threshold an unsendable trade may come without reasons.

    # Each reason as (text before the threshold, threshold or None, text after it).
    expected = []
    if not can_send:
        if k < k_threshold:
            expected.append((f"k-anonymity score ({k}) below threshold ({k_threshold})", None, ""))
        if l_threshold > l_score:
            expected.append(
                (f"l-diversity score ({l_score:.2f}) below threshold (", l_threshold, ")")
            )
        if risk > reconstruction_threshold:
            expected.append(
                (f"Reconstruction risk ({risk:.3f}) above threshold (", reconstruction_threshold,
                 ")")
            )
        if rarity > 0.7:
            expected.append(
                (f"High rarity index ({rarity:.2f}) - trade profile is unusually specific", None,
                 "")
            )
    assert len(reasons) == len(expected), reasons
    for reason, (before, threshold, after) in zip(reasons, expected):
        if threshold is None:
            assert reason == before
        else:
            assert reason.startswith(before) and reason.endswith(after), reason
            check_threshold_text(reason[len(before):len(reason) - len(after)], threshold)


def check_threshold_text(text, threshold):
    assert text == shortest(threshold)


@SETTINGS
@given(trade=trades(), population=populations, engine_thresholds=thresholds)
def test_assessment_invariants(trade, population, engine_thresholds):
    engine = RiskEngineCore(*engine_thresholds)
    try:
        record = read_record(trade)
    except LookupBoom:
        with pytest.raises(LookupBoom):
            engine.assess_risk(trade, population)
        return
    result = engine.assess_risk(trade, population)
    check_assessment(result, engine_thresholds)
    assert result["uuid"] == fingerprint(record)


@SETTINGS
@given(trade=trades(), population=populations, scenario=trades())
def test_results_depend_only_on_the_fields_as_read(trade, population, scenario):
    # Extra keys, key order, dict subclasses, wrong-typed values and unreadable population
    # entries make no difference: a plain trade holding only what was read gives the same result.
    try:
        record = read_record(trade)
    except LookupBoom:
        with pytest.raises(LookupBoom):
            ENGINE.assess_risk(trade, population)
        with pytest.raises(LookupBoom):
            ENGINE.run_adversarial_test(trade, scenario)
        return
    plain = plain_trade(record)
    plain_population = readable(population)
    assert without_time(ENGINE.assess_risk(trade, population)) == without_time(
        ENGINE.assess_risk(plain, plain_population)
    )
    assert ENGINE.assess_risk(plain)["uuid"] == fingerprint(record)

    prompt = ENGINE.run_adversarial_test(trade, scenario)["adversarial_prompt"]
    assert prompt == prompt_of(record)


@SETTINGS
@given(
    subject=trades(small_fields, unreadable=False),
    population=st.lists(close_trades, max_size=12),
    data=st.data(),
)
def test_population_order_does_not_matter(subject, population, data):
    shuffled = data.draw(st.permutations(population))
    first = ENGINE.assess_risk(subject, population)
    second = ENGINE.assess_risk(subject, shuffled)
    # The entropy terms may be summed in any order, so L (and the risk built on it) may differ
    # in the last bit; nothing else may differ, the messages included.
    for key in ("l_diversity_score", "reconstruction_risk_score"):
        assert math.isclose(first[key], second[key], rel_tol=1e-12)
    for key in ASSESSMENT_KEYS:
        if key not in ("assessed_at", "l_diversity_score", "reconstruction_risk_score"):
            assert first[key] == second[key], key


sector_texts = st.sampled_from(["Technology", "Financials", "Materials", "Energy"]) | st.text(
    max_size=6
)


@SETTINGS
@given(
    sector=sector_texts | surrogate_text,
    sub_sector=st.none() | st.sampled_from(["Software", "Conglomerate", "Mining", ""]) | st.text(
        max_size=6) | surrogate_text,
    region=st.sampled_from(["US", "EU", "APAC"]) | st.text(max_size=3) | surrogate_text,
    k_minimum=st.integers(*INT32) | st.integers(-1, 62),
    wrap=st.booleans(),
)
def test_enrichment_invariants(sector, sub_sector, region, k_minimum, wrap):
    arguments = [sector, sub_sector, region]
    if any(read_text(text) is None for text in arguments if text is not None):
        with pytest.raises(UnicodeEncodeError):
            ENGINE.validate_enrichment(*arguments, k_minimum)
        return
    result = ENGINE.validate_enrichment(*arguments, Index(k_minimum) if wrap else k_minimum)
    k = result["k_score"]
    assert type(k) is int and 3 <= k <= 60
    assert result["safe"] is (k >= k_minimum)
    if result["safe"]:
        assert result["recommendation"] == f"Safe to include sub-sector: k={k} >= {k_minimum}"
    else:
        assert result["recommendation"] == f"Do NOT include sub-sector: k={k} < {k_minimum}"
    assert [result["sector"], result["sub_sector"], result["region"]] == arguments
    assert type(result["sector"]) is str and type(result["region"]) is str
    # A missing sub-sector and an empty one name the same combination.
    if not sub_sector:
        other = "" if sub_sector is None else None
        assert ENGINE.validate_enrichment(sector, other, region, k_minimum)["k_score"] == k
