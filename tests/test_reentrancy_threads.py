"""An engine entered again from Python code that runs inside one of its calls, and an engine
shared by several threads.

Python code runs inside a call wherever the engine converts an argument or reads a trade field
through __index__; such code may call the same engine again, and may let another thread run.
"""

from __future__ import annotations

import os
import sys
import threading
import time

import pytest

from _core import RiskEngineCore

from trade_fields import TIER_FIELDS, without_time

SANITIZED = os.environ.get("TRADE_ANONYMITY_SANITIZED") == "1"

SUBJECT = {
    "asset_class": "alternative",
    "sector": "resource",
    "region": "offshore_jurisdiction",
    "liquidity_tier": 5,
    "trade_size_bucket": 4,
    "client_profile_class": "Corporate",
    "jurisdiction_class": "offshore",
}
POPULATION = [
    dict(SUBJECT),
    dict(SUBJECT, client_profile_class="Fund"),
    dict(SUBJECT, jurisdiction_class="domestic"),
    dict(SUBJECT, liquidity_tier=1),
    {},
]


class Reenter:
    """__index__ makes a call on an engine, keeps its outcome, then returns `value`."""

    def __init__(self, value, call):
        self.value = value
        self.call = call
        self.outcomes = []

    def __index__(self):
        try:
            self.outcomes.append(self.call())
        except Exception as exc:
            self.outcomes.append(exc)
            raise
        return self.value


# ---------------------------------------------------------------------------------------------
# Re-entrancy


def test_conversion_reenters_the_same_engine(engine):
    # k_minimum is converted while validate_enrichment holds its borrow on the engine; the
    # nested assess_risk takes a second one.
    k_minimum = Reenter(6, lambda: engine.assess_risk(SUBJECT, POPULATION))
    outer = engine.validate_enrichment("Technology", "Software", "EU", k_minimum)

    assert outer == engine.validate_enrichment("Technology", "Software", "EU", 6)
    assert outer["safe"] is False  # k 5 < 6: the value returned by __index__ was used
    [inner] = k_minimum.outcomes
    assert without_time(inner) == without_time(engine.assess_risk(SUBJECT, POPULATION))


@pytest.mark.parametrize("field", TIER_FIELDS)
def test_reading_a_trade_reenters_the_same_engine(engine, field):
    # The tier is read inside assess_risk; its __index__ runs all three methods on the engine.
    def nested():
        return (
            engine.assess_risk(SUBJECT, POPULATION),
            engine.validate_enrichment("Financials", "Conglomerate", "US"),
            engine.run_adversarial_test(SUBJECT, {}),
        )

    tier = Reenter(4, nested)
    hostile = dict(SUBJECT, **{field: tier})
    plain = dict(SUBJECT, **{field: 4})

    assert without_time(engine.assess_risk(hostile, POPULATION)) == without_time(
        engine.assess_risk(plain, POPULATION)
    )
    assert without_time(engine.run_adversarial_test(hostile, {})) == without_time(
        engine.run_adversarial_test(plain, {})
    )
    expected = tuple(without_time(result) for result in nested())
    assert len(tier.outcomes) == 2
    for outcome in tier.outcomes:
        assert tuple(without_time(result) for result in outcome) == expected


def test_population_entry_reenters_with_the_same_population(engine):
    # An entry's __index__ assesses against the very population being read; the outer call
    # holds its own references to the entries, the nested one takes its own.
    population = [dict(entry) for entry in POPULATION]

    def nested():
        tier.call = lambda: None  # the nested call reads this entry too: stop there
        return engine.assess_risk(SUBJECT, population)

    tier = Reenter(4, nested)
    population.append(dict(SUBJECT, volatility_tier=tier))

    outer = engine.assess_risk(SUBJECT, population)
    expected = without_time(
        engine.assess_risk(SUBJECT, [*population[:-1], dict(SUBJECT, volatility_tier=4)])
    )
    assert without_time(outer) == expected
    innermost, inner = tier.outcomes
    assert innermost is None and without_time(inner) == expected


def test_borrows_nest_deeply(engine):
    # Each level's liquidity tier reads as its depth and assesses the next level down.
    depth = 60
    levels = []

    def trade_at(level):
        return {"asset_class": "equity", "liquidity_tier": levels[level]}

    for level in range(depth):
        if level == depth - 1:
            levels.append(Reenter(level, lambda: None))
        else:
            levels.append(Reenter(level, lambda next_level=level + 1: engine.assess_risk(
                trade_at(next_level))))

    engine.assess_risk(trade_at(0))
    for level in range(1, depth):
        [nested] = levels[level - 1].outcomes
        assert nested["rarity_index"] == engine.assess_risk(
            {"asset_class": "equity", "liquidity_tier": level})["rarity_index"]


def test_nested_failure_reaches_the_outer_caller(engine):
    # The nested call fails with an argument error; it leaves __index__ as a TypeError, which
    # the outer conversion words again under its own parameter name.
    k_minimum = Reenter(5, lambda: engine.assess_risk([]))
    with pytest.raises(TypeError) as info:
        engine.validate_enrichment("Energy", None, "EU", k_minimum)
    assert str(info.value) == (
        "argument 'k_minimum': argument 'abstracted_trade': 'list' object cannot be converted "
        "to 'PyDict'"
    )
    assert type(k_minimum.outcomes[0]) is TypeError
    # The borrows of both calls were given back: the engine goes on working normally.
    assert engine.validate_enrichment("Energy", None, "EU")["k_score"] == 15


def test_nested_failure_inside_a_trade_leaves_the_field_absent(engine):
    # A trade field whose __index__ fails (here because the nested call failed) reads as absent.
    tier = Reenter(5, lambda: engine.validate_enrichment(None, None, "EU"))
    hostile = dict(SUBJECT, liquidity_tier=tier)
    plain = {key: value for key, value in SUBJECT.items() if key != "liquidity_tier"}
    assert without_time(engine.assess_risk(hostile)) == without_time(engine.assess_risk(plain))
    assert isinstance(tier.outcomes[0], TypeError)


def test_constructor_argument_reenters_an_engine(engine):
    threshold = Reenter(2, lambda: engine.assess_risk(SUBJECT))
    built = RiskEngineCore(k_threshold=threshold)
    assert without_time(built.assess_risk({}, [{}, {}])) == without_time(
        RiskEngineCore(2).assess_risk({}, [{}, {}])
    )
    assert without_time(threshold.outcomes[0]) == without_time(engine.assess_risk(SUBJECT))


# ---------------------------------------------------------------------------------------------
# Threads


class YieldingIndex:
    """__index__ lets other threads run before it answers, in the middle of an engine call."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        time.sleep(0)
        return self.value


def thread_cases(engine):
    """(call, expected outcome) pairs; an outcome is a result less its time, or an exception."""
    yielding_trade = dict(
        SUBJECT, liquidity_tier=YieldingIndex(5), volatility_tier=YieldingIndex(4)
    )
    population = [*POPULATION, yielding_trade, dict(SUBJECT, trade_size_bucket=YieldingIndex(4))]
    calls = [
        lambda: engine.assess_risk(SUBJECT),
        lambda: engine.assess_risk({}),
        lambda: engine.assess_risk(SUBJECT, POPULATION),
        lambda: engine.assess_risk(yielding_trade, population),
        lambda: engine.assess_risk(dict(SUBJECT, sector="extractive"), ()),
        lambda: engine.validate_enrichment("Technology", "Software", "US"),
        lambda: engine.validate_enrichment("Financials", "Conglomerate", "US", YieldingIndex(3)),
        lambda: engine.validate_enrichment("Materials", "Mining", "APAC", YieldingIndex(7)),
        lambda: engine.run_adversarial_test(SUBJECT, {}),
        lambda: engine.run_adversarial_test(yielding_trade, {"scenario": 1}),
        lambda: engine.assess_risk(SUBJECT, [SUBJECT, 1]),
        lambda: engine.validate_enrichment("Energy", None, "EU", YieldingIndex(2**31)),
    ]
    return [(call, outcome(call)) for call in calls]


def outcome(call):
    try:
        return without_time(call())
    except Exception as exc:
        return (type(exc), str(exc))


@pytest.fixture
def frequent_switches():
    # Ask the interpreter to switch threads as often as it can.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


@pytest.mark.threads
def test_threads_sharing_one_engine_get_single_threaded_results(frequent_switches):
    engine = RiskEngineCore(4, 2.0, 0.4)
    cases = thread_cases(engine)
    duration = 0.5 if SANITIZED else 2.0
    workers = 8
    start = threading.Barrier(workers)
    mismatches = []
    calls_made = [0] * workers

    def work(worker):
        start.wait()
        deadline = time.monotonic() + duration
        step = worker  # each thread starts at a different case
        while time.monotonic() < deadline:
            call, expected = cases[step % len(cases)]
            got = outcome(call)
            if got != expected:
                mismatches.append((step % len(cases), got, expected))
            step += 1
        calls_made[worker] = step - worker

    threads = [threading.Thread(target=work, args=(worker,)) for worker in range(workers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    assert mismatches == []
    assert all(count >= len(cases) for count in calls_made), calls_made


@pytest.mark.threads
def test_short_lived_threads(engine):
    # Every thread makes its first and last calls; whatever a thread sets up for itself is set
    # up and torn down each time.
    expected = without_time(engine.assess_risk(SUBJECT, POPULATION))
    results = []

    def work():
        results.append(without_time(engine.assess_risk(SUBJECT, POPULATION)))

    for _ in range(50 if SANITIZED else 200):
        thread = threading.Thread(target=work)
        thread.start()
        thread.join()
    assert results and all(result == expected for result in results)
