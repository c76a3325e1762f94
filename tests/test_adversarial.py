"""run_adversarial_test: the re-identification prompt and its result skeleton."""

import json
import re
from collections import OrderedDict
from datetime import datetime, timezone

import pytest

import _core

from trade_fields import (
    ADVERSARIAL_KEYS,
    CONFIDENCE_KEYS,
    FIELDS,
    PROMPT_CLOSING,
    PROMPT_OPENING,
    Boom,
    HostileKey,
    prompt_body,
    prompt_of,
)


def test_empty_trade_prompt_bytes(engine):
    prompt = engine.run_adversarial_test({}, {})["adversarial_prompt"]
    assert len(PROMPT_OPENING.encode()) == 252
    assert len(PROMPT_CLOSING.encode()) == 128
    assert len(prompt.encode()) == 616
    body = prompt_body(prompt)
    assert body == "{\n" + ",\n".join(f'  "{name}": null' for name in FIELDS) + "\n}"
    assert body == json.dumps(dict.fromkeys(FIELDS), indent=2)


@pytest.mark.parametrize(
    "trade, reads_as",
    [
        ({"liquidity_tier": 2}, {"liquidity_tier": 2}),
        ({"liquidity_tier": "2"}, {}),
        ({"liquidity_tier": 2.0}, {}),
        ({"volatility_tier": True, "trade_size_bucket": -2147483648},
         {"volatility_tier": 1, "trade_size_bucket": -2147483648}),
        ({"trade_size_bucket": 2**31}, {}),
        ({"sector": None, "region": ""}, {"region": ""}),
        ({"sector": 5, "Sector": "x", "notes": "never shown", 7: "seven"}, {}),
        ({"settlement_category": "delayed", "asset_class": "equity"},
         {"asset_class": "equity", "settlement_category": "delayed"}),
        ({"client_profile_class": "\ud800"}, {}),
        (OrderedDict(region="EU"), {"region": "EU"}),
    ],
)
def test_prompt_renders_the_record(engine, trade, reads_as):
    prompt = engine.run_adversarial_test(trade, {})["adversarial_prompt"]
    assert prompt == prompt_of(reads_as)


@pytest.mark.parametrize(
    "text",
    [
        'the "Acme" desk',
        "line one\nline two\r\n",
        "back\\slash and /slash/ and a|b",
        "".join(chr(c) for c in range(0x20)) + "\x7f",
        "caf\u00e9 \u20ac \U0001d11e \u2028",
    ],
)
def test_prompt_escapes_texts(engine, text):
    trade = {"asset_class": text, "jurisdiction_class": text, "liquidity_tier": 3}
    prompt = engine.run_adversarial_test(trade, {})["adversarial_prompt"]
    assert prompt == prompt_of(trade)
    body = prompt_body(prompt)
    assert len(body.split("\n")) == 11
    assert json.loads(body) == dict(dict.fromkeys(FIELDS), **trade)


def test_quote_and_line_feed_are_escaped_in_place(engine):
    body = prompt_body(engine.run_adversarial_test({"sector": 'a"b\nc'}, {})["adversarial_prompt"])
    assert '  "sector": "a\\"b\\nc",\n' in body


def test_result_skeleton(engine):
    before = datetime.now(timezone.utc)
    r = engine.run_adversarial_test({"asset_class": "microcap_equity", "liquidity_tier": 9},
                                    {"scenario": "anything", "passed": False})
    after = datetime.now(timezone.utc)
    assert type(r) is dict
    assert tuple(r) == ADVERSARIAL_KEYS
    assert r["test_type"] == "adversarial_reconstruction"
    assert r["passed"] is True
    assert r["llm_response"] == "Unable to identify specific entities"
    scores = r["confidence_scores"]
    assert type(scores) is dict
    assert list(scores.items()) == [(key, 0) for key in CONFIDENCE_KEYS]
    assert all(type(v) is int for v in scores.values())
    stamp = r["tested_at"]
    assert type(stamp) is str
    assert re.fullmatch(
        r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00", stamp)
    assert before <= datetime.fromisoformat(stamp) <= after


def test_scenario_content_takes_no_part(engine):
    trade = {"asset_class": "equity", "sector": "technology", "liquidity_tier": 1}
    results = [engine.run_adversarial_test(trade, scenario)
               for scenario in ({}, {"issuer": "x", "asset_class": "bond"},
                                OrderedDict(a=1), {i: i for i in range(50)})]
    for r in results:
        del r["tested_at"]
    assert all(r == results[0] for r in results)
    # Fresh nested dictionaries each time, never a shared one.
    assert results[0]["confidence_scores"] is not results[1]["confidence_scores"]


def test_engine_thresholds_take_no_part():
    trade = {"asset_class": "alternative", "trade_size_bucket": 4}
    results = [e.run_adversarial_test(trade, {})
               for e in (_core.RiskEngineCore(), _core.RiskEngineCore(1, float("nan"), -1.0),
                         _core.RiskEngineCore(reconstruction_threshold=1.0))]
    for r in results:
        del r["tested_at"]
    assert results[0] == results[1] == results[2]


@pytest.mark.parametrize(
    "error", [Boom("lookup exploded"), TypeError("comparison refused")],
    ids=lambda e: type(e).__name__,
)
def test_trade_lookup_error_passes_unchanged(engine, error):
    trade = {"asset_class": "equity", HostileKey("volatility_tier", error): 1}
    with pytest.raises(type(error)) as info:
        engine.run_adversarial_test(trade, {})
    assert info.value is error


def test_scenario_lookups_never_happen(engine):
    # The scenario is only type-checked: a hostile key inside it is harmless.
    scenario = {HostileKey("asset_class", Boom("must not be read")): 1}
    assert engine.run_adversarial_test({}, scenario)["passed"] is True


@pytest.mark.parametrize(
    "args, message",
    [
        (({}, []), "argument 'synthetic_scenario': 'list' object cannot be converted to 'PyDict'"),
        (([], []), "argument 'abstracted_trade': 'list' object cannot be converted to 'PyDict'"),
        ((None, {}), "argument 'abstracted_trade': 'NoneType' object cannot be converted to 'PyDict'"),
    ],
)
def test_non_dictionary_arguments(engine, args, message):
    with pytest.raises(TypeError) as info:
        engine.run_adversarial_test(*args)
    assert str(info.value) == message
