"""One pass over result lines: the counts, histograms and most severe blocked trades a report shows.

Memory is bounded by the table's row limit, the histograms' bins and a cap on distinct reason
kinds, never by the number of lines. Nothing here needs the report's optional dependencies.
"""

from __future__ import annotations

import heapq
import json
import math
import re
from collections import Counter
from collections.abc import Iterable, Mapping
from dataclasses import dataclass, field
from typing import Any

from trade_anonymity.columns import RISK_LEVELS
from trade_anonymity.fields import FIELDS
from trade_anonymity.screening.summary import UNREADABLE_REASON, reason_kind

DEFAULT_TABLE_LIMIT = 5000
# k below this gets a bin of its own; above it, bins follow the 1-2-5 series.
EXACT_K_LIMIT = 1000
# Reconstruction risk lies in [0, 1]; bins a hundredth wide.
RISK_BINS = 100
# l-diversity in bins this wide, from 0 up to L_TOP; a higher l counts in the last bin.
L_BIN_WIDTH = 0.25
L_TOP = 20.0
# A field's value shown in the blocked trades' table is cut to this length.
MAX_VALUE_TEXT = 60
# Hostile or corrupt lines could each carry a new reason; kinds beyond this many are pooled.
MAX_REASON_KINDS = 200
OTHER_REASONS = "other reasons"
# Texts shown per row are cut to these lengths, so the page's size stays bounded.
MAX_TEXT = 240
MAX_REASONS_PER_ROW = 8

# Severity of a blocked row, most severe highest; unreadable lines sort after every level.
UNREADABLE = "unreadable"
SEVERITY = {UNREADABLE: 0, **{level: rank for rank, level in enumerate(RISK_LEVELS, 1)}}
POSITION_KEYS = ("line", "index", "row")

_THRESHOLD_PATTERNS = {
    "k_threshold": re.compile(r"^k-anonymity score \([^()]*\) below threshold \(([^()]*)\)$"),
    "l_threshold": re.compile(r"^l-diversity score \([^()]*\) below threshold \(([^()]*)\)$"),
    "reconstruction_threshold": re.compile(
        r"^Reconstruction risk \([^()]*\) above threshold \(([^()]*)\)$"
    ),
}


def clip(text: str, limit: int = MAX_TEXT) -> str:
    return text if len(text) <= limit else text[: limit - 1] + "…"


def _number(value: object) -> float | None:
    """A JSON number as a float (booleans are not numbers here)."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    try:
        return float(value)
    except OverflowError:  # an integer beyond the float range
        return None


@dataclass(frozen=True, slots=True)
class BlockedRow:
    """One row of the blocked trades' table."""

    position_key: str  # "line", "index", "row", or "results line" for a damaged result line
    position: int
    id: str | None
    level: str  # a risk level, or UNREADABLE
    k: int | None
    risk: float | None
    reasons: tuple[str, ...]
    remedy: str | None  # the first remedy, when the line carries an explanation
    l_score: float | None = None
    # The trade's fields as (name, value as text), in field order, when the trade was given.
    fields: tuple[tuple[str, str], ...] | None = None

    @property
    def severity(self) -> int:
        return SEVERITY[self.level]


@dataclass(slots=True)
class Histogram:
    """Counts per bin, for sendable and blocked trades apart; bins are keyed by a lower edge."""

    sendable: Counter[float] = field(default_factory=Counter)
    blocked: Counter[float] = field(default_factory=Counter)
    not_a_number: int = 0

    def add(self, key: float, sendable: bool) -> None:
        (self.sendable if sendable else self.blocked)[key] += 1

    @property
    def total(self) -> int:
        return sum(self.sendable.values()) + sum(self.blocked.values()) + self.not_a_number


def _after_125(value: int) -> int:
    """The next value of the 1-2-5 series after ``value``, itself in the series."""
    leading = value
    while leading >= 10:
        leading //= 10
    return value * 5 // 2 if leading == 2 else value * 2


def series_125(upto: float) -> list[int]:
    """1, 2, 5, 10, 20, 50, ... up to the first value above ``upto``."""
    values = [1]
    while values[-1] <= upto:
        values.append(_after_125(values[-1]))
    return values


def k_bin(k: int) -> int:
    """Exact below EXACT_K_LIMIT; above it the 1-2-5 value at or below k; 0 for k under 1."""
    if k < 1:
        return 0
    if k < EXACT_K_LIMIT:
        return k
    edge = EXACT_K_LIMIT
    while (step := _after_125(edge)) <= k:
        edge = step
    return edge


def l_bin(value: float) -> float:
    """The lower edge of the l-diversity's bin: [i * L_BIN_WIDTH, (i + 1) * L_BIN_WIDTH),
    so that an l just under a threshold on an edge (2.997 under 3) falls left of it; below 0
    in the first bin, from L_TOP on in the last."""
    if value >= L_TOP:
        return L_TOP - L_BIN_WIDTH
    if value <= 0:
        return 0.0
    return math.floor(value / L_BIN_WIDTH) * L_BIN_WIDTH


def exact(value: float | None) -> str:
    """A score as it is, every digit that tells it apart (2.997, not 3.00)."""
    if value is None:
        return ""
    return repr(float(value))


def _value_text(value: object) -> str:
    if isinstance(value, str):
        return clip(value, MAX_VALUE_TEXT)
    try:
        return clip(json.dumps(value, ensure_ascii=False, default=repr), MAX_VALUE_TEXT)
    except (ValueError, TypeError, RecursionError):
        return "(a value that cannot be shown)"


def trade_fields(trade: object) -> tuple[tuple[str, str], ...] | None:
    """The trade's fields, in field order, as shown in the table; None for no trade."""
    if not isinstance(trade, Mapping):
        return None
    return tuple((name, _value_text(trade[name])) for name in FIELDS if name in trade)


def risk_bin(risk: float) -> float:
    """The lower edge of the risk's bin, values outside [0, 1] in the end bins.

    Bins are [i / RISK_BINS, (i + 1) / RISK_BINS) for the edges as floats, so a risk equal to
    an edge (a threshold such as 0.29, whose product with 100 rounds below 29) opens its bin.
    """
    if math.isinf(risk):
        return 0.0 if risk < 0 else (RISK_BINS - 1) / RISK_BINS
    index = math.floor(risk * RISK_BINS)
    if (index + 1) / RISK_BINS <= risk:
        index += 1
    elif index / RISK_BINS > risk:
        index -= 1
    return min(max(index, 0), RISK_BINS - 1) / RISK_BINS


@dataclass(slots=True)
class ReportSummary:
    """What one pass over the result lines found; ``write_report`` returns it."""

    trades: int = 0
    sendable: int = 0
    unreadable: int = 0
    # Lines of the results themselves that were not result lines (counted as unreadable trades).
    damaged: int = 0
    levels: Counter[str] = field(default_factory=Counter)
    reasons: Counter[str] = field(default_factory=Counter)
    k: Histogram = field(default_factory=Histogram)
    risk: Histogram = field(default_factory=Histogram)
    l_scores: Histogram = field(default_factory=Histogram)
    # Thresholds read back from blocking reasons, for when no summary JSON records them.
    thresholds_seen: dict[str, str] = field(default_factory=dict)
    assessment_versions: set[str] = field(default_factory=set)
    first_assessed_at: str | None = None
    last_assessed_at: str | None = None
    explained: bool = False
    table_limit: int = DEFAULT_TABLE_LIMIT
    # The most severe blocked rows; read them through ``table``.
    _heap: list[tuple[tuple[int, float, int, int], BlockedRow]] = field(default_factory=list)
    _seq: int = 0

    @property
    def blocked(self) -> int:
        return self.trades - self.sendable

    @property
    def table(self) -> list[BlockedRow]:
        """The kept blocked rows: by level, then by risk (highest first), k, input order."""
        return [row for _, row in sorted(self._heap, reverse=True)]

    def ranked_reasons(self) -> list[tuple[str, int]]:
        """Reason kinds by count, most frequent first, ties by text."""
        return sorted(self.reasons.items(), key=lambda item: (-item[1], item[0]))

    # Accumulation --------------------------------------------------------------------------

    def _count_reason(self, kind: str) -> None:
        kind = clip(kind)
        if kind in self.reasons or len(self.reasons) < MAX_REASON_KINDS:
            self.reasons[kind] += 1
        else:
            self.reasons[OTHER_REASONS] += 1

    def _keep(self, row: BlockedRow) -> None:
        self._seq += 1
        if self.table_limit <= 0:
            return
        risk = row.risk if row.risk is not None and not math.isnan(row.risk) else 2.0
        k = row.k if row.k is not None else 0
        # Larger is more severe: level, then higher risk, then lower k, then earlier.
        key = (row.severity, risk, -k, -self._seq)
        if len(self._heap) < self.table_limit:
            heapq.heappush(self._heap, (key, row))
        elif key > self._heap[0][0]:
            heapq.heapreplace(self._heap, (key, row))

    def _add_unreadable(
        self,
        position_key: str,
        position: int,
        ident: str | None,
        error: str,
        fields: tuple[tuple[str, str], ...] | None = None,
    ) -> None:
        self.trades += 1
        self.unreadable += 1
        self._count_reason(UNREADABLE_REASON)
        row = (clip(error),)
        self._keep(
            BlockedRow(
                position_key, position, ident, UNREADABLE, None, None, row, None, None, fields
            )
        )

    def add(self, line: object, seq: int | None = None, trade: object = None) -> None:
        """Counts one result line.

        ``seq`` names the line when it is not a sound result line (by default, its place among
        the lines added: 1 for the first). ``trade``, the trade the line is the result of,
        when it is at hand, gives the table its field values.
        """
        if seq is None:
            seq = self.trades + 1  # every line counts as one trade
        if not isinstance(line, Mapping):
            what = line.error if isinstance(line, Unreadable) else "not a JSON object"
            self.damaged += 1
            self._add_unreadable("results line", seq, None, f"not a result line: {what}")
            return
        position_key, position = _position(line, seq)
        ident = _id_text(line)
        if "error" in line:
            # Blocked whatever else the line holds.
            error = line["error"]
            self._add_unreadable(
                position_key,
                position,
                ident,
                error if isinstance(error, str) else "unreadable trade",
                trade_fields(trade),
            )
            return
        assessment = line.get("assessment")
        problem = _assessment_problem(assessment)
        if problem is not None:
            self.damaged += 1
            self._add_unreadable("results line", seq, ident, f"not a result line: {problem}")
            return
        assert isinstance(assessment, Mapping)
        self.trades += 1
        level: str = assessment["overall_risk_level"]
        sendable = assessment["can_send_to_llm"] is True
        k: int = assessment["k_anonymity_score"]
        risk = _number(assessment["reconstruction_risk_score"])
        assert risk is not None
        reasons: list[str] = assessment["blocking_reasons"]
        self.levels[level] += 1
        self.k.add(k_bin(k), sendable)
        if math.isnan(risk):
            self.risk.not_a_number += 1
        else:
            self.risk.add(risk_bin(risk), sendable)
        l_value = _number(assessment.get("l_diversity_score"))
        if l_value is None or math.isnan(l_value):
            self.l_scores.not_a_number += 1
        else:
            self.l_scores.add(l_bin(l_value), sendable)
        self._note_assessment(assessment)
        for reason in reasons:
            self._count_reason(reason_kind(reason))
            for name, pattern in _THRESHOLD_PATTERNS.items():
                if name not in self.thresholds_seen and (match := pattern.match(reason)):
                    self.thresholds_seen[name] = clip(match.group(1), 40)
        explanation = line.get("explanation")
        if explanation is not None:
            self.explained = True
        if sendable:
            self.sendable += 1
            return
        shown = tuple(clip(reason) for reason in reasons[:MAX_REASONS_PER_ROW])
        if len(reasons) > MAX_REASONS_PER_ROW:
            shown += (f"and {len(reasons) - MAX_REASONS_PER_ROW} more",)
        remedy = None if explanation is None else first_remedy(explanation)
        self._keep(
            BlockedRow(
                position_key,
                position,
                ident,
                level,
                k,
                risk,
                shown,
                remedy,
                l_value,
                trade_fields(trade),
            )
        )

    def _note_assessment(self, assessment: Mapping[str, Any]) -> None:
        version = assessment.get("assessment_version")
        if isinstance(version, str) and len(self.assessment_versions) < 8:
            self.assessment_versions.add(clip(version, 40))
        stamp = assessment.get("assessed_at")
        if isinstance(stamp, str) and len(stamp) <= 64:
            # Stamps of one run share their form and offset, so text order is time order.
            if self.first_assessed_at is None or stamp < self.first_assessed_at:
                self.first_assessed_at = stamp
            if self.last_assessed_at is None or stamp > self.last_assessed_at:
                self.last_assessed_at = stamp


def _position(line: Mapping[str, Any], seq: int) -> tuple[str, int]:
    for key in POSITION_KEYS:
        value = line.get(key)
        if isinstance(value, int) and not isinstance(value, bool):
            return key, value
    return "results line", seq


def _id_text(line: Mapping[str, Any]) -> str | None:
    if "id" not in line:
        return None
    ident = line["id"]
    if isinstance(ident, str):
        return clip(ident)
    try:
        return clip(json.dumps(ident, ensure_ascii=False, default=repr))
    except (ValueError, TypeError, RecursionError):
        return "(an id that cannot be shown)"


def _assessment_problem(assessment: object) -> str | None:
    """Why an "assessment" member is not one the report can count, or None when it is."""
    if not isinstance(assessment, Mapping):
        return "neither an assessment nor an error"
    if assessment.get("overall_risk_level") not in RISK_LEVELS:
        return "unknown risk level"
    if not isinstance(assessment.get("can_send_to_llm"), bool):
        return "no verdict"
    k = assessment.get("k_anonymity_score")
    if not isinstance(k, int) or isinstance(k, bool):
        return "no k-anonymity score"
    if _number(assessment.get("reconstruction_risk_score")) is None:
        return "no reconstruction risk"
    reasons = assessment.get("blocking_reasons")
    if not isinstance(reasons, list) or not all(isinstance(r, str) for r in reasons):
        return "no blocking reasons"
    return None


def _joined(names: list[str]) -> str:
    if len(names) <= 1:
        return "".join(names)
    return ", ".join(names[:-1]) + " and " + names[-1]


def first_remedy(explanation: object) -> str | None:
    """The first (smallest) remedy as a sentence, "no remedy" when there is none.

    None when the explanation holds no list of remedies.
    """
    remedies = explanation.get("remedies") if isinstance(explanation, Mapping) else None
    if not isinstance(remedies, list):
        return None
    if not remedies:
        return "no remedy: withholding fields never makes it sendable"
    remedy = remedies[0]
    if not isinstance(remedy, Mapping):
        return None
    fields = remedy.get("withhold", remedy.get("withheld"))
    if not isinstance(fields, list) or not all(isinstance(name, str) for name in fields):
        return None
    text = f"withhold {_joined(fields)}" if fields else "withhold nothing"
    assessment = remedy.get("assessment")
    if isinstance(assessment, Mapping) and _assessment_problem(assessment) is None:
        verdict = "may be sent" if assessment["can_send_to_llm"] is True else "still blocked"
        text += (
            f" → k {assessment['k_anonymity_score']}, {assessment['overall_risk_level']}, {verdict}"
        )
    return clip(text)


@dataclass(frozen=True, slots=True)
class Unreadable:
    """Stands for a line of a results file that could not be read as JSON at all."""

    error: str


def summarise(lines: Iterable[object], *, table_limit: int = DEFAULT_TABLE_LIMIT) -> ReportSummary:
    """Counts result lines (dictionaries) in one pass; anything else counts as a damaged line."""
    return summarise_numbered(enumerate(lines, 1), table_limit=table_limit)


def summarise_numbered(
    lines: Iterable[tuple[int, object]], *, table_limit: int = DEFAULT_TABLE_LIMIT
) -> ReportSummary:
    """As ``summarise``, each line with the number that names it when it is damaged."""
    summary = ReportSummary(table_limit=table_limit)
    for number, line in lines:
        summary.add(line, number)
    return summary
