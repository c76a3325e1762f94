"""Repeated calls leave nothing behind: no references, no Python memory blocks, no native heap.

Every case runs a warm-up, then two equal batches of calls.  The reference counts of the
argument objects must come back exactly; those of the shared singletons and interned names may
move by a small fixed amount (other code touches them too), and the memory figures may move by
a small fixed amount between the two batches.  None of the allowances scales with the number of
calls, so a leak of one reference or one block per call fails every time.

Under the sanitizer build the Python allocator is replaced by malloc, which makes the block
count meaningless and the native heap figure the sanitizer's own; only references are checked
there.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import gc
import os
import sys
from array import array
from collections.abc import Callable
from dataclasses import dataclass

import pytest

from _core import RiskEngineCore

from trade_fields import (
    ADVERSARIAL_KEYS,
    ASSESSMENT_KEYS,
    CONFIDENCE_KEYS,
    ENRICHMENT_KEYS,
    FIELDS,
    Index,
)

SANITIZED = os.environ.get("TRADE_ANONYMITY_SANITIZED") == "1"

CALLS = 1000 if SANITIZED else 3000  # per batch; two batches per case
WARM_UP = 100
SINGLETON_SLACK = 8  # references to None/True/False and interned names, not per call
BLOCK_SLACK = 32  # Python memory blocks between the two batches
HEAP_SLACK = 16 * 1024  # native heap bytes between the two batches

# Every key of every result (the confidences' among them).
RESULT_KEYS = ASSESSMENT_KEYS + ENRICHMENT_KEYS + ADVERSARIAL_KEYS + CONFIDENCE_KEYS
PARAMETERS = (
    "abstracted_trade",
    "reference_population",
    "sector",
    "sub_sector",
    "region",
    "k_minimum",
    "synthetic_scenario",
    "k_threshold",
    "l_threshold",
    "reconstruction_threshold",
)
# Objects that every call may touch: the singletons, the cached small integers (tiers, counts
# and scores become these), the class and the interned names the module may hold on to.  A
# reference leaked per call on any of them shows.
SHARED = (
    (None, True, False, RiskEngineCore)
    + tuple(range(-5, 257))
    + tuple(sys.intern(name) for name in FIELDS + RESULT_KEYS + PARAMETERS)
)


def _mallinfo2():
    if SANITIZED:
        return None
    name = ctypes.util.find_library("c")
    try:
        libc = ctypes.CDLL(name)
        function = libc.mallinfo2
    except (OSError, AttributeError, TypeError):
        return None

    class Mallinfo2(ctypes.Structure):
        _fields_ = [
            (field, ctypes.c_size_t)
            for field in (
                "arena", "ordblks", "smblks", "hblks", "hblkhd",
                "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost",
            )
        ]

    function.restype = Mallinfo2
    function.argtypes = []
    return function


MALLINFO2 = _mallinfo2()


def native_heap_bytes() -> int | None:
    """Bytes in use on the C heap (where the engine's own strings and vectors live)."""
    if MALLINFO2 is None:
        return None
    info = MALLINFO2()
    return info.uordblks + info.hblkhd


# ---------------------------------------------------------------------------------------------
# Hostile and helper objects.  Each exception is made afresh per call: re-raising one instance
# would grow its traceback and look like a leak.


class LookupBoom(Exception):
    pass


class IndexBoom(Exception):
    pass


class IterationBoom(Exception):
    pass


class RaisingIndex:
    """__index__ raises a new exception of the given type, chained to a fixed cause."""

    def __init__(self, error_type, cause=None):
        self.error_type = error_type
        self.cause = cause

    def __index__(self):
        raise self.error_type("no index here") from self.cause


class UnprintableTypeError:
    """__index__ raises a TypeError whose str() raises in turn."""

    class Payload:
        def __str__(self):
            raise LookupBoom("str() refused")

    def __index__(self):
        raise TypeError(self.Payload())


class ExplodingKey(str):
    """A key that hashes like a field name and refuses every comparison."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        raise LookupBoom(f"cannot compare {str.__str__(self)}")


class StrSub(str):
    pass


class IntSub(int):
    pass


class DictSub(dict):
    pass


class LenRaises(list):
    def __len__(self):
        raise IterationBoom("no length")


class BrokenIteration:
    """A sequence that yields its entries and then fails."""

    def __init__(self, entries, error_type, cause=None):
        self.entries = entries
        self.error_type = error_type
        self.cause = cause

    def __len__(self):
        return len(self.entries) + 1

    def __getitem__(self, index):
        return self.entries[index]

    def __iter__(self):
        yield from self.entries
        raise self.error_type("iteration failed") from self.cause


class NonIterator:
    """Passes the sequence check, but __iter__ hands back something that is not an iterator."""

    def __len__(self):
        return 1

    def __getitem__(self, index):
        raise IndexError(index)

    def __iter__(self):
        return 42


FRESH = set()  # ids of the strings made by fresh(); they live as long as the module


def fresh(text):
    """A str of its own, not interned, so that only the test and the engine touch it."""
    made = "".join(list(text))
    FRESH.add(id(made))
    return made


def trade(**fields):
    base = {
        "asset_class": StrSub("microcap_equity"),
        "sector": fresh("extractive"),
        "region": fresh("offshore_jurisdiction"),
        "liquidity_tier": 5,
        "volatility_tier": Index(4),
        "trade_size_bucket": IntSub(4),
        "client_profile_class": fresh("Corporate"),
        "jurisdiction_class": fresh("offshore"),
        "settlement_category": fresh("delayed"),
        "desk": [fresh("not read"), 2**70],
    }
    base.update(fields)
    return base


def exploding(field):
    """A trade whose lookup of `field` raises, after the fields before it were read."""
    entries = trade()
    del entries[field]
    entries[ExplodingKey(field)] = "never read"
    return entries


LENIENT_VALUES = {
    "asset_class": None,
    "sector": b"extractive",
    "region": "lone \ud800 surrogate",
    "liquidity_tier": 2**100,
    "volatility_tier": RaisingIndex(IndexBoom),
    "trade_size_bucket": 2.0,
    "client_profile_class": 7,
    "jurisdiction_class": ["offshore"],
    "settlement_category": {"nested": {"deeper": ()}},
}


# ---------------------------------------------------------------------------------------------
# The cases: what to call, which objects must keep their reference counts, and the exception
# the call must raise (None on a success path).


@dataclass
class Case:
    call: Callable[[], object]
    watched: tuple
    raises: type[BaseException] | None = None
    returns: type = dict


def shared_singleton(obj):
    # None, the booleans, the small integers and the interned strings (string constants that
    # look like names are interned when the module is compiled) are referenced from everywhere,
    # by other threads too; leaks on those show in SHARED.
    return (
        obj is None
        or type(obj) is bool
        or (type(obj) is int and -5 <= obj <= 256)
        or (type(obj) is str and obj.isidentifier() and id(obj) not in FRESH)
    )


def contents(*objects):
    """The objects and what they hold, one level down, less the interpreter's singletons."""
    out = []
    for obj in objects:
        if shared_singleton(obj):
            continue
        out.append(obj)
        if isinstance(obj, dict):
            out.extend(contents(*obj.keys(), *obj.values()))
        elif isinstance(obj, (list, tuple)):
            for item in obj:
                out.extend(contents(item))
        for attribute in ("cause", "entries", "value"):
            if hasattr(obj, attribute) and not isinstance(obj, (int, str)):
                out.extend(contents(getattr(obj, attribute)))
    return tuple(out)


def assess(*args, raises=None, **kwargs):
    def make(engine):
        return Case(lambda: engine.assess_risk(*args, **kwargs), contents(*args, *kwargs.values()),
                    raises)
    return make


def enrich(*args, raises=None, **kwargs):
    def make(engine):
        return Case(lambda: engine.validate_enrichment(*args, **kwargs),
                    contents(*args, *kwargs.values()), raises)
    return make


def adversarial(*args, raises=None, **kwargs):
    def make(engine):
        return Case(lambda: engine.run_adversarial_test(*args, **kwargs),
                    contents(*args, *kwargs.values()), raises)
    return make


def construct(*args, raises=None, **kwargs):
    def make(engine):
        return Case(lambda: RiskEngineCore(*args, **kwargs), contents(*args, *kwargs.values()),
                    raises, RiskEngineCore)
    return make


POPULATION = [trade(), trade(client_profile_class="Fund"), trade(liquidity_tier=1), {}, DictSub()]
CAUSE = KeyError("the cause")

CASES = [
    # assess_risk, success paths
    pytest.param(assess(trade()), id="assess-estimate"),
    pytest.param(assess(abstracted_trade=trade(), reference_population=None), id="assess-keywords"),
    pytest.param(assess(DictSub(trade())), id="assess-dict-subclass"),
    pytest.param(assess(LENIENT_VALUES), id="assess-values-read-as-absent"),
    pytest.param(assess(trade(), POPULATION), id="assess-population-list"),
    pytest.param(assess(trade(), tuple(POPULATION)), id="assess-population-tuple"),
    pytest.param(assess(trade(), ()), id="assess-empty-population"),
    pytest.param(assess(trade(), LenRaises(POPULATION)), id="assess-population-length-raises"),
    pytest.param(assess(trade(), [LENIENT_VALUES, trade()]), id="assess-population-lenient-entry"),
    pytest.param(
        assess(trade(), [exploding("asset_class"), trade(), exploding("settlement_category")]),
        id="assess-population-entry-lookup-raises",
    ),
    # assess_risk, binding errors
    pytest.param(assess(raises=TypeError), id="assess-missing-argument"),
    pytest.param(assess(trade(), None, 1, raises=TypeError), id="assess-too-many-positional"),
    pytest.param(assess(trade(), bogus=1, raises=TypeError), id="assess-unexpected-keyword"),
    pytest.param(assess(trade(), abstracted_trade=trade(), raises=TypeError),
                 id="assess-multiple-values"),
    # assess_risk, conversion errors
    pytest.param(assess([trade()], raises=TypeError), id="assess-trade-not-dict"),
    pytest.param(assess(trade(), "population", raises=TypeError), id="assess-population-str"),
    pytest.param(assess(trade(), trade(), raises=TypeError), id="assess-population-dict"),
    pytest.param(assess(trade(), [trade(), trade(), 1], raises=TypeError),
                 id="assess-population-element-not-dict"),
    pytest.param(assess(trade(), BrokenIteration(POPULATION, IterationBoom, CAUSE),
                        raises=IterationBoom), id="assess-population-iteration-raises"),
    pytest.param(assess(trade(), BrokenIteration(POPULATION, TypeError, CAUSE), raises=TypeError),
                 id="assess-population-iteration-raises-type-error"),
    pytest.param(assess(trade(), NonIterator(), raises=TypeError),
                 id="assess-population-bad-iterator"),
    # assess_risk, reading the subject fails
    pytest.param(assess(exploding("asset_class"), raises=LookupBoom),
                 id="assess-lookup-raises-first"),
    pytest.param(assess(exploding("settlement_category"), POPULATION, raises=LookupBoom),
                 id="assess-lookup-raises-last"),
    # validate_enrichment, success paths
    pytest.param(enrich("Technology", "Software", "US"), id="enrich-safe"),
    pytest.param(enrich("Financials", "Conglomerate", "US"), id="enrich-unsafe"),
    pytest.param(enrich(StrSub("Technology"), None, "US", Index(61)), id="enrich-subclass-index"),
    pytest.param(enrich(region="EU", sub_sector="", sector="Energy", k_minimum=True),
                 id="enrich-keywords"),
    # validate_enrichment, binding errors
    pytest.param(enrich(raises=TypeError), id="enrich-missing-three"),
    pytest.param(enrich("Energy", None, "EU", 5, 6, raises=TypeError), id="enrich-too-many"),
    pytest.param(enrich("Energy", None, "EU", k_min=5, raises=TypeError),
                 id="enrich-unexpected-keyword"),
    pytest.param(enrich("Energy", None, "EU", sector="Energy", raises=TypeError),
                 id="enrich-multiple-values"),
    # validate_enrichment, conversion errors
    pytest.param(enrich(1, None, "EU", raises=TypeError), id="enrich-sector-int"),
    pytest.param(enrich("Energy", 1.5, "EU", raises=TypeError), id="enrich-sub-sector-float"),
    pytest.param(enrich("Energy", None, None, raises=TypeError), id="enrich-region-none"),
    pytest.param(enrich("Energy\ud800", None, "EU", raises=UnicodeEncodeError),
                 id="enrich-lone-surrogate"),
    pytest.param(enrich("Energy", None, "EU", 5.0, raises=TypeError), id="enrich-k-float"),
    pytest.param(enrich("Energy", None, "EU", 2**31, raises=OverflowError), id="enrich-k-int32"),
    pytest.param(enrich("Energy", None, "EU", 2**64, raises=OverflowError), id="enrich-k-int64"),
    pytest.param(enrich("Energy", None, "EU", RaisingIndex(IndexBoom, CAUSE), raises=IndexBoom),
                 id="enrich-index-raises"),
    pytest.param(enrich("Energy", None, "EU", RaisingIndex(TypeError, CAUSE), raises=TypeError),
                 id="enrich-index-type-error-reworded"),
    pytest.param(enrich("Energy", None, "EU", UnprintableTypeError(), raises=TypeError),
                 id="enrich-unprintable-type-error"),
    # run_adversarial_test
    pytest.param(adversarial(trade(), {}), id="adversarial"),
    pytest.param(adversarial(LENIENT_VALUES, DictSub(scenario=[1, 2])),
                 id="adversarial-values-read-as-absent"),
    pytest.param(adversarial(trade(), raises=TypeError), id="adversarial-missing-argument"),
    pytest.param(adversarial(trade(), {}, {}, raises=TypeError), id="adversarial-too-many"),
    pytest.param(adversarial([], {}, raises=TypeError), id="adversarial-trade-not-dict"),
    pytest.param(adversarial(trade(), [], raises=TypeError), id="adversarial-scenario-not-dict"),
    pytest.param(adversarial(exploding("region"), {}, raises=LookupBoom),
                 id="adversarial-lookup-raises"),
    # the constructor
    pytest.param(construct(), id="new-defaults"),
    pytest.param(construct(Index(7), IntSub(2), reconstruction_threshold=float("nan")),
                 id="new-converted"),
    pytest.param(construct(5.0, raises=TypeError), id="new-k-float"),
    pytest.param(construct(2**31, raises=OverflowError), id="new-k-int32"),
    pytest.param(construct(l_threshold="3", raises=TypeError), id="new-l-text"),
    pytest.param(construct(1, 2, 3, 4, raises=TypeError), id="new-too-many"),
    pytest.param(construct(5, k_threshold=5, raises=TypeError), id="new-multiple-values"),
    pytest.param(construct(RaisingIndex(IndexBoom, CAUSE), raises=IndexBoom),
                 id="new-index-raises"),
]


@dataclass
class Snapshot:
    # Counts are kept as raw machine integers: a list of int objects would itself hold
    # references to the small integers being counted.
    references: array
    shared: array
    blocks: int
    heap: int | None


def snapshot(watched) -> Snapshot:
    gc.collect()
    return Snapshot(
        references=array("q", (sys.getrefcount(obj) for obj in watched)),
        shared=array("q", (sys.getrefcount(obj) for obj in SHARED)),
        blocks=sys.getallocatedblocks(),
        heap=native_heap_bytes(),
    )


def checked(case: Case) -> Callable[[], None]:
    """The call, failing the test if it does not end the way the case says."""
    call, expected, returns = case.call, case.raises, case.returns
    if expected is None:
        def run():
            if type(call()) is not returns:
                raise AssertionError(f"the call returned something other than {returns.__name__}")
        return run

    def run_failing():
        try:
            call()
        except expected:
            return
        raise AssertionError(f"no {expected.__name__} raised")

    return run_failing


@pytest.mark.parametrize("make_case", CASES)
def test_repeated_calls_leave_nothing_behind(engine, make_case, monkeypatch):
    # The unprintable case reports through the unraisable hook on every call; count, don't keep.
    unraisable = [0]

    def count_unraisable(args):
        unraisable[0] += 1

    monkeypatch.setattr(sys, "unraisablehook", count_unraisable)
    case = make_case(engine)
    watched = (engine, *case.watched)
    run = checked(case)

    for _ in range(WARM_UP):
        run()
    start = snapshot(watched)
    for _ in range(CALLS):
        run()
    middle = snapshot(watched)
    for _ in range(CALLS):
        run()
    end = snapshot(watched)

    assert middle.references == start.references
    assert end.references == start.references
    for before, after in zip(start.shared, end.shared):
        assert abs(after - before) <= SINGLETON_SLACK
    for before, after in zip(middle.shared, end.shared):
        assert abs(after - before) <= SINGLETON_SLACK
    if not SANITIZED:
        assert end.blocks - middle.blocks <= BLOCK_SLACK
        assert end.blocks - start.blocks <= 2 * BLOCK_SLACK
        if end.heap is not None:
            assert end.heap - middle.heap <= HEAP_SLACK
    assert unraisable[0] in (0, WARM_UP + 2 * CALLS)


def test_results_are_owned_by_the_caller_alone(engine):
    # A result holds one reference (the caller's), and so does every container inside it.
    results = [
        engine.assess_risk(trade()),
        engine.assess_risk({}, [trade(), {}]),
        engine.validate_enrichment("Technology", None, "US"),
        engine.run_adversarial_test(trade(), {}),
    ]
    for result in results:
        assert sys.getrefcount(result) == 3  # the list, the loop variable, the argument
        for value in result.values():
            if isinstance(value, (dict, list)):
                assert sys.getrefcount(value) == 3  # the dict, the loop variable, the argument


def test_engines_are_freed(engine):
    # Making and dropping engines (with a method call each) gives back their memory.
    def cycle():
        fresh = RiskEngineCore(3, 2.0, 0.5)
        fresh.validate_enrichment("Energy", None, "EU")

    for _ in range(WARM_UP):
        cycle()
    type_references = sys.getrefcount(RiskEngineCore)
    gc.collect()
    blocks = sys.getallocatedblocks()
    for _ in range(CALLS):
        cycle()
    gc.collect()
    assert sys.getrefcount(RiskEngineCore) == type_references
    if not SANITIZED:
        assert sys.getallocatedblocks() - blocks <= BLOCK_SLACK
