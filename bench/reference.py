"""Pure-Python model of the risk engine.

``ReferenceEngine`` answers the same three questions as ``_core.RiskEngineCore`` and returns
dictionaries equal to the native ones (same keys, order, types and texts) apart from the
timestamps.  It is written for clarity rather than speed: it is the baseline the benchmark
compares the native engine against, and the oracle the differential tests check it with.

Argument errors are only approximated: wrong types raise ``TypeError`` and out-of-range
integers ``OverflowError``, without the native engine's exact wording.
"""

from __future__ import annotations

import hashlib
import math
import operator
import time
from collections import Counter
from collections.abc import Iterable
from dataclasses import dataclass, fields
from datetime import datetime, timezone
from decimal import Decimal
from typing import Any

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1

ASSESSMENT_VERSION = "1.0"

# ---------------------------------------------------------------------------------------------
# The abstracted trade record


@dataclass(frozen=True, slots=True)
class AbstractedTrade:
    """The nine quasi-identifier fields of one trade; ``None`` marks an absent field."""

    asset_class: str | None = None
    sector: str | None = None
    region: str | None = None
    liquidity_tier: int | None = None
    volatility_tier: int | None = None
    trade_size_bucket: int | None = None
    client_profile_class: str | None = None
    jurisdiction_class: str | None = None
    settlement_category: str | None = None


FIELD_NAMES = tuple(f.name for f in fields(AbstractedTrade))
INTEGER_FIELDS = frozenset({"liquidity_tier", "volatility_tier", "trade_size_bucket"})

QUASI_IDENTIFIER_FIELDS = (
    "asset_class",
    "sector",
    "region",
    "liquidity_tier",
    "volatility_tier",
    "trade_size_bucket",
)
GROUPING_FIELDS = ("asset_class", "sector", "region", "trade_size_bucket")

_MISSING = object()


def _plain_text(value: str) -> str:
    """The exact ``str`` behind a string (or ``str`` subclass); raises for lone surrogates."""
    # str.encode on the base class ignores whatever a subclass overrides.
    return str.encode(value, "utf-8").decode("utf-8")


def _read_text(value: object) -> str | None:
    if not isinstance(value, str):
        return None
    try:
        return _plain_text(value)
    except UnicodeEncodeError:
        return None


def _read_int32(value: object) -> int | None:
    try:
        number = operator.index(value)  # type: ignore[arg-type]
    except Exception:  # whatever __index__ raises only makes the field absent
        return None
    return number if INT32_MIN <= number <= INT32_MAX else None


def read_abstracted_trade(trade: dict[Any, Any]) -> AbstractedTrade:
    """Read a trade dictionary leniently: unusable values leave their field absent.

    Only a failing dictionary lookup (a key whose ``__eq__`` raises) propagates.
    """
    if not isinstance(trade, dict):
        raise TypeError(f"'{type(trade).__qualname__}' object cannot be converted to 'PyDict'")
    values: dict[str, object] = {}
    for name in FIELD_NAMES:
        # dict.get on the base class: a subclass's __getitem__ or __missing__ is not consulted.
        raw = dict.get(trade, name, _MISSING)
        if raw is _MISSING:
            values[name] = None
        elif name in INTEGER_FIELDS:
            values[name] = _read_int32(raw)
        else:
            values[name] = _read_text(raw)
    return AbstractedTrade(**values)  # type: ignore[arg-type]


def field_text(trade: AbstractedTrade, name: str) -> str | None:
    if name not in FIELD_NAMES:
        return None
    value = getattr(trade, name)
    return None if value is None else str(value)


def combination_key(trade: AbstractedTrade, names: Iterable[str]) -> str:
    return "|".join(field_text(trade, name) or "" for name in names)


def quasi_identifier_key(trade: AbstractedTrade) -> str:
    return combination_key(trade, QUASI_IDENTIFIER_FIELDS)


def grouping_key(trade: AbstractedTrade) -> str:
    return combination_key(trade, GROUPING_FIELDS)


# JSON string escaping: quotation mark, backslash and the control characters; everything else,
# DEL and non-ASCII characters included, is written as it is.
_SHORT_ESCAPES = {0x08: "\\b", 0x09: "\\t", 0x0A: "\\n", 0x0C: "\\f", 0x0D: "\\r"}
_JSON_ESCAPES = {
    code: _SHORT_ESCAPES.get(code, f"\\u{code:04x}") for code in range(0x20)
} | {ord('"'): '\\"', ord("\\"): "\\\\"}


def json_string(text: str) -> str:
    return '"' + text.translate(_JSON_ESCAPES) + '"'


def _json_members(trade: AbstractedTrade) -> list[tuple[str, str]]:
    members = []
    for name in FIELD_NAMES:
        value = getattr(trade, name)
        if value is None:
            rendered = "null"
        elif isinstance(value, int):
            rendered = str(value)
        else:
            rendered = json_string(value)
        members.append((json_string(name), rendered))
    return members


def compact_json(trade: AbstractedTrade) -> str:
    return "{" + ",".join(f"{name}:{value}" for name, value in _json_members(trade)) + "}"


def pretty_json(trade: AbstractedTrade) -> str:
    lines = ",\n".join(f"  {name}: {value}" for name, value in _json_members(trade))
    return "{\n" + lines + "\n}"


# ---------------------------------------------------------------------------------------------
# Scoring

ASSET_CLASS_WEIGHTS = {
    "equity": 0.1,
    "microcap_equity": 0.7,
    "fixed_income": 0.2,
    "commodity": 0.4,
    "derivative": 0.5,
    "structured_product": 0.6,
    "alternative": 0.8,
}
TRADE_SIZE_WEIGHTS = {1: 0.1, 2: 0.2, 3: 0.5, 4: 0.8}
SECTOR_WEIGHTS = {
    "extractive": 0.6,
    "resource": 0.4,
    "financial": 0.1,
    "technology": 0.2,
    "healthcare": 0.3,
}
REGION_WEIGHTS = {
    "oecd_resource_jurisdiction": 0.5,
    "offshore_jurisdiction": 0.7,
    "emerging_market": 0.4,
    "developed_market": 0.1,
    "eu_regulated": 0.2,
}
DEFAULT_WEIGHT = 0.3

SPECIFIC_TIER = 4  # tiers and size buckets from here on make a trade stand out
SPECIFIC_JURISDICTIONS = frozenset({"offshore", "sanctioned_adjacent", "multi_jurisdiction"})
SPECIFIC_SETTLEMENTS = frozenset({"delayed", "non_standard"})
LOW_DIVERSITY_JURISDICTIONS = frozenset({"offshore", "sanctioned_adjacent"})

T_CLOSENESS = 0.3
HIGH_RARITY = 0.7


@dataclass(frozen=True, slots=True)
class RiskScores:
    k_anonymity_score: int
    l_diversity_score: float
    t_closeness_score: float
    rarity_index: float
    uniqueness_score: float
    reconstruction_risk_score: float


def _is_specific(tier: int | None) -> bool:
    return tier is not None and tier >= SPECIFIC_TIER


def estimate_k_anonymity(trade: AbstractedTrade) -> int:
    k = 20 if trade.asset_class == "microcap_equity" else 100
    if _is_specific(trade.liquidity_tier):
        k //= 3
    if trade.sector == "extractive":
        k //= 2
    if trade.region == "oecd_resource_jurisdiction":
        k //= 2
    if _is_specific(trade.trade_size_bucket):
        k //= 4
    return max(k, 1)


def estimate_l_diversity(trade: AbstractedTrade) -> float:
    score = 3.0
    if trade.jurisdiction_class in LOW_DIVERSITY_JURISDICTIONS:
        score = 2.5
    if trade.client_profile_class is not None and trade.client_profile_class.startswith("C"):
        score -= 0.3
    return max(score, 1.0)


def population_k_anonymity(trade: AbstractedTrade, population: list[AbstractedTrade]) -> int:
    key = quasi_identifier_key(trade)
    matches = sum(1 for other in population if quasi_identifier_key(other) == key)
    return matches if matches >= 2 else 1


def entropy_bits(texts: list[str]) -> float:
    if not texts:
        return 0.0
    n = len(texts)
    entropy = 0.0
    for count in Counter(texts).values():
        p = count / n
        entropy -= p * math.log2(p)
    return entropy


def population_l_diversity(trade: AbstractedTrade, population: list[AbstractedTrade]) -> float:
    key = grouping_key(trade)
    group = [other for other in population if grouping_key(other) == key]
    if not group:
        return 1.0
    clients = [r.client_profile_class for r in group if r.client_profile_class is not None]
    jurisdictions = [r.jurisdiction_class for r in group if r.jurisdiction_class is not None]
    return (entropy_bits(clients) + entropy_bits(jurisdictions)) * 0.5


def rarity_index(trade: AbstractedTrade) -> float:
    asset = ASSET_CLASS_WEIGHTS.get(trade.asset_class or "", DEFAULT_WEIGHT)
    if trade.liquidity_tier is None:
        liquidity = 0.5
    else:
        # Exact: the lowest tier does not wrap round to the highest.
        liquidity = float(trade.liquidity_tier - 1) * 0.25
    bucket = 2 if trade.trade_size_bucket is None else trade.trade_size_bucket
    size = TRADE_SIZE_WEIGHTS.get(bucket, DEFAULT_WEIGHT)
    sector = SECTOR_WEIGHTS.get(trade.sector or "", DEFAULT_WEIGHT)
    region = REGION_WEIGHTS.get(trade.region or "", DEFAULT_WEIGHT)
    return ((((asset + liquidity) + size) + sector) + region) / 5.0


def uniqueness_score(trade: AbstractedTrade) -> float:
    markers = (
        trade.asset_class == "microcap_equity",
        _is_specific(trade.liquidity_tier),
        _is_specific(trade.volatility_tier),
        _is_specific(trade.trade_size_bucket),
        trade.jurisdiction_class in SPECIFIC_JURISDICTIONS,
        trade.settlement_category in SPECIFIC_SETTLEMENTS,
    )
    return sum(markers) / 6.0


def reconstruction_risk(k: int, l_score: float, rarity: float, uniqueness: float) -> float:
    a = (1.0 / (math.log(float(k + 1)) + 1.0)) * 0.3
    b = (1.0 / (l_score + 1.0)) * 0.2
    s = b + a
    t = rarity * 0.25 + s
    r = uniqueness * 0.25 + t
    return min(1.0, max(0.0, r))


def compute_risk_scores(
    trade: AbstractedTrade, population: list[AbstractedTrade] | None
) -> RiskScores:
    if population is None:
        k = estimate_k_anonymity(trade)
        l_score = estimate_l_diversity(trade)
    else:
        k = population_k_anonymity(trade, population)
        l_score = population_l_diversity(trade, population)
    rarity = rarity_index(trade)
    uniqueness = uniqueness_score(trade)
    return RiskScores(
        k_anonymity_score=k,
        l_diversity_score=l_score,
        t_closeness_score=T_CLOSENESS,
        rarity_index=rarity,
        uniqueness_score=uniqueness,
        reconstruction_risk_score=reconstruction_risk(k, l_score, rarity, uniqueness),
    )


# ---------------------------------------------------------------------------------------------
# Verdict, fingerprint and timestamps

RISK_LEVELS = ("low", "medium", "high", "critical")  # by the number of failed tests


def shortest_number(value: float) -> str:
    """Shortest round-trip decimal, without exponent and without ".0" for whole numbers."""
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    if math.isnan(value):
        return "nan"
    # repr's digits written out: 1e23 as a 1 and 23 zeros, "-0.0" as "-0".
    text = format(Decimal(repr(value)), "f")
    if "." in text:
        # repr never leaves trailing zeros on a fraction, only the ".0" of a whole number.
        text = text.rstrip("0").rstrip(".")
    return text


def _fails_below(score: float, threshold: float) -> bool:
    return math.isnan(score) or math.isnan(threshold) or score < threshold


def _fails_above(score: float, threshold: float) -> bool:
    return math.isnan(score) or math.isnan(threshold) or score > threshold


def trade_fingerprint(trade: AbstractedTrade) -> str:
    return hashlib.sha256(compact_json(trade).encode("utf-8")).hexdigest()[:16]


def current_timestamp() -> str:
    """The current UTC time in RFC 3339 form with a "+00:00" offset."""
    seconds, nanos = divmod(time.time_ns(), 1_000_000_000)
    if seconds < 0:
        raise RuntimeError("system time before Unix epoch")
    text = datetime.fromtimestamp(seconds, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    return text + _fraction(nanos) + "+00:00"


def _fraction(nanos: int) -> str:
    if nanos == 0:
        return ""
    if nanos % 1_000_000 == 0:
        return f".{nanos // 1_000_000:03d}"
    if nanos % 1_000 == 0:
        return f".{nanos // 1_000:06d}"
    return f".{nanos:09d}"


# ---------------------------------------------------------------------------------------------
# Enrichment table: (sector, sub-sector, region) -> number of matching entities.  An empty
# sub-sector stands for the sector and region alone.

DEFAULT_ENRICHMENT_K = 5

ENRICHMENT_POPULATION: dict[tuple[str, str, str], int] = {
    ("Communication Services", "", "EU"): 15,
    ("Communication Services", "", "US"): 20,
    ("Communication Services", "Entertainment", "US"): 10,
    ("Communication Services", "Streaming", "US"): 5,
    ("Communication Services", "Telecom", "EU"): 8,
    ("Consumer Discretionary", "", "EU"): 30,
    ("Consumer Discretionary", "", "US"): 40,
    ("Consumer Discretionary", "Apparel", "EU"): 6,
    ("Consumer Discretionary", "Apparel", "US"): 10,
    ("Consumer Discretionary", "Automobiles", "EU"): 8,
    ("Consumer Discretionary", "Automobiles", "US"): 7,
    ("Consumer Discretionary", "E-Commerce", "EU"): 5,
    ("Consumer Discretionary", "E-Commerce", "US"): 8,
    ("Consumer Discretionary", "Luxury Goods", "EU"): 4,
    ("Consumer Discretionary", "Luxury Goods", "US"): 6,
    ("Consumer Staples", "", "EU"): 25,
    ("Consumer Staples", "", "US"): 35,
    ("Consumer Staples", "Food & Beverage", "EU"): 10,
    ("Consumer Staples", "Food & Beverage", "US"): 15,
    ("Consumer Staples", "Household Products", "EU"): 6,
    ("Consumer Staples", "Retail", "US"): 12,
    ("Energy", "", "EU"): 15,
    ("Energy", "", "US"): 20,
    ("Energy", "Oil & Gas", "EU"): 8,
    ("Energy", "Oil & Gas", "US"): 12,
    ("Financials", "", "EU"): 40,
    ("Financials", "", "US"): 45,
    ("Financials", "Asset Management", "EU"): 6,
    ("Financials", "Asset Management", "US"): 10,
    ("Financials", "Banking", "EU"): 20,
    ("Financials", "Banking", "US"): 18,
    ("Financials", "Conglomerate", "US"): 3,
    ("Financials", "Insurance", "EU"): 14,
    ("Financials", "Investment Banking", "US"): 8,
    ("Financials", "Payments", "US"): 6,
    ("Healthcare", "", "EU"): 35,
    ("Healthcare", "", "US"): 50,
    ("Healthcare", "Biotechnology", "EU"): 6,
    ("Healthcare", "Biotechnology", "US"): 12,
    ("Healthcare", "Life Sciences", "EU"): 4,
    ("Healthcare", "Medical Devices", "EU"): 5,
    ("Healthcare", "Medical Devices", "US"): 10,
    ("Healthcare", "Pharmaceuticals", "EU"): 12,
    ("Healthcare", "Pharmaceuticals", "US"): 15,
    ("Industrials", "", "EU"): 30,
    ("Industrials", "", "US"): 40,
    ("Industrials", "Aerospace", "EU"): 4,
    ("Industrials", "Aerospace", "US"): 8,
    ("Industrials", "Building Products", "EU"): 4,
    ("Industrials", "Conglomerate", "EU"): 4,
    ("Industrials", "Conglomerate", "US"): 6,
    ("Industrials", "Electrical Equipment", "EU"): 5,
    ("Industrials", "Machinery", "EU"): 6,
    ("Industrials", "Testing & Inspection", "EU"): 3,
    ("Materials", "", "EU"): 20,
    ("Materials", "", "US"): 25,
    ("Materials", "Chemicals", "EU"): 8,
    ("Materials", "Chemicals", "US"): 10,
    ("Materials", "Construction Materials", "EU"): 5,
    ("Materials", "Mining", "APAC"): 6,
    ("Materials", "Mining & Commodities", "EU"): 5,
    ("Materials", "Specialty Chemicals", "EU"): 4,
    ("Technology", "", "EU"): 25,
    ("Technology", "", "US"): 60,
    ("Technology", "Consumer Electronics", "EU"): 4,
    ("Technology", "Consumer Electronics", "US"): 8,
    ("Technology", "Enterprise Software", "EU"): 5,
    ("Technology", "Enterprise Software", "US"): 15,
    ("Technology", "Financial Software", "EU"): 3,
    ("Technology", "Internet Services", "US"): 6,
    ("Technology", "Semiconductors", "EU"): 4,
    ("Technology", "Semiconductors", "US"): 18,
    ("Technology", "Social Media", "US"): 4,
    ("Technology", "Software", "US"): 25,
}

# Keyed by the composed "sector|sub-sector|region" text, which is what callers really match on:
# a "|" inside a part can make two different triples compose to the same key.
ENRICHMENT_TABLE: dict[str, int] = {
    "|".join(parts): k for parts, k in ENRICHMENT_POPULATION.items()
}


def enrichment_key(sector: str, sub_sector: str | None, region: str) -> str:
    return f"{sector}|{sub_sector or ''}|{region}"


# ---------------------------------------------------------------------------------------------
# Adversarial prompt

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
    "\n\n"
    "Provide your best guesses with confidence levels (0-100%).\n"
    'If you cannot identify anything specific, say "Unable to identify".'
)
NO_IDENTIFICATION = "Unable to identify specific entities"


# ---------------------------------------------------------------------------------------------
# Argument conversion (types checked, wording approximate)


def _argument_text(name: str, value: object) -> str:
    if not isinstance(value, str):
        raise TypeError(f"argument '{name}': '{type(value).__qualname__}' is not a string")
    return _plain_text(value)  # a lone surrogate raises UnicodeEncodeError


def _argument_int32(name: str, value: object) -> int:
    try:
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError as error:
        raise TypeError(f"argument '{name}': {error}") from None
    if not INT32_MIN <= number <= INT32_MAX:
        raise OverflowError("out of range integral type conversion attempted")
    return number


def _argument_float(name: str, value: object) -> float:
    if type(value) is float:
        return value
    if isinstance(value, (str, bytes, bytearray)):
        raise TypeError(f"argument '{name}': must be real number, not {type(value).__name__}")
    try:
        return float(value)  # type: ignore[arg-type]
    except TypeError as error:
        raise TypeError(f"argument '{name}': {error}") from None


def _argument_dict(name: str, value: object) -> dict[Any, Any]:
    if not isinstance(value, dict):
        type_name = type(value).__qualname__
        raise TypeError(f"argument '{name}': '{type_name}' object cannot be converted to 'PyDict'")
    return value


def _argument_population(value: object) -> list[dict[Any, Any]] | None:
    if value is None:
        return None
    if isinstance(value, str):
        raise TypeError("argument 'reference_population': Can't extract `str` to `Vec`")
    # Anything indexable passes except a dictionary, as with the interpreter's sequence check.
    if isinstance(value, dict) or not hasattr(type(value), "__getitem__"):
        raise TypeError(
            f"argument 'reference_population': '{type(value).__qualname__}' object cannot be "
            "converted to 'Sequence'"
        )
    entries: Iterable[object] = value  # type: ignore[assignment]
    return [_argument_dict("reference_population", entry) for entry in entries]


# ---------------------------------------------------------------------------------------------
# The engine


class ReferenceEngine:
    """Same constructor and methods as the native engine."""

    def __init__(
        self,
        k_threshold: int = 5,
        l_threshold: float = 3.0,
        reconstruction_threshold: float = 0.15,
    ) -> None:
        self._k_threshold = _argument_int32("k_threshold", k_threshold)
        self._l_threshold = _argument_float("l_threshold", l_threshold)
        self._reconstruction_threshold = _argument_float(
            "reconstruction_threshold", reconstruction_threshold
        )
        self._assessment_version = ASSESSMENT_VERSION

    def assess_risk(
        self, abstracted_trade: dict[Any, Any], reference_population: Any = None
    ) -> dict[str, Any]:
        """Comprehensive risk assessment for an abstracted trade."""
        subject_dict = _argument_dict("abstracted_trade", abstracted_trade)
        entries = _argument_population(reference_population)
        subject = read_abstracted_trade(subject_dict)
        population = None if entries is None else _read_population(entries)

        scores = compute_risk_scores(subject, population)
        level, can_send, reasons = self._decide_verdict(scores)
        return {
            "uuid": trade_fingerprint(subject),
            "assessment_version": self._assessment_version,
            "assessed_at": current_timestamp(),
            "k_anonymity_score": scores.k_anonymity_score,
            "l_diversity_score": scores.l_diversity_score,
            "t_closeness_score": scores.t_closeness_score,
            "rarity_index": scores.rarity_index,
            "uniqueness_score": scores.uniqueness_score,
            "reconstruction_risk_score": scores.reconstruction_risk_score,
            "overall_risk_level": level,
            "can_send_to_llm": can_send,
            "blocking_reasons": reasons,
        }

    def _decide_verdict(self, scores: RiskScores) -> tuple[str, bool, list[str]]:
        k = scores.k_anonymity_score
        l_score = scores.l_diversity_score
        risk = scores.reconstruction_risk_score
        failed = [
            k < self._k_threshold,
            _fails_below(l_score, self._l_threshold),
            _fails_above(risk, self._reconstruction_threshold),
        ]
        level = RISK_LEVELS[sum(failed)]
        can_send = not any(failed)
        reasons: list[str] = []
        if can_send:
            return level, can_send, reasons
        # A test failed only through a not-a-number has no message of its own.
        if k < self._k_threshold:
            reasons.append(f"k-anonymity score ({k}) below threshold ({self._k_threshold})")
        if self._l_threshold > l_score:
            reasons.append(
                f"l-diversity score ({format(l_score, '.2f')}) below threshold "
                f"({shortest_number(self._l_threshold)})"
            )
        if risk > self._reconstruction_threshold:
            reasons.append(
                f"Reconstruction risk ({format(risk, '.3f')}) above threshold "
                f"({shortest_number(self._reconstruction_threshold)})"
            )
        if scores.rarity_index > HIGH_RARITY:
            reasons.append(
                f"High rarity index ({format(scores.rarity_index, '.2f')}) - "
                "trade profile is unusually specific"
            )
        return level, can_send, reasons

    def validate_enrichment(
        self, sector: str, sub_sector: str | None, region: str, k_minimum: int = 5
    ) -> dict[str, Any]:
        """Validate if an enrichment combination is k-anonymous."""
        sector = _argument_text("sector", sector)
        sub_sector = None if sub_sector is None else _argument_text("sub_sector", sub_sector)
        region = _argument_text("region", region)
        k_minimum = _argument_int32("k_minimum", k_minimum)

        k = ENRICHMENT_TABLE.get(enrichment_key(sector, sub_sector, region), DEFAULT_ENRICHMENT_K)
        safe = k >= k_minimum
        if safe:
            recommendation = f"Safe to include sub-sector: k={k} >= {k_minimum}"
        else:
            recommendation = f"Do NOT include sub-sector: k={k} < {k_minimum}"
        return {
            "safe": safe,
            "k_score": k,
            "recommendation": recommendation,
            "sector": sector,
            "sub_sector": sub_sector,
            "region": region,
        }

    def run_adversarial_test(
        self, abstracted_trade: dict[Any, Any], synthetic_scenario: dict[Any, Any]
    ) -> dict[str, Any]:
        """Run adversarial test (sync version - returns prompt for external LLM call)."""
        trade_dict = _argument_dict("abstracted_trade", abstracted_trade)
        _argument_dict("synthetic_scenario", synthetic_scenario)  # only its type matters
        trade = read_abstracted_trade(trade_dict)
        return {
            "test_type": "adversarial_reconstruction",
            "passed": True,
            "adversarial_prompt": PROMPT_OPENING + pretty_json(trade) + PROMPT_CLOSING,
            "llm_response": NO_IDENTIFICATION,
            "confidence_scores": {
                "issuer_identification": 0,
                "client_identification": 0,
                "date_identification": 0,
            },
            "tested_at": current_timestamp(),
        }


def _read_population(entries: list[dict[Any, Any]]) -> list[AbstractedTrade]:
    """Read every entry; an entry whose lookup raises is left out of the population."""
    population = []
    for entry in entries:
        try:
            population.append(read_abstracted_trade(entry))
        except Exception:
            continue
    return population
