"""Bad and hostile input reaches the caller as a clear exception or a correct result.

Never a crash, a hang or a wrong verdict: huge populations, sequences that lie about their
length, exceptions raised deep inside the caller's objects, and objects that change the
caller's data while the engine is reading it.
"""

from __future__ import annotations

import json
import sys
import traceback

import pytest

from _core import RiskEngineCore

from trade_fields import fingerprint, fresh, prompt_body, record_of, without_time

SUBJECT = {
    "asset_class": "equity",
    "sector": "financial",
    "region": "developed_market",
    "liquidity_tier": 1,
    "trade_size_bucket": 1,
    "client_profile_class": "Corporate",
    "jurisdiction_class": "domestic",
}


def prompt_json(prompt):
    return json.loads(prompt_body(prompt))


# ---------------------------------------------------------------------------------------------
# Very large input


MILLION = 1_000_000


def test_million_entry_population_with_a_bad_last_entry(engine):
    population = [dict(SUBJECT)] * (MILLION - 1) + [1]
    with pytest.raises(TypeError) as info:
        engine.assess_risk(SUBJECT, population)
    assert type(info.value) is TypeError
    assert str(info.value) == (
        "argument 'reference_population': 'int' object cannot be converted to 'PyDict'"
    )


def test_million_entry_population_is_counted(engine):
    population = [dict(SUBJECT)] * MILLION
    result = engine.assess_risk(SUBJECT, population)
    assert result["k_anonymity_score"] == MILLION
    assert result["l_diversity_score"] == 0.0  # one client profile and one jurisdiction


def test_large_values_are_read_whole(engine):
    big = fresh("x" * 10_000_000)
    trade = {"sector": big, **{f"extra{i}": i for i in range(100_000)}}
    assert engine.assess_risk(trade)["uuid"] == fingerprint({"sector": big})
    assert prompt_json(engine.run_adversarial_test(trade, {})["adversarial_prompt"]) == (
        record_of({"sector": big})
    )


def test_deeply_nested_and_huge_values_read_as_absent(engine):
    nested = []
    for _ in range(100_000):
        nested = [nested]
    trade = dict(SUBJECT, sector=nested, liquidity_tier=10**10_000, region={"a": nested})
    plain = {key: value for key, value in SUBJECT.items()
             if key not in ("sector", "liquidity_tier", "region")}
    assert without_time(engine.assess_risk(trade)) == without_time(engine.assess_risk(plain))


class Lengthy:
    """A sequence of dictionaries whose __len__ says something else."""

    def __init__(self, entries, length):
        self.entries = entries
        self.length = length

    def __len__(self):
        if isinstance(self.length, type) and issubclass(self.length, BaseException):
            raise self.length("no length")
        return self.length

    def __getitem__(self, index):
        return self.entries[index]


@pytest.mark.parametrize(
    "length",
    [sys.maxsize, 2**40, 0, -1, ValueError, "three"],
    ids=["maxsize", "2**40", "zero", "negative", "raises", "not-an-int"],
)
def test_population_length_is_only_a_hint(engine, length):
    entries = [dict(SUBJECT), dict(SUBJECT), {}]
    result = engine.assess_risk(SUBJECT, Lengthy(entries, length))
    assert without_time(result) == without_time(engine.assess_risk(SUBJECT, entries))
    assert result["k_anonymity_score"] == 2


def test_population_whose_iterator_is_not_an_iterator(engine):
    class NotIterable:
        def __len__(self):
            return 1

        def __getitem__(self, index):
            return {}

        def __iter__(self):
            return 42

    with pytest.raises(TypeError) as info:
        engine.assess_risk(SUBJECT, NotIterable())
    assert str(info.value) == (
        "argument 'reference_population': iter() returned non-iterator of type 'int'"
    )


# ---------------------------------------------------------------------------------------------
# Exceptions raised deep inside the caller's objects reach the caller as they were raised


class DeepError(Exception):
    pass


class DeepTypeError(TypeError):
    pass


class DeepBaseError(BaseException):
    pass


def raise_deep(error, depth=40):
    if depth == 0:
        raise error
    raise_deep(error, depth - 1)


class RaisingKey(str):
    """A key that hashes like the field name it spells; comparing it raises `error`."""

    __hash__ = str.__hash__

    def __new__(cls, text, error):
        key = super().__new__(cls, text)
        key.error = error
        return key

    def __eq__(self, other):
        raise_deep(self.error)


class RaisingIndex:
    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise_deep(self.error)

    __float__ = __index__


class RaisingIteration:
    def __init__(self, error):
        self.error = error

    def __len__(self):
        return 3

    def __getitem__(self, index):
        return {}

    def __iter__(self):
        yield {}
        yield dict(SUBJECT)
        raise_deep(self.error)


def trade_raising(error, field="settlement_category"):
    trade = {key: value for key, value in SUBJECT.items() if key != field}
    trade[RaisingKey(field, error)] = "never read"
    return trade


HOSTILE_CALLS = [
    pytest.param(lambda e, error: e.assess_risk(trade_raising(error)), id="assess-subject-lookup"),
    pytest.param(lambda e, error: e.assess_risk(trade_raising(error, "asset_class"), [{}]),
                 id="assess-subject-first-lookup"),
    pytest.param(lambda e, error: e.run_adversarial_test(trade_raising(error), {}),
                 id="adversarial-subject-lookup"),
    pytest.param(lambda e, error: e.assess_risk(SUBJECT, RaisingIteration(error)),
                 id="population-iteration"),
    pytest.param(lambda e, error: e.validate_enrichment("Energy", None, "EU", RaisingIndex(error)),
                 id="k-minimum-index"),
    pytest.param(lambda e, error: RiskEngineCore(RaisingIndex(error)), id="k-threshold-index"),
    pytest.param(lambda e, error: RiskEngineCore(5, RaisingIndex(error)), id="l-threshold-float"),
    pytest.param(lambda e, error: RiskEngineCore(5, 3.0, RaisingIndex(error)),
                 id="reconstruction-threshold-float"),
]


@pytest.mark.parametrize("call", HOSTILE_CALLS)
@pytest.mark.parametrize(
    "make_error",
    [
        lambda: DeepError("deep \u00e9\u20ac \ud800 failure", 42),
        lambda: DeepTypeError("a TypeError subclass is not re-worded"),
        lambda: DeepBaseError("not an Exception at all"),
        lambda: KeyboardInterrupt("interrupted inside the engine"),
        lambda: MemoryError("out of memory, says the caller"),
    ],
    ids=["exception", "type-error-subclass", "base-exception", "keyboard-interrupt",
         "memory-error"],
)
def test_deep_exception_reaches_the_caller_unchanged(engine, call, make_error):
    error = make_error()
    error.__cause__ = cause = LookupError("the cause")
    error.add_note("a note")
    with pytest.raises(BaseException) as info:
        call(engine, error)
    # The very object raised, with its type, arguments, cause and notes.
    assert info.value is error
    assert info.value.__cause__ is cause
    assert info.value.__notes__ == ["a note"]
    # Its traceback still leads to the frame that raised it.
    frames = traceback.extract_tb(info.value.__traceback__)
    assert frames[-1].name == "raise_deep"


def test_population_entry_that_raises_is_left_out(engine):
    population = [dict(SUBJECT), trade_raising(DeepError("dropped")), dict(SUBJECT)]
    assert without_time(engine.assess_risk(SUBJECT, population)) == without_time(
        engine.assess_risk(SUBJECT, [dict(SUBJECT), dict(SUBJECT)])
    )


# ---------------------------------------------------------------------------------------------
# The caller's data changing while the engine reads it


class Mutator:
    """__index__ runs `action` once, then answers `value`."""

    def __init__(self, value, action):
        self.value = value
        self.action = action

    def __index__(self):
        action, self.action = self.action, None
        if action is not None:
            action()
        return self.value


def test_subject_emptied_while_it_is_read(engine):
    # The fields before liquidity_tier were read from strings that nobody else holds; emptying
    # the dictionary mid-read must not take them away, and the fields after it read as absent.
    def make():
        trade = {
            "asset_class": fresh("microcap_equity"),
            "sector": fresh("extractive"),
            "region": fresh("offshore_jurisdiction"),
            "volatility_tier": 4,
            "client_profile_class": fresh("Corporate"),
        }
        trade["liquidity_tier"] = Mutator(5, trade.clear)
        return trade

    read = {
        "asset_class": "microcap_equity",
        "sector": "extractive",
        "region": "offshore_jurisdiction",
        "liquidity_tier": 5,
    }
    assert without_time(engine.assess_risk(make())) == without_time(engine.assess_risk(read))
    assert engine.assess_risk(make())["uuid"] == fingerprint(read)
    prompt = engine.run_adversarial_test(make(), {})["adversarial_prompt"]
    assert prompt_json(prompt) == record_of(read)


def test_subject_values_replaced_while_it_is_read(engine):
    def make():
        trade = {"asset_class": fresh("alternative"), "sector": fresh("resource")}

        def replace():
            trade["asset_class"] = fresh("equity")
            trade["sector"] = 7
            trade["settlement_category"] = fresh("delayed")  # not read yet: seen

        trade["trade_size_bucket"] = Mutator(4, replace)
        return trade

    read = {"asset_class": "alternative", "sector": "resource", "trade_size_bucket": 4,
            "settlement_category": "delayed"}
    assert without_time(engine.assess_risk(make())) == without_time(engine.assess_risk(read))


def test_population_emptied_while_it_is_read(engine):
    # The population was taken in before any entry is read: emptying the list from inside the
    # second entry leaves the later entries in play, and an entry emptied in place reads as {}.
    def make():
        later = dict(SUBJECT, client_profile_class=fresh("Fund"))
        emptied = dict(SUBJECT)
        population = [dict(SUBJECT)]

        def vandalise():
            population.clear()
            emptied.clear()

        population += [dict(SUBJECT, volatility_tier=Mutator(2, vandalise)), emptied, later]
        return population

    expected = [dict(SUBJECT), dict(SUBJECT, volatility_tier=2), {},
                dict(SUBJECT, client_profile_class="Fund")]
    assert without_time(engine.assess_risk(SUBJECT, make())) == without_time(
        engine.assess_risk(SUBJECT, expected)
    )


def test_subject_changed_while_the_population_is_read(engine):
    # The subject is read before the population; changing it from a population entry's
    # __index__ does not change the record being judged.
    def make():
        subject = {key: fresh(value) if isinstance(value, str) else value
                   for key, value in SUBJECT.items()}
        population = [dict(SUBJECT, liquidity_tier=Mutator(1, subject.clear)), dict(SUBJECT)]
        return subject, population

    assert without_time(engine.assess_risk(*make())) == without_time(
        engine.assess_risk(SUBJECT, [dict(SUBJECT), dict(SUBJECT)])
    )
