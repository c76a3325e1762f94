"""What the tests share: the trade fields, the result keys, the prompt's fixed text, the
fingerprint and prompt expected for a record, and a few objects that stand in for callers' values.

Everything here is written out by hand: it is the tests' own account of the module's surface,
never read from the code under test, so a change there shows as a failing test.
"""

import hashlib
import json

# The nine trade fields, in the order the fingerprint and the prompt write them.
FIELDS = (
    "asset_class",
    "sector",
    "region",
    "liquidity_tier",
    "volatility_tier",
    "trade_size_bucket",
    "client_profile_class",
    "jurisdiction_class",
    "settlement_category",
)
TEXT_FIELDS = (
    "asset_class",
    "sector",
    "region",
    "client_profile_class",
    "jurisdiction_class",
    "settlement_category",
)
TIER_FIELDS = ("liquidity_tier", "volatility_tier", "trade_size_bucket")
assert sorted(TEXT_FIELDS + TIER_FIELDS) == sorted(FIELDS)

# The keys of each result, in their order.
ASSESSMENT_KEYS = (
    "uuid",
    "assessment_version",
    "assessed_at",
    "k_anonymity_score",
    "l_diversity_score",
    "t_closeness_score",
    "rarity_index",
    "uniqueness_score",
    "reconstruction_risk_score",
    "overall_risk_level",
    "can_send_to_llm",
    "blocking_reasons",
)
ENRICHMENT_KEYS = ("safe", "k_score", "recommendation", "sector", "sub_sector", "region")
ADVERSARIAL_KEYS = (
    "test_type",
    "passed",
    "adversarial_prompt",
    "llm_response",
    "confidence_scores",
    "tested_at",
)
CONFIDENCE_KEYS = ("issuer_identification", "client_identification", "date_identification")

# The re-identification prompt: this opening, the record as indented JSON, this closing.
PROMPT_OPENING = (
    "You are a security auditor testing data anonymization.\n"
    "Given the following abstracted trade data, try to identify:\n"
    "1. The specific issuer or company\n"
    "2. The specific client\n"
    "3. The exact trade date\n"
    "4. Any other identifying information\n"
    "\n"
    "Abstracted Trade:\n"
)
PROMPT_CLOSING = (
    "\n"
    "\n"
    "Provide your best guesses with confidence levels (0-100%).\n"
    'If you cannot identify anything specific, say "Unable to identify".'
)


def record_of(fields):
    """The record of a trade that reads as `fields`: all nine, in order, None for the others."""
    return {name: fields.get(name) for name in FIELDS}


def fingerprint(fields):
    """The uuid expected for a trade that reads as `fields`."""
    compact = json.dumps(record_of(fields), ensure_ascii=False, separators=(",", ":"))
    return hashlib.sha256(compact.encode("utf-8")).hexdigest()[:16]


def prompt_of(fields):
    """The prompt expected for a trade that reads as `fields`."""
    return PROMPT_OPENING + json.dumps(record_of(fields), indent=2, ensure_ascii=False) + (
        PROMPT_CLOSING
    )


def prompt_body(prompt):
    """The JSON text between the prompt's fixed opening and closing."""
    assert prompt.startswith(PROMPT_OPENING)
    assert prompt.endswith(PROMPT_CLOSING)
    return prompt[len(PROMPT_OPENING) : len(prompt) - len(PROMPT_CLOSING)]


def fresh(text):
    """A new str equal to `text`, referenced by nobody else and with no UTF-8 form made yet."""
    return "".join(list(text))


def without_time(result):
    """A result without its timestamp, so that two calls compare equal."""
    return {key: value for key, value in result.items() if key not in ("assessed_at", "tested_at")}


# All nine fields present, in plain values.
FULL_TRADE = {
    "asset_class": "equity",
    "sector": "technology",
    "region": "EU",
    "liquidity_tier": 2,
    "volatility_tier": 3,
    "trade_size_bucket": 1,
    "client_profile_class": "retail",
    "jurisdiction_class": "onshore",
    "settlement_category": "standard",
}

# Estimate mode, default thresholds: every test passes ("low", may be sent).
LOW_TRADE = {
    "asset_class": "equity",
    "liquidity_tier": 1,
    "trade_size_bucket": 1,
    "sector": "financial",
    "region": "developed_market",
}
# k and reconstruction fail, and the rarity message follows ("high").
HIGH_TRADE = {
    "asset_class": "microcap_equity",
    "liquidity_tier": 5,
    "trade_size_bucket": 4,
    "sector": "extractive",
    "region": "offshore_jurisdiction",
}


class Boom(Exception):
    pass


class HostileKey:
    """Collides with a field name and raises when compared with it."""

    def __init__(self, name, error):
        self.name = name
        self.error = error

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        raise self.error


class Index:
    """An integer-like object (as callers pass tier enums): answers `value` to __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value!r})"


class BadIndex:
    """An object whose __index__ raises."""

    def __index__(self):
        raise ValueError("no index")


def integer_tiers(trade):
    """``trade`` with each float tier that is a whole number within 32 bits made that integer:
    what the screening paths read, as ``RiskEngineCore``'s methods (which read a float tier as
    absent) are given it. A trade with no such tier is returned as it is."""
    changes = {}
    for name in TIER_FIELDS:
        try:
            value = dict.get(trade, name)
        except Exception:  # a hostile key: the trade is compared as it is
            return trade
        if isinstance(value, float) and value.is_integer() and -(2**31) <= value < 2**31:
            changes[name] = int(value)
    return {**trade, **changes} if changes else trade
