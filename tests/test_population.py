"""assess_risk with a reference population: what counts towards k, the
l-diversity entropy of the matching group, and how the population argument
is taken in."""

import json
import random
import sys
from collections import OrderedDict
from collections.abc import Sequence

import pytest

from trade_fields import FULL_TRADE as SUBJECT


def l_message(rendered):
    return f"l-diversity score ({rendered}) below threshold (3)"


def test_empty_population_is_not_estimate_mode(engine):
    for empty in ([], ()):
        r = engine.assess_risk({}, empty)
        assert r["k_anonymity_score"] == 1
        assert r["l_diversity_score"] == 1.0
        assert r["reconstruction_risk_score"] == pytest.approx(0.35718, abs=5e-6)
        assert r["overall_risk_level"] == "critical"
        assert r["can_send_to_llm"] is False
        assert r["blocking_reasons"] == [
            "k-anonymity score (1) below threshold (5)",
            l_message("1.00"),
            "Reconstruction risk (0.357) above threshold (0.15)",
        ]
    assert engine.assess_risk({}, None)["k_anonymity_score"] == 100


@pytest.mark.parametrize("copies, k", [(0, 1), (1, 1), (2, 2), (3, 3), (7, 7)])
def test_k_counts_records_equal_to_the_subject(engine, copies, k):
    population = [dict(SUBJECT) for _ in range(copies)] + [{}, dict(SUBJECT, region="US")]
    assert engine.assess_risk(SUBJECT, population)["k_anonymity_score"] == k


def test_subject_is_never_counted_itself(engine):
    # The subject dictionary inside its own population counts once, as an entry.
    assert engine.assess_risk(SUBJECT, [SUBJECT])["k_anonymity_score"] == 1
    assert engine.assess_risk(SUBJECT, [SUBJECT, SUBJECT])["k_anonymity_score"] == 2


# Two copies of the subject with one field changed: do they count towards k,
# and are they in the matching group?  A matching group of identical records
# has l-diversity 0.0; an empty one scores 1.0.
@pytest.mark.parametrize(
    "field, value, counts, in_group",
    [
        ("asset_class", "fixed_income", False, False),
        ("asset_class", None, False, False),
        ("sector", "Technology", False, False),
        ("region", "EU ", False, False),
        ("trade_size_bucket", 2, False, False),
        ("trade_size_bucket", None, False, False),
        ("liquidity_tier", 3, False, True),
        ("liquidity_tier", None, False, True),
        ("volatility_tier", 4, False, True),
        ("client_profile_class", "institutional", True, True),
        ("client_profile_class", None, True, True),
        ("jurisdiction_class", "offshore", True, True),
        ("settlement_category", "delayed", True, True),
        ("settlement_category", None, True, True),
    ],
)
def test_which_fields_decide_k_and_the_group(engine, field, value, counts, in_group):
    changed = dict(SUBJECT, **{field: value})
    r = engine.assess_risk(SUBJECT, [changed, dict(changed)])
    assert r["k_anonymity_score"] == (2 if counts else 1)
    assert r["l_diversity_score"] == (0.0 if in_group else 1.0)


def test_tier_differences_stay_in_the_group_for_entropy(engine):
    population = [dict(SUBJECT, liquidity_tier=3, client_profile_class="A"),
                  dict(SUBJECT, volatility_tier=4, client_profile_class="B")]
    r = engine.assess_risk(SUBJECT, population)
    assert r["k_anonymity_score"] == 1
    assert r["l_diversity_score"] == 0.5


def group(*pairs):
    """Group members as (client_profile_class, jurisdiction_class); None is absent."""
    members = []
    for client, jurisdiction in pairs:
        member = {"asset_class": "equity"}
        if client is not None:
            member["client_profile_class"] = client
        if jurisdiction is not None:
            member["jurisdiction_class"] = jurisdiction
        members.append(member)
    return members


@pytest.mark.parametrize(
    "members, l_div, rendered",
    [
        pytest.param(group(("A", "x"), ("B", "y")), 1.0, "1.00", id="two-different"),
        pytest.param(group(("A", "w"), ("B", "x"), ("C", "y"), ("D", "z")), 2.0, "2.00",
                     id="four-different"),
        pytest.param(group(("A", "x"), ("A", "x"), ("A", "x")), 0.0, "0.00", id="identical"),
        pytest.param(group((None, "x"), (None, "y")), 0.5, "0.50", id="no-client-class"),
        pytest.param(group((None, None), (None, None)), 0.0, "0.00", id="no-sensitive-fields"),
        pytest.param(group(("A", "x"), (None, "y")), 0.5, "0.50", id="absent-not-counted"),
        pytest.param(group(("", "x"), ("A", "x")), 0.5, "0.50", id="empty-text-is-a-value"),
        pytest.param(group(("a", "x"), ("A", "x")), 0.5, "0.50", id="case-sensitive"),
        pytest.param(group(("A", "x"), ("A", "y"), ("B", "x")), 0.9182958340544896, "0.92",
                     id="one-to-two"),
        # Dyadic proportions make every entropy exact, so these L values are
        # exact ties at two decimals and must round to the even digit.
        pytest.param(group(*zip("AAAABBCC", "wwwwxxyz")), 1.625, "1.62", id="4:2:2-and-4:2:1:1"),
        pytest.param(group(*zip("AAAABBBB", "wwwwxxyz")), 1.375, "1.38", id="1:1-and-4:2:1:1"),
        pytest.param(group(*zip("AAAAAAAA", "wwwwxxyz")), 0.875, "0.88", id="1-and-4:2:1:1"),
    ],
)
def test_l_diversity_entropy(engine, members, l_div, rendered):
    r = engine.assess_risk({"asset_class": "equity"}, members)
    assert r["l_diversity_score"] == pytest.approx(l_div, rel=1e-12)
    assert l_message(rendered) in r["blocking_reasons"]


def test_eight_record_group_scores_exactly(engine):
    members = group(*zip("AAAABBCC", "wwwwxxyz"))
    r = engine.assess_risk({"asset_class": "equity"}, members)
    assert r["k_anonymity_score"] == 8
    assert r["l_diversity_score"] == 1.625
    assert r["blocking_reasons"][0] == "l-diversity score (1.62) below threshold (3)"


def test_group_ignores_records_outside_it(engine):
    members = group(("A", "x"), ("B", "y")) + [
        {"asset_class": "bond", "client_profile_class": "C", "jurisdiction_class": "z"},
        {"asset_class": "equity", "trade_size_bucket": 1, "client_profile_class": "D"},
    ]
    assert engine.assess_risk({"asset_class": "equity"}, members)["l_diversity_score"] == 1.0


# Keys are fields joined with "|", nothing escaped: a "|" inside a value can
# make records with differently split fields look alike.
@pytest.mark.parametrize(
    "subject, entry, matches",
    [
        # "a|b|c||||" on both sides.
        ({"asset_class": "a|b", "sector": "c"}, {"asset_class": "a", "sector": "b|c"}, True),
        # "a|b|||||" against "a|b||||": one separator short.
        ({"asset_class": "a|b"}, {"asset_class": "a", "sector": "b"}, False),
        # "a|b|||||" on both sides: the entry's extra "|" makes up for it.
        ({"asset_class": "a|b"}, {"asset_class": "a", "sector": "b|"}, True),
        ({"sector": ""}, {}, True),
        ({}, {"sector": ""}, True),
        ({"region": ""}, {"region": None}, True),
        ({"region": ""}, {"region": 5}, True),
        ({"liquidity_tier": 1}, {"liquidity_tier": True}, True),
        ({"liquidity_tier": 1}, {"liquidity_tier": 1.0}, False),
        ({"trade_size_bucket": 0}, {"trade_size_bucket": False}, True),
        ({"trade_size_bucket": 0}, {}, False),
        ({"liquidity_tier": -1}, {"liquidity_tier": -1}, True),
    ],
)
def test_key_equality_is_on_joined_text(engine, subject, entry, matches):
    r = engine.assess_risk(subject, [entry, dict(entry)])
    assert r["k_anonymity_score"] == (2 if matches else 1)


def test_pipe_in_value_also_joins_grouping_key(engine):
    r = engine.assess_risk({"asset_class": "a|b", "sector": "c"},
                           [{"asset_class": "a", "sector": "b|c", "liquidity_tier": 9,
                             "client_profile_class": "A"},
                            {"asset_class": "a", "sector": "b|c", "volatility_tier": 1,
                             "client_profile_class": "B"}])
    # Both are in the group ("a|b|c||"), neither counts towards k.
    assert r["k_anonymity_score"] == 1
    assert r["l_diversity_score"] == 0.5


# ------------------------------------------------------------------- intake


class DictSequence(Sequence):
    def __init__(self, items):
        self._items = list(items)

    def __len__(self):
        return len(self._items)

    def __getitem__(self, index):
        return self._items[index]


class HugeLengthList(list):
    def __len__(self):
        return sys.maxsize


class HugeLength:
    def __len__(self):
        return sys.maxsize

    def __getitem__(self, index):
        raise AssertionError("not used for iteration")

    def __iter__(self):
        return iter([{"asset_class": "x"}, {"asset_class": "x"}, {"asset_class": "x"}])


class LengthRaises(DictSequence):
    def __len__(self):
        raise RuntimeError("no length today")


class FreshItems(DictSequence):
    """Yields new dictionaries on every pass; only the call keeps them alive."""

    def __iter__(self):
        for i in range(4):
            yield {"asset_class": "x", "client_profile_class": "abcd"[i] * 40,
                   "jurisdiction_class": "wxyz"[i] * 40}


class GetItemDict(dict):
    def __getitem__(self, key):
        return "overridden"


@pytest.mark.parametrize(
    "population",
    [
        pytest.param(({"asset_class": "x"},) * 3, id="tuple"),
        pytest.param(DictSequence([{"asset_class": "x"}] * 3), id="sequence-class"),
        pytest.param(HugeLengthList([{"asset_class": "x"}] * 3), id="list-huge-len"),
        pytest.param(HugeLength(), id="huge-len"),
        pytest.param(LengthRaises([{"asset_class": "x"}] * 3), id="len-raises"),
        pytest.param([OrderedDict(asset_class="x"), GetItemDict(asset_class="x"),
                      {"asset_class": "x"}], id="dict-subclass-entries"),
    ],
)
def test_accepted_population_forms(engine, population):
    r = engine.assess_risk({"asset_class": "x"}, population)
    assert r["k_anonymity_score"] == 3
    assert r["l_diversity_score"] == 0.0
    # Nothing left pending from a discarded length error.
    assert engine.assess_risk({})["k_anonymity_score"] == 100


def test_population_items_made_during_iteration_survive(engine):
    population = FreshItems([])
    r = engine.assess_risk({"asset_class": "x"}, population)
    assert r["k_anonymity_score"] == 4
    assert r["l_diversity_score"] == 2.0


class FailingIteration(DictSequence):
    def __init__(self, error, *, at_start=False):
        super().__init__([])
        self.error = error
        self.at_start = at_start

    def __iter__(self):
        if self.at_start:
            raise self.error
        return self._items_then_error()

    def _items_then_error(self):
        yield {}
        yield {}
        raise self.error


class TypeErrorSubclass(TypeError):
    pass


@pytest.mark.parametrize("at_start", [False, True], ids=["during", "at-start"])
@pytest.mark.parametrize(
    "error",
    [ValueError("stream broke"), KeyError("gone"), TypeErrorSubclass("subclass stays")],
    ids=lambda e: type(e).__name__,
)
def test_iteration_error_passes_unchanged(engine, error, at_start):
    with pytest.raises(type(error)) as info:
        engine.assess_risk({}, FailingIteration(error, at_start=at_start))
    assert info.value is error


@pytest.mark.parametrize("at_start", [False, True], ids=["during", "at-start"])
def test_iteration_type_error_names_the_argument(engine, at_start):
    cause = LookupError("root cause")
    error = TypeError("bad item source")
    error.__cause__ = cause
    with pytest.raises(TypeError) as info:
        engine.assess_risk({}, FailingIteration(error, at_start=at_start))
    assert type(info.value) is TypeError
    assert str(info.value) == "argument 'reference_population': bad item source"
    assert info.value.__cause__ is cause


class NotADict:
    pass


@pytest.mark.parametrize(
    "population, message",
    [
        ("abc", "Can't extract `str` to `Vec`"),
        ({"asset_class": "x"}, "'dict' object cannot be converted to 'Sequence'"),
        ({1, 2}, "'set' object cannot be converted to 'Sequence'"),
        ((d for d in [{}]), "'generator' object cannot be converted to 'Sequence'"),
        ([{}, {}, NotADict()], "'NotADict' object cannot be converted to 'PyDict'"),
        (({}, None), "'NoneType' object cannot be converted to 'PyDict'"),
    ],
)
def test_refused_population(engine, population, message):
    with pytest.raises(TypeError) as info:
        engine.assess_risk({}, population)
    assert str(info.value) == "argument 'reference_population': " + message


def test_results_do_not_depend_on_population_order(engine):
    rng = random.Random(4242)
    for _ in range(30):
        subject = {"asset_class": "equity", "sector": rng.choice(["a", "b"]),
                   "liquidity_tier": rng.choice([1, 2])}
        population = [
            {"asset_class": "equity", "sector": rng.choice(["a", "b"]),
             "liquidity_tier": rng.choice([1, 2, None]),
             "client_profile_class": rng.choice(["P", "Q", "R", "S", None]),
             "jurisdiction_class": rng.choice(["x", "y", "z", None])}
            for _ in range(rng.randrange(1, 25))
        ]
        first = engine.assess_risk(subject, population)
        rng.shuffle(population)
        second = engine.assess_risk(subject, tuple(population))
        assert second["k_anonymity_score"] == first["k_anonymity_score"]
        assert second["l_diversity_score"] == pytest.approx(first["l_diversity_score"],
                                                            rel=1e-12)
        assert second["reconstruction_risk_score"] == pytest.approx(
            first["reconstruction_risk_score"], rel=1e-12)
        assert second["uuid"] == first["uuid"]


class KeyText(str):
    """A str subclass key: equal to the field name and hashing like it."""


def test_entries_decoded_from_json_read_like_literal_entries(engine):
    # Entries from json.loads share key objects that are equal to, but not the same as, the
    # engine's field names; later entries may hold other key objects altogether.
    rng = random.Random(7)
    literal = [
        {"asset_class": "equity", "sector": "technology", "region": "EU",
         "liquidity_tier": 2, "volatility_tier": 3, "trade_size_bucket": 1,
         "client_profile_class": rng.choice(["P", "Q", "R"]),
         "jurisdiction_class": rng.choice(["x", "y"])}
        for _ in range(40)
    ]
    decoded = json.loads(json.dumps(literal))
    mixed = decoded[:10] + literal[10:20] + [
        {KeyText(key): value for key, value in entry.items()} for entry in literal[20:30]
    ] + [dict(entry, sector=None) for entry in decoded[30:]]
    reference = literal[:30] + [dict(entry, sector=None) for entry in literal[30:]]
    for population in (decoded, mixed):
        expected = engine.assess_risk(SUBJECT, literal if population is decoded else reference)
        result = engine.assess_risk(SUBJECT, population)
        for key in ("k_anonymity_score", "l_diversity_score", "blocking_reasons"):
            assert result[key] == expected[key]
    assert engine.assess_risk(SUBJECT, decoded)["k_anonymity_score"] == 40
    assert engine.assess_risk(SUBJECT, mixed)["k_anonymity_score"] == 30
