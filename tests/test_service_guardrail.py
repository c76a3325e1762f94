"""The gateway's guardrail call: trades and raw identifiers in a prompt's texts."""

import json
import random
import string

import _core
import pytest
from starlette.testclient import TestClient
from stdnum import cusip, isin, lei
from stdnum.gb import sedol

from test_service import AUTH, POPULATION, SENDABLE, TRADES, _settings
from trade_anonymity import PopulationIndex
from trade_anonymity.service.app import Loaded, create_app
from trade_anonymity.service.identifiers import (
    cusip_valid,
    isin_valid,
    lei_valid,
    sedol_valid,
)

PATH = "/beta/litellm_basic_guardrail_api"
ENGINE = _core.RiskEngineCore()
BLOCKED = next(t for t in TRADES if not ENGINE.assess_risk(t, POPULATION)["can_send_to_llm"])
ISIN = "US0378331005"
LEI = "5493001KJTIIGC8Y1R12"
CUSIP = "037833100"


@pytest.fixture(scope="module")
def client():
    loaded = Loaded(PopulationIndex(POPULATION), "population", "0" * 64)
    return TestClient(create_app(_settings(), loaded))


def _ask(client, texts=None, **request):
    body = {"texts": texts, "input_type": "request", **request}
    answer = client.post(PATH, json=body, headers={"x-api-key": AUTH["Authorization"][7:]})
    assert answer.status_code == 200
    return answer.json()


def _fenced(trade):
    return f"Please review this trade:\n```json\n{json.dumps(trade, indent=2)}\n```\nThanks."


def test_a_blocked_trade_is_named_with_the_engines_reasons(client):
    answer = _ask(client, [_fenced(SENDABLE), _fenced(BLOCKED)])
    assert answer["action"] == "BLOCKED"
    verdict = ENGINE.assess_risk(BLOCKED, POPULATION)
    assert verdict["uuid"] in answer["blocked_reason"]
    for reason in verdict["blocking_reasons"]:
        assert reason in answer["blocked_reason"]
    assert ENGINE.assess_risk(SENDABLE, POPULATION)["uuid"] not in answer["blocked_reason"]


PASSING = [
    ("no text", []),
    ("prose", ["What is the usual settlement for a corporate bond?"]),
    ("a sendable trade", [_fenced(SENDABLE)]),
    ("an object that is no trade", ['{"question": "why", "n": 3}']),
    ("an ISIN with a wrong check digit", [f"about {ISIN[:-1]}6"]),
    ("a CUSIP, not asked for", [f"CUSIP {CUSIP}"]),
]

BLOCKING = [
    ("a blocked trade bare", [json.dumps(BLOCKED)], "may not be sent"),
    ("a blocked trade among prose", [f"see {json.dumps(BLOCKED)} and [1, {{"], "may not be sent"),
    ("a blocked trade nested", [json.dumps({"trades": [{"t": BLOCKED}]})], "may not be sent"),
    (
        "a blocked trade quoted in JSON",
        [json.dumps({"content": json.dumps(BLOCKED)})],
        "may not be sent",
    ),
    ("an unreadable field", [json.dumps({**SENDABLE, "liquidity_tier": "1"})], "Unreadable"),
    ("a NaN tier", [json.dumps({**SENDABLE, "liquidity_tier": float("nan")})], "Unreadable"),
    ("a near-miss key", [json.dumps({**SENDABLE, "Sector": "energy"})], "Near miss"),
    ("only a near-miss key", ['{"secotr": "energy"}'], "Near miss"),
    ("an ISIN", [f"what about {ISIN}?"], "raw ISIN in the prompt (US*********5)"),
    ("an ISIN in lower case", [f"what about {ISIN.lower()}?"], "raw ISIN"),
    ("an LEI", [f"counterparty {LEI}"], "raw LEI in the prompt (54*****************2)"),
    ("texts not strings", [3], "guardrail error"),
    ("too many braces", ["{" * 20_001], "guardrail error"),
]


@pytest.mark.parametrize(("case", "texts"), PASSING, ids=[c[0] for c in PASSING])
def test_prompts_that_pass(client, case, texts):
    assert _ask(client, texts) == {"action": "NONE"}


@pytest.mark.parametrize(("case", "texts", "reason"), BLOCKING, ids=[c[0] for c in BLOCKING])
def test_prompts_that_are_blocked(client, case, texts, reason):
    answer = _ask(client, texts)
    assert answer["action"] == "BLOCKED"
    assert reason in answer["blocked_reason"]
    # Never the identifier itself.
    assert ISIN not in answer["blocked_reason"] and LEI not in answer["blocked_reason"]


def test_trades_in_the_messages_alone_are_judged(client):
    messages = [{"role": "user", "content": [{"type": "text", "text": _fenced(BLOCKED)}]}]
    assert _ask(client, [], structured_messages=messages)["action"] == "BLOCKED"


def test_cusip_and_sedol_when_asked_for():
    loaded = Loaded(PopulationIndex(POPULATION), "population", "0" * 64)
    kinds = ("isin", "lei", "cusip", "sedol")
    client = TestClient(create_app(_settings(identifiers=kinds), loaded))
    assert "raw CUSIP" in _ask(client, [f"CUSIP {CUSIP}"])["blocked_reason"]
    assert "raw SEDOL" in _ask(client, ["SEDOL B0YBKJ7"])["blocked_reason"]


@pytest.mark.parametrize("body", [b"{not json", b"[]", b'{"texts": "a trade"}', b"x" * (17 << 20)])
def test_requests_it_cannot_read_are_blocked(client, body):
    answer = client.post(PATH, content=body, headers=AUTH)
    assert answer.status_code == 200
    assert answer.json()["action"] == "BLOCKED"
    assert answer.json()["blocked_reason"].startswith("guardrail error")


def test_an_engine_failure_blocks(monkeypatch):
    loaded = Loaded(PopulationIndex(POPULATION), "population", "0" * 64)
    app = create_app(_settings(), loaded)

    class Broken:
        def assess(self, trade):
            raise MemoryError

    monkeypatch.setattr(app.state.service, "_current", (loaded, Broken()))
    answer = TestClient(app).post(PATH, json={"texts": [_fenced(SENDABLE)]}, headers=AUTH)
    assert answer.json() == {"action": "BLOCKED", "blocked_reason": "guardrail error"}


def test_the_guardrail_needs_a_token(client):
    assert client.post(PATH, json={"texts": []}).status_code == 401


# Check digits against python-stdnum's: random codes of each shape, with every last digit
# (or last two digits, for an LEI).
ALNUM = string.ascii_uppercase + string.digits
SHAPES = {
    "isin": (isin_valid, isin.is_valid, ("US", "GB", "DE", "JP"), ALNUM, 11, 1),
    "lei": (lei_valid, lei.is_valid, ("",), ALNUM, 18, 2),
    "cusip": (cusip_valid, cusip.is_valid, ("",), ALNUM, 8, 1),
    "sedol": (sedol_valid, sedol.is_valid, ("",), "0123456789BCDFGHJKLMNPQRSTVWXYZ", 6, 1),
}


@pytest.mark.parametrize("kind", SHAPES)
def test_check_digits_agree_with_stdnum(kind):
    ours, theirs, starts, alphabet, length, check = SHAPES[kind]
    rng = random.Random(kind)
    valid = 0
    for _ in range(500):
        start = rng.choice(starts)
        code = start + "".join(rng.choice(alphabet) for _ in range(length - len(start)))
        for n in range(10**check):
            candidate = code + f"{n:0{check}d}"
            assert ours(candidate) == theirs(candidate), candidate
            valid += ours(candidate)
    assert valid >= 250  # most codes have one valid last digit
