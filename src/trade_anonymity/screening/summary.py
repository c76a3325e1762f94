"""The counts of a screening run, for the summary on standard error and the audit record.

Every path counts into one ``Summary``: a trade at a time, a block at a time, the engine's
own counts of the lines it wrote, and a batch of Arrow columns; each gives the counts the
others give of the same trades."""

from __future__ import annotations

import re
from collections import Counter
from collections.abc import Iterable, Mapping
from dataclasses import dataclass, field
from datetime import UTC, datetime
from itertools import chain
from typing import Any

from trade_anonymity.columns import RISK_LEVELS
from trade_anonymity.fields import FIELDS
from trade_anonymity.inputs import FieldCheck

UNREADABLE_REASON = "unreadable trade"
TOP_REASONS = 5
# Counts narrower than this still line up with the wider ones of the same block.
_MIN_COUNT_WIDTH = 5

# Blocking reasons carry the trade's own numbers in parentheses; without them,
# reasons of the same kind add up.
_REASON_DETAILS = re.compile(r" \([^()]*\)")


_kinds: dict[str, str] = {}
_KINDS_LIMIT = 4096


def reason_kind(reason: str) -> str:
    """A blocking reason without the numbers of its trade."""
    try:
        return _kinds[reason]
    except KeyError:
        kind = _REASON_DETAILS.sub("", reason)
        if len(_kinds) < _KINDS_LIMIT:
            _kinds[reason] = kind
        return kind


def now() -> str:
    return datetime.now(UTC).isoformat(timespec="microseconds")


@dataclass(slots=True)
class Summary:
    trades: int = 0
    sendable: int = 0
    unreadable: int = 0
    levels: Counter[str] = field(default_factory=Counter)
    reasons: Counter[str] = field(default_factory=Counter)
    absent: Counter[str] = field(default_factory=Counter)
    unreadable_fields: Counter[str] = field(default_factory=Counter)

    @property
    def blocked(self) -> int:
        return self.trades - self.sendable

    def count_error(self) -> None:
        self.trades += 1
        self.unreadable += 1
        self.reasons[UNREADABLE_REASON] += 1

    def count_assessment(self, assessment: dict[str, Any], fields: FieldCheck) -> None:
        self.trades += 1
        self.levels[assessment["overall_risk_level"]] += 1
        if assessment["can_send_to_llm"]:
            self.sendable += 1
        reasons = self.reasons
        for reason in assessment["blocking_reasons"]:
            kind = _kinds.get(reason)
            reasons[kind if kind is not None else reason_kind(reason)] += 1
        if fields.absent:
            for name in fields.absent:
                self.absent[name] += 1
        if fields.unreadable:
            for name in fields.unreadable:
                self.unreadable_fields[name] += 1

    def count_many(self, counted: list[tuple[dict[str, Any], FieldCheck] | None]) -> None:
        """``count_assessment(*item)`` for each item, ``count_error()`` for each None, in
        order: the same counts, with each reason first counted where it would be."""
        assessments = [item[0] for item in counted if item is not None]
        errors = len(counted) - len(assessments)
        self.trades += len(counted)
        self.unreadable += errors
        self.sendable += [a["can_send_to_llm"] for a in assessments].count(True)
        self.levels.update([a["overall_risk_level"] for a in assessments])
        unreadable = [UNREADABLE_REASON]
        # Each reason as given, in order, then added up by its kind: a Counter keeps the
        # order in which each key first came, so the kinds come in the same order.
        given = Counter(
            chain.from_iterable(
                unreadable if item is None else item[0]["blocking_reasons"] for item in counted
            )
        )
        self._count_reasons(given)
        absent = self.absent
        for names, count in Counter(item[1].absent for item in counted if item is not None).items():
            for name in names:
                absent[name] += count
        for item in counted:
            if item is not None and item[1].unreadable:
                for name in item[1].unreadable:
                    self.unreadable_fields[name] += 1

    def count_screened(
        self,
        trades: int,
        sendable: int,
        levels: Mapping[str, int],
        reasons: Mapping[str, int],
        given: Mapping[int, int],
    ) -> None:
        """The counts of trades the engine screened and counted itself, none unreadable:
        their levels and blocking reasons, and the fields each gave as bits in field order,
        each counted in the order its values first came. The same counts as ``count_many``
        of those trades."""
        self.trades += trades
        self.sendable += sendable
        self.levels.update(levels)
        self._count_reasons(reasons)
        absent = self.absent
        for fields, count in given.items():
            for bit, name in enumerate(FIELDS):
                if not fields >> bit & 1:
                    absent[name] += count

    def count_columns(
        self,
        rows: int,
        columns: Mapping[str, Any],
        absent: Mapping[str, int],
        unreadable: Mapping[str, int],
    ) -> None:
        """The counts of a batch of ``rows`` assessed rows, none unreadable, from its Arrow
        columns (``can_send_to_llm``, ``overall_risk_level``, ``blocking_reasons``) and the
        rows that left each field absent or unreadable: the same counts as ``count_many`` of
        those rows."""
        from trade_anonymity import _arrow_kernels as pc

        self.trades += rows
        self.sendable += int(pc.sum(columns["can_send_to_llm"]).as_py() or 0)
        for entry in pc.value_counts(columns["overall_risk_level"]).to_pylist():
            self.levels[entry["values"]] += entry["counts"]
        # Distinct reasons in the order they first occur, as counting row by row adds them.
        flat = pc.list_flatten(columns["blocking_reasons"])
        if len(flat):
            self._count_reasons(
                {entry["values"]: entry["counts"] for entry in pc.value_counts(flat).to_pylist()}
            )
        for name in FIELDS:
            if absent.get(name):
                self.absent[name] += absent[name]
            if unreadable.get(name):
                self.unreadable_fields[name] += unreadable[name]

    def count_groups(
        self, groups: Iterable[tuple[str, bool, int]], reasons: Iterable[tuple[str, int]]
    ) -> None:
        """The counts of trades tallied elsewhere (a query over a screened table), none
        unreadable: the trades of each risk level and verdict, ``(level, can_send, count)``,
        and each blocking reason with its count. Such a tally has no order of its own, so the
        reasons' kinds are counted most frequent first."""
        for level, can_send, count in groups:
            self.trades += count
            self.levels[level] += count
            self.sendable += count if can_send else 0
        kinds: Counter[str] = Counter()
        for reason, count in reasons:
            kinds[reason_kind(reason)] += count
        self.reasons.update(dict(kinds.most_common()))

    def _count_reasons(self, counts: Mapping[str, int]) -> None:
        # Each reason as given, added up by its kind, in the order the reasons came.
        reasons = self.reasons
        for reason, count in counts.items():
            kind = _kinds.get(reason)
            reasons[kind if kind is not None else reason_kind(reason)] += count

    def add(self, other: Summary) -> None:
        """Adds the counts of the records after this summary's: the same summary as if
        they had been counted here (the first count of each reason comes first still)."""
        self.trades += other.trades
        self.sendable += other.sendable
        self.unreadable += other.unreadable
        self.levels.update(other.levels)
        self.reasons.update(other.reasons)
        self.absent.update(other.absent)
        self.unreadable_fields.update(other.unreadable_fields)

    def lines(self, name: str) -> list[str]:
        """The summary for standard error, counts right-aligned in one column."""
        out = [
            f"{name}: {self.trades:,} trades, {self.sendable:,} may be sent, "
            f"{self.blocked:,} blocked"
        ]
        levels = ", ".join(f"{level} {self.levels[level]:,}" for level in RISK_LEVELS)
        out.append(f"  by risk level: {levels}, unreadable {self.unreadable:,}")
        top = self.reasons.most_common(TOP_REASONS)
        if top:
            width = max(_MIN_COUNT_WIDTH, *(len(f"{count:,}") for _, count in top))
            out.append("  most frequent blocking reasons:")
            out.extend(f"    {count:>{width},}  {reason}" for reason, count in top)
        absent = [(f, self.absent[f]) for f in FIELDS if self.absent[f]]
        if absent:
            width = max(_MIN_COUNT_WIDTH, *(len(f"{count:,}") for _, count in absent))
            out.append("  trades with a field absent:")
            out.extend(f"    {count:>{width},}  {name_}" for name_, count in absent)
        problems = [(f, self.unreadable_fields[f]) for f in FIELDS if self.unreadable_fields[f]]
        if problems:
            width = max(_MIN_COUNT_WIDTH, *(len(f"{count:,}") for _, count in problems))
            out.append("  trades with a field present but unreadable (read as absent):")
            out.extend(f"    {count:>{width},}  {name_}" for name_, count in problems)
        return out

    def counts_json(self) -> dict[str, Any]:
        return {
            "trades": self.trades,
            "sendable": self.sendable,
            "blocked": self.blocked,
            "unreadable": self.unreadable,
            "levels": {level: self.levels[level] for level in RISK_LEVELS},
        }

    def top_reasons_json(self) -> list[dict[str, Any]]:
        return [{"reason": r, "count": c} for r, c in self.reasons.most_common()]

    def fields_json(self) -> dict[str, dict[str, int]]:
        return {
            name: {"absent": self.absent[name], "unreadable": self.unreadable_fields[name]}
            for name in FIELDS
        }
