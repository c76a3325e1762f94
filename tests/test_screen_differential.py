"""The screener against RiskEngineCore.assess_risk over the whole population, on generated
and hostile populations; indexes merged from parts, or read back from bytes, against the
index of the whole."""

import itertools
import math
import pickle

import pytest
from _core import RiskEngineCore
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from populations import populations, readable, strip, trades
from trade_anonymity import PopulationIndex, Screener
from trade_fields import Boom, integer_tiers

SETTINGS = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])

thresholds = st.fixed_dictionaries(
    {
        "k_threshold": st.integers(-2, 12),
        "l_threshold": st.one_of(
            st.sampled_from([0.0, 0.5, 1.0, 1.5, 3.0, math.nan]), st.floats(0, 3)
        ),
        "reconstruction_threshold": st.one_of(
            st.sampled_from([0.15, 0.3, 1.0, math.nan]), st.floats(0, 1)
        ),
    }
)


def same(screened, expected):
    assert list(screened) == list(expected)  # the same keys in the same order
    assert strip(screened) == strip(expected)
    for key, value in strip(expected).items():
        assert type(screened[key]) is type(value), key


@SETTINGS
@given(population=populations(), subjects=st.lists(trades(), max_size=4), limits=thresholds)
def test_screener_agrees_with_assess_risk_over_the_population(population, subjects, limits):
    engine = RiskEngineCore(**limits)
    # Consumed once, from a generator: the index keeps no entry.
    screener = Screener(PopulationIndex(entry for entry in population), **limits)
    # Subjects from the population itself share its keys; new ones mostly miss them.
    read = [integer_tiers(entry) for entry in population]
    for subject in [*population[:4], *subjects]:
        if readable(subject):
            same(screener.assess(subject), engine.assess_risk(integer_tiers(subject), read))
        else:
            with pytest.raises(Boom):
                engine.assess_risk(subject, population)
            with pytest.raises(Boom):
                screener.assess(subject)


@SETTINGS
@given(subjects=st.lists(trades(hostile=False), max_size=6), limits=thresholds)
def test_screener_without_an_index_estimates(subjects, limits):
    engine = RiskEngineCore(**limits)
    screened = Screener(**limits).assess_many(iter(subjects))
    assert len(screened) == len(subjects)
    for result, subject in zip(screened, subjects, strict=True):
        same(result, engine.assess_risk(integer_tiers(subject)))


@SETTINGS
@given(population=populations(), data=st.data())
def test_merging_parts_in_any_order_gives_the_index_of_the_whole(population, data):
    cuts = sorted(data.draw(st.lists(st.integers(0, len(population)), max_size=4)))
    bounds = [0, *cuts, len(population)]
    parts = [PopulationIndex(population[a:b]) for a, b in itertools.pairwise(bounds)]
    order = data.draw(st.permutations(range(len(parts))))
    merged = PopulationIndex()
    for i in order:
        merged.merge(parts[i])
    whole = PopulationIndex(population)
    assert merged.to_bytes() == whole.to_bytes()
    assert (len(merged), merged.skipped, merged.group_count) == (
        len(whole),
        whole.skipped,
        whole.group_count,
    )
    # add() of the parts in turn is the same again.
    added = PopulationIndex()
    for a, b in itertools.pairwise(bounds):
        added.add(iter(population[a:b]))
    assert added.to_bytes() == whole.to_bytes()


@SETTINGS
@given(population=populations(), subjects=st.lists(trades(hostile=False), max_size=3))
def test_an_index_read_back_or_unpickled_screens_alike(population, subjects):
    index = PopulationIndex(population)
    blob = index.to_bytes()
    loaded = PopulationIndex.from_bytes(blob)
    assert loaded.to_bytes() == blob
    unpickled = pickle.loads(pickle.dumps(index))
    assert unpickled.to_bytes() == blob
    for subject in [*population[:3], *subjects]:
        if readable(subject):
            expected = strip(Screener(index).assess(subject))
            assert strip(Screener(loaded).assess(subject)) == expected
            assert strip(Screener(unpickled).assess(subject)) == expected


@SETTINGS
@given(population=populations())
def test_an_index_merged_with_itself_counts_the_population_twice(population):
    index = PopulationIndex(population)
    index.merge(index)
    assert index.to_bytes() == PopulationIndex(population + population).to_bytes()
