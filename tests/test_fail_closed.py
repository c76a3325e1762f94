"""No failure inside a call turns a blocked trade into a sendable one.

Memory running out, signals and errors raised by the caller's objects end a call with that
exception; they never leave a field or an entry out and go on to a different verdict, and never
crash the process.
"""

from __future__ import annotations

import pytest

from _core import RiskEngineCore

from trade_fields import FIELDS

testcapi = pytest.importorskip("_testcapi")

# Sendable as it stands: every test passes.
SENDABLE = {
    "asset_class": "equity",
    "sector": "financial",
    "region": "developed_market",
    "liquidity_tier": 1,
    "trade_size_bucket": 1,
}


def fresh(text):
    """A new str equal to `text`: its UTF-8 form is not made yet."""
    return "".join(list(text))


def refreshed(trade):
    return {key: fresh(value) if isinstance(value, str) else value for key, value in trade.items()}


def without_time(result):
    if not isinstance(result, dict):
        return result
    return {key: value for key, value in result.items() if key not in ("assessed_at", "tested_at")}


def under_failed_allocation(n, call, args):
    """call(*args) with the n-th allocation from now on failing: its result, or its exception."""
    testcapi.set_nomemory(n, n + 1)
    try:
        return call(*args)
    except BaseException as error:  # noqa: BLE001 - the outcome itself is what is checked
        return error
    finally:
        testcapi.remove_mem_hooks()


def sweep_allocations(call, make_args, limit=20_000):
    """Fails each allocation of call(*make_args()) in turn.

    Every outcome must be the normal result or a MemoryError. The sweep ends once the call
    has returned normally several times in a row: the failing allocation then lies past the
    call's last one. Returns the number of allocations swept.
    """
    expected = without_time(call(*make_args()))
    quiet = 0
    for n in range(limit):
        outcome = under_failed_allocation(n, call, make_args())
        if isinstance(outcome, MemoryError):
            quiet = 0
            continue
        assert not isinstance(outcome, BaseException), f"allocation {n}: {outcome!r}"
        assert without_time(outcome) == expected, f"allocation {n} failed silently"
        quiet += 1
        if quiet == 10:
            return n
    raise AssertionError("the sweep did not end")


# ---------------------------------------------------------------------------------------------
# Failed allocations


def population_of(subject, count):
    clients = ("Corporate_\u00e9", "Fund_\u00e9", "Pension_\u00e9", "Insurer_\u00e9")
    return [dict(subject, client_profile_class=clients[i % 4],
                 jurisdiction_class=f"juris_\u00e9{i % 3}") for i in range(count)]


SWEPT_CALLS = [
    pytest.param(lambda e, t: e.assess_risk(t), lambda: (refreshed(SENDABLE),),
                 id="assess-ascii"),
    pytest.param(lambda e, t, p: e.assess_risk(t, p),
                 lambda: (refreshed(SENDABLE), []), id="assess-empty-population"),
    pytest.param(lambda e, s, r: e.validate_enrichment(s, None, r),
                 lambda: (fresh("Energy"), fresh("EU")), id="enrichment"),
    pytest.param(lambda e, s, r: e.validate_enrichment(s, "Oil & Gas", r, k_minimum=9),
                 lambda: (fresh("Energy"), fresh("EU")), id="enrichment-unsafe"),
]


@pytest.mark.parametrize(("call", "make_args"), SWEPT_CALLS)
def test_a_failed_allocation_ends_the_call_with_memory_error(engine, call, make_args):
    assert sweep_allocations(lambda *args: call(engine, *args), make_args) > 0


def test_a_failed_allocation_in_the_constructor(engine):
    def construct(k, l_threshold):
        made = RiskEngineCore(k, l_threshold, reconstruction_threshold=0.2)
        return made.assess_risk(dict(SENDABLE, liquidity_tier=3))

    sweep_allocations(construct, lambda: (5, 2.5))
