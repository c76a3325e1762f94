"""The screener's strict option against the input-problem rules as the command applied them in
Python (``strict_policy``): every path gives what ``apply_input_problems`` over the plain
screener's answer gives, and strict never lets a blocked trade through."""

import copy
import json
import types
from collections.abc import Mapping

import pytest

from populations import strip
from strict_policy import apply_input_problems, check_fields, near_miss
from trade_anonymity import PopulationIndex, Screener, _screen
from trade_fields import FIELDS, HIGH_TRADE, LOW_TRADE


class Frozen(Mapping):
    """A mapping that is no dict."""

    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        return iter(())

    def __len__(self):
        return 0


class Key(str):
    pass


# Values a field is given but cannot take, each kind of them.
UNREADABLE_TEXTS = [5, 2**40, -(2**31) - 1, 5.0, 1.5, float("nan"), True, "\udc80", [1], {"a": 1},
                    Frozen(), types.MappingProxyType({}), b"x", (1,), object(), None]
UNREADABLE_TIERS = ["1", "x", 1.5, float("inf"), 2**31, -(2**63), 2**70, "\udc80", [1], {}, b"1"]
NEAR_KEYS = ["Sector", "SECTOR", "secotr", "sectr", "sectorr", "client_profil", "asset-class",
             "Liquidity-Tier", "trade_size_buc\u212aet", "l\u0130quidity_tier", "settlement_",
             'Sector"', "sector\\", "s\u00e9ctor", "sector\n", "sector\x7f", "Sector\U0001f600",
             "sect", "regions", "Region ", "Sector\udc80", Key("Sector"), Key("sector")]
# Keys that are no near miss of any name.
OTHER_KEYS = ["sector_x2", "id", "ref", 1, ("sector",), None, 2.5]


def _trades():
    trades = [dict(LOW_TRADE), dict(HIGH_TRADE), {}]
    for value in UNREADABLE_TEXTS:
        trades.append(dict(LOW_TRADE, sector=value))
        trades.append(dict(HIGH_TRADE, settlement_category=value))
    for value in UNREADABLE_TIERS:
        trades.append(dict(LOW_TRADE, liquidity_tier=value))
        trades.append(dict(HIGH_TRADE, volatility_tier=value, region=7))
    for key in [*NEAR_KEYS, *OTHER_KEYS]:
        trades.append({**LOW_TRADE, key: "x"})
        trades.append({key: 1, **HIGH_TRADE, "sector": None})
    trades.append({**HIGH_TRADE, "Sector": "a", "liquidity_tier": "1", "regio": 2})
    trades.append({**LOW_TRADE, "liquidity_tier": 1.0, "sector": 3})
    # Trades that withholding a tier lets through (against WIDE), some with unreadable fields
    # whose remedies widen.
    rare = dict(LOW_TRADE, liquidity_tier=99, region="r1")
    trades += [rare, dict(rare, region="zz", volatility_tier="x"), dict(rare, region=["r1"]),
               dict(rare, region=5, volatility_tier=1.5, sector=None), dict(rare, Region="r1")]
    return trades


TRADES = _trades()
POPULATION = [dict(LOW_TRADE, client_profile_class=f"c{i % 4}", jurisdiction_class=f"j{i % 3}")
              for i in range(30)] + [dict(HIGH_TRADE, volatility_tier=i) for i in range(6)]
# A population in which a rare tier is the trade's only identifying field: its explanations
# have remedies (with the l and reconstruction tests out of the way).
WIDE = [dict(LOW_TRADE, liquidity_tier=i % 10, region=f"r{i % 3}") for i in range(60)]
SETTINGS = [
    pytest.param(True, (), id="strict"),
    pytest.param(True, ("sector", "liquidity_tier"), id="strict-required"),
    pytest.param(False, ("sector", "liquidity_tier"), id="required"),
    pytest.param(False, (), id="neither"),
]


def _screeners(strict, required):
    made = {}
    for name, population, limits in (
        ("estimated", None, {}),
        ("counted", PopulationIndex(POPULATION), {}),
        ("remedies", PopulationIndex(WIDE), {"l_threshold": 0, "reconstruction_threshold": 0.9}),
    ):
        plain = Screener(population, require_fields=required, **limits)
        engine = Screener(population, require_fields=required, strict=strict, **limits)
        made[name] = (plain, engine)
    return made


def _oracle(plain, trade, strict, required, explain):
    """The Python policy's answer: the plain screener's, with the trade's problems applied."""
    if explain:
        answer = copy.deepcopy(dict(plain.explain(trade)))
        assessment = answer["assessment"]
    else:
        answer = None
        assessment = dict(plain.assess(trade))
    problems = apply_input_problems(
        assessment, answer, check_fields(trade), strict=strict, require_fields=required
    )
    return (answer if explain else assessment), problems


def _stripped(answer):
    if "remedies" in answer:
        out = dict(answer, assessment=strip(answer["assessment"]))
        out["remedies"] = [dict(r, assessment=strip(r["assessment"])) for r in answer["remedies"]]
        return out
    return strip(answer)


@pytest.mark.parametrize(("strict", "required"), SETTINGS)
def test_every_dictionary_path_applies_the_policy_as_python_did(strict, required):
    for plain, engine in _screeners(strict, required).values():
        assert engine.strict is strict
        for explain in (False, True):
            expected = [_oracle(plain, t, strict, required, explain) for t in TRADES]
            want = [(_stripped(answer), problems) for answer, problems in expected]
            one = engine.explain if explain else engine.assess
            many = engine.explain_many if explain else engine.assess_many
            got = [one(t, input_problems=True) for t in TRADES]
            assert [(_stripped(a), p) for a, p in got] == want
            got = many(TRADES, input_problems=True)
            assert [(_stripped(a), p) for a, p in got] == want
            # Without the flag, the answer alone.
            assert [_stripped(a) for a in many(TRADES)] == [answer for answer, _ in want]
            assert _stripped(one(TRADES[-1])) == want[-1][0]


def test_strict_widens_the_remedies_of_a_trade_with_unreadable_fields():
    plain, engine = _screeners(True, ())["remedies"]
    trade = TRADES[-4]
    assert [r["withhold"] for r in plain.explain(trade)["remedies"]] == [
        ["region", "liquidity_tier"]
    ]
    assert [r["withhold"] for r in engine.explain(trade)["remedies"]] == [
        ["region", "liquidity_tier", "volatility_tier"]
    ]
    assert engine.explain(TRADES[-1])["remedies"] == []  # a near-miss key: no remedy


@pytest.mark.parametrize(("strict", "required"), SETTINGS)
def test_strict_never_lets_a_blocked_trade_through(strict, required):
    for plain, engine in _screeners(strict, required).values():
        for trade, before, after in zip(
            TRADES, plain.assess_many(TRADES), engine.assess_many(TRADES, input_problems=True),
            strict=True,
        ):
            assessment, problems = after
            if not before["can_send_to_llm"]:
                assert not assessment["can_send_to_llm"], trade
            if strict and problems:
                assert not assessment["can_send_to_llm"], trade
            if assessment["can_send_to_llm"]:
                assert assessment == {**before, "assessed_at": assessment["assessed_at"]}


def _json_trades():
    out = []
    for trade in TRADES:
        if not all(isinstance(key, str) for key in trade):
            continue
        try:
            line = json.dumps(trade, allow_nan=False).encode("utf-8")
        except (TypeError, ValueError, UnicodeEncodeError):
            continue
        out.append((json.loads(line), line))
    return out


@pytest.mark.parametrize(("strict", "required"), SETTINGS)
def test_json_lines_are_the_dictionary_path_or_left_to_the_caller(strict, required):
    written = 0
    for plain, engine in _screeners(strict, required).values():
        listed = strict or bool(required)
        for trade, line in _json_trades():
            found = engine.assess_json_lines(line, 1, input_problems=listed)
            if found is None:
                continue
            assessment, problems = _oracle(plain, trade, strict, required, False)
            result = json.loads(found[0])
            assert strip(result["assessment"]) == strip(assessment), trade
            assert result.get("input_problems") == problems, trade
            assert found[1:4] == (1, int(assessment["can_send_to_llm"]),
                                  {assessment["overall_risk_level"]: 1})
            assert list(found[4]) == assessment["blocking_reasons"]
            written += any(near_miss(key) for key in found[-1])
    # The engine writes the lines of near-miss keys itself, blocked under strict.
    assert written > 0


def test_near_miss_and_the_exports_match_the_python_rules():
    keys = [key for key in [*NEAR_KEYS, *OTHER_KEYS, *FIELDS] if isinstance(key, str)]
    assert [_screen.near_miss(key) for key in keys] == [near_miss(key) for key in keys]
    assert _screen.FIELDS == FIELDS
    assert _screen.INTEGER_FIELDS == ("liquidity_tier", "volatility_tier", "trade_size_bucket")
    low, high = _screen.TIER_BOUNDS
    assert (_screen.read_tier(low), _screen.read_tier(high)) == (low, high)
    assert _screen.read_tier(low - 1) is None and _screen.read_tier(high + 1) is None
    with pytest.raises(TypeError):
        _screen.near_miss(1)
    with pytest.raises(TypeError, match="strict"):
        Screener(strict=1)
    with pytest.raises(TypeError, match="input_problems"):
        Screener().assess(LOW_TRADE, input_problems=None)


def test_the_fold_lowers_every_character_as_python_does():
    """The engine folds ASCII capitals and the two characters outside ASCII whose lower case
    holds an ASCII letter; every other character must lower to one character outside ASCII."""
    special = {}
    for code in range(0x80, 0x110000):
        if 0xD800 <= code < 0xE000:
            continue
        lowered = chr(code).lower()
        if len(lowered) != 1 or ord(lowered) < 0x80:
            special[code] = lowered
    assert special == {0x130: "i\u0307", 0x212A: "k"}


def _arrow_tables():
    pa = pytest.importorskip("pyarrow")
    import datetime
    import decimal

    rows = 6
    tables = []
    plain = pa.table(
        {
            "asset_class": pa.array(["equity", "equity", None, "equity", "e", "x"]),
            "Sector": pa.array(list("abcdef")),
            "sector": pa.array(["financial", None, "x", "y", "z", "x"]).dictionary_encode(),
            "liquidity_tier": pa.array([1.0, 1.5, None, 2.0**40, 3, float("nan")]),
            "region": pa.array([1, 2**40, None, 3, 4, -(2**31)], pa.int64()),
            "volatility_tier": pa.array(["1", "x", None, "2", "3", ""], pa.large_string()),
            "client_profile_class": pa.array([1.5, 2.0, float("nan"), None, 3.0, 1e10],
                                             pa.float32()),
            "jurisdiction_class": pa.array([True, False, None, True, True, False]),
            "settlement_category": pa.array([2**63, 0, None, 1, 2, 3], pa.uint64()),
            "trade_size_bucket": pa.array([True, None, False, True, True, True]),
        }
    )
    tables.append(plain)
    tables.append(plain.drop(["Sector"]))
    kinds = pa.table(
        {
            "asset_class": pa.array([[1], None, [], [2], [3], [4]]),
            "sector": pa.array([{"a": 1}, None, {"a": 2}, {"a": 3}, {"a": 4}, {"a": 5}]),
            "region": pa.array([b"x", None, b"", b"y", b"z", b"w"]),
            "client_profile_class": pa.array([datetime.date(2020, 1, 1)] * 5 + [None]),
            "jurisdiction_class": pa.array([datetime.datetime(2020, 1, 1)] * 6),
            "settlement_category": pa.array([decimal.Decimal("1.5")] * 6),
            "liquidity_tier": pa.array(["1"] * rows).dictionary_encode(),
            "volatility_tier": pa.nulls(rows),
            "asset-class": pa.array(["equity"] * rows),
            "trade_size_bucKet": pa.array([1] * rows),
        }
    )
    tables.append(kinds)
    tables.append(pa.table({name: pa.array([LOW_TRADE.get(name)] * rows) for name in FIELDS
                            if name in LOW_TRADE}))
    # Rows of equal readings but not equal problems (an absent tier, and one unreadable), over
    # several thousand rows: the rows that repeat one another are assessed once, and each must
    # still be blocked and listed for its own problems.
    repeated = 3000
    same = {name: pa.array([LOW_TRADE[name]] * repeated) for name in FIELDS if name in LOW_TRADE}
    same["liquidity_tier"] = pa.array([None if i % 3 else 1.5 for i in range(repeated)])
    tables.append(pa.table(same))
    return pa, tables


@pytest.mark.parametrize(("strict", "required"), SETTINGS)
def test_arrow_rows_are_blocked_and_listed_as_their_dictionaries(strict, required):
    pa, tables = _arrow_tables()
    for plain, engine in _screeners(strict, required).values():
        for table in tables:
            trades = table.to_pylist()
            want = [_oracle(plain, t, strict, required, False) for t in trades]
            for threads in (1, 3):
                got = pa.table(engine.assess_arrow(table, threads=threads, input_problems=True))
                assert got.column_names[-1] == "input_problems"
                problems = got.column("input_problems").to_pylist()
                rows = got.drop_columns(["input_problems"]).to_pylist()
                assert [(strip(a), p) for a, p in zip(rows, problems, strict=True)] == [
                    (strip(a), p) for a, p in want
                ]
            bare = pa.table(engine.assess_arrow(table))
            assert bare.column_names[-1] == "blocking_reasons"
            assert [strip(a) for a in bare.to_pylist()] == [strip(a) for a, _ in want]
