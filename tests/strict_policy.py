"""The input-problem policy as the command applied it in Python before the engine took it
over: unreadable fields, near-miss keys, their reasons, and the blocking they add. Kept as the
oracle the engine's strict option is held to.

The engine reads fields leniently: a value it cannot read as the field (a tier
given as "1" or 1.5, a text given as a number, an integer beyond 32 bits, a
string with a lone surrogate) leaves the field absent. A field whose key holds a value other
than None that the engine nevertheless read as absent is unreadable; a key that is a near
miss of a field name (the same but for case and "-" for "_", and then for one character
added, dropped or changed, or two neighbours swapped, or the name cut short to no fewer than
six characters) is never read either.
"""

from __future__ import annotations

import json
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any, Literal

from trade_anonymity._screen import field_readings, read_tier
from trade_anonymity.fields import FIELDS, screened_fields
from trade_anonymity.stops import ENDS_THE_RUN

_NEAR_MISS_MEMO_LIMIT = 4096


# A key this long that starts a field name is that name cut short ("client_profile").
_SHORTEST_CUT_NAME = 6


def _edits_apart(a: str, b: str) -> int:
    """The optimal string alignment distance: insertions, deletions, substitutions and swaps
    of two adjacent characters ("secotr" for "sector") each count as one edit."""
    previous2: list[int] = []
    previous = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        current = [i] + [0] * len(b)
        for j in range(1, len(b) + 1):
            cost = 0 if a[i - 1] == b[j - 1] else 1
            best = min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost)
            if i > 1 and j > 1 and a[i - 1] == b[j - 2] and a[i - 2] == b[j - 1]:
                best = min(best, previous2[j - 2] + 1)
            current[j] = best
        previous2, previous = previous, current
    return previous[len(b)]


def _nearly(folded: str, name: str) -> bool:
    if len(folded) >= _SHORTEST_CUT_NAME and name.startswith(folded):
        return True
    return abs(len(folded) - len(name)) <= 1 and _edits_apart(folded, name) <= 1


_near_miss_memo: dict[str, str | None] = {}


def near_miss(key: str) -> str | None:
    """The field name ``key`` nearly spells, or None (also for a field name itself)."""
    try:
        return _near_miss_memo[key]
    except KeyError:
        pass
    found: str | None = None
    if key not in FIELDS:
        folded = key.lower().replace("-", "_")
        for name in FIELDS:
            if folded == name or _nearly(folded, name):
                found = name
                break
    if len(_near_miss_memo) < _NEAR_MISS_MEMO_LIMIT:
        _near_miss_memo[key] = found
    return found


def _kind(value: object) -> str:
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, int):
        if read_tier(value) is None:
            return "an integer out of the 32-bit range"
        return "an integer"
    if isinstance(value, float):
        return "a float" if read_tier(value) is not None else "a float that is no 32-bit integer"
    if isinstance(value, str):
        # The engine takes a text field's str; a str it leaves out is one it cannot
        # encode, and a str in an integer field is never read.
        try:
            value.encode("utf-8")
        except UnicodeEncodeError:
            return "a string with a lone surrogate"
        return "a string"
    if isinstance(value, list):
        return "a list"
    if isinstance(value, Mapping):
        return "an object"
    return f"a value of type {type(value).__name__}"


@dataclass(frozen=True, slots=True)
class InputProblem:
    problem: Literal["unreadable", "near miss"]
    field: str
    key: str
    found: str | None = None

    def reason(self) -> str:
        """The blocking reason; its parenthesised part varies, so that summaries rank by kind."""
        if self.problem == "unreadable":
            return f"Unreadable field {self.field} ({self.found})"
        return f"Near miss of field {self.field} (key {json.dumps(self.key)})"


@dataclass(frozen=True, slots=True)
class FieldCheck:
    absent: tuple[str, ...]
    problems: tuple[InputProblem, ...]


def required_problem(field: str) -> str:
    """A required field's input problem, in the words of the engine's blocking reason."""
    return f"Required field absent: {field}"


def required_problems(fields: FieldCheck, required: tuple[str, ...]) -> list[str]:
    """The required fields the trade was read without (absent, or given but unreadable), in
    field order. The engine decides the verdict; this names the fields for the result line."""
    if not required:
        return []
    unread = set(fields.absent)
    unread.update(p.field for p in fields.problems if p.problem == "unreadable")
    return [required_problem(name) for name in required if name in unread]


# Per key layout: its near misses, and whether every key is an exact str (then a field's
# value is found by a plain lookup, and no key's own code runs).
_key_layout_memo: dict[tuple[Any, ...], tuple[tuple[InputProblem, ...], bool]] = {}
# Whether the engine reads a field's value, per field (in field order) and for values that
# are exactly str or int, which never compare equal across the two types (a float, equal to
# an int, is read by the engine each time): the engine reads each field from its own value
# alone, so its answer for one value holds in every trade.
_reading_memos: tuple[tuple[int, str, dict[str | int, bool]], ...] = tuple(
    (i, n, {}) for i, n in enumerate(FIELDS)
)
_READING_MEMO_LIMIT = 1 << 13  # values per field
# The check of a trade with nothing wrong, by the fields it leaves absent: checks are
# immutable, so trades that leave the same fields out share one.
_clean_checks: dict[tuple[str, ...], FieldCheck] = {}
_CLEAN_CHECKS_LIMIT = 1024


def _layout(trade: dict[Any, Any]) -> tuple[tuple[InputProblem, ...], bool]:
    # The trades of one input mostly share their keys: each layout is looked at once.
    layout = tuple(trade)
    try:
        return _key_layout_memo[layout]
    except KeyError:
        pass
    found = []
    for key in layout:
        if isinstance(key, str):
            field = near_miss(key)
            if field is not None:
                found.append(InputProblem("near miss", field, key))
    known = (tuple(found), all(type(key) is str for key in layout))
    if len(_key_layout_memo) < _NEAR_MISS_MEMO_LIMIT:
        _key_layout_memo[layout] = known
    return known


def _reads(place: int, name: str, value: str | int, memo: dict[str | int, bool]) -> bool:
    read = screened_fields({name: value})[place]
    if len(memo) < _READING_MEMO_LIMIT:
        memo[value] = read
    return read


def _plain_check(trade: dict[str, Any]) -> tuple[list[str], list[InputProblem]] | None:
    """check_fields' lists from the remembered readings of each value, or None when a
    value is not exactly a str or an int (the engine then reads the whole trade)."""
    absent = []
    problems = []
    get = trade.get
    for place, name, memo in _reading_memos:
        value = get(name)
        if value is None:
            absent.append(name)
            continue
        kind = type(value)
        if kind is not str and kind is not int:
            return None
        read = memo.get(value)
        if read is None:
            read = _reads(place, name, value, memo)
        if not read:
            problems.append(InputProblem("unreadable", name, name, _kind(value)))
    return absent, problems


def check_fields(trade: dict[Any, Any]) -> FieldCheck:
    """Which fields the engine left absent, and which of them it could not read."""
    near_misses, plain_keys = _layout(trade)
    checked = _plain_check(trade) if plain_keys and type(trade) is dict else None
    if checked is None:
        absent = []
        problems = []
        for name, read in zip(FIELDS, screened_fields(trade), strict=True):
            if not read:
                given = dict.get(trade, name)
                if given is None:
                    absent.append(name)
                else:
                    problems.append(InputProblem("unreadable", name, name, _kind(given)))
    else:
        absent, problems = checked
        if not problems and not near_misses:
            key = tuple(absent)
            check = _clean_checks.get(key)
            if check is None:
                check = FieldCheck(key, ())
                if len(_clean_checks) < _CLEAN_CHECKS_LIMIT:
                    _clean_checks[key] = check
            return check
    if near_misses:
        problems.extend(near_misses)
    return FieldCheck(tuple(absent), tuple(problems))


# field_readings' bits: field f read, and a value other than None given under its name.
_GIVEN_SHIFT = len(FIELDS)
_READ_BITS = (1 << len(FIELDS)) - 1
# The check of a trade with nothing wrong, by the bits of the fields it gives.
_clean_by_given: dict[int, FieldCheck] = {}


def _clean_check(given: int) -> FieldCheck:
    check = _clean_by_given.get(given)
    if check is None:
        absent = tuple(name for bit, name in enumerate(FIELDS) if not given >> bit & 1)
        check = _clean_by_given[given] = FieldCheck(absent, ())
    return check


def check_many(trades: list[dict[Any, Any]]) -> list[FieldCheck | BaseException]:
    """``check_fields`` of each trade, or the exception it raised.

    The engine reads all the trades in one call; a trade whose keys are exact str, that
    gives no value the engine cannot read and has no near-miss key, is then checked from
    its reading alone. Any other trade is checked by ``check_fields``.
    """
    try:
        readings: list[Any] = field_readings(trades)
    except ENDS_THE_RUN:
        raise
    except BaseException:
        readings = [None] * len(trades)
    out: list[FieldCheck | BaseException] = []
    for trade, reading in zip(trades, readings, strict=True):
        try:
            if reading is not None and type(trade) is dict:
                near_misses, plain_keys = _layout(trade)
                given = reading >> _GIVEN_SHIFT
                if plain_keys and not near_misses and given == reading & _READ_BITS:
                    out.append(_clean_check(given))
                    continue
            out.append(check_fields(trade))
        except ENDS_THE_RUN:
            raise
        except BaseException as exc:
            out.append(exc)
    return out


def apply_input_problems(
    assessment: dict[str, Any],
    explanation: dict[str, Any] | None,
    fields: FieldCheck,
    *,
    strict: bool,
    require_fields: tuple[str, ...],
) -> list[str] | None:
    """A trade's input problems applied to its assessment, in place: under ``strict`` a trade
    with any is blocked, its reasons added, and an explanation's remedies widened to match.

    The trade's ``input_problems`` for its result, or None where neither ``strict`` nor
    ``require_fields`` asks for them. The engine itself blocks a trade missing a required
    field (its reason is the engine's); this only names the fields.
    """
    problems = [problem.reason() for problem in fields.problems] if strict else []
    if problems:
        assessment["can_send_to_llm"] = False
        assessment["blocking_reasons"] = [*assessment["blocking_reasons"], *problems]
        if explanation is not None and "remedies" in explanation:
            explanation["remedies"] = strict_remedies(explanation["remedies"], fields.problems)
    if strict or require_fields:
        return [*problems, *required_problems(fields, require_fields)]
    return None


def strict_remedies(
    remedies: list[dict[str, Any]], problems: tuple[InputProblem, ...]
) -> list[dict[str, Any]]:
    """The remedies of a trade that --strict blocks for its input problems.

    An unreadable field is read as absent, so withholding it changes no score and the engine's
    remedies leave it out; under --strict the trade passes only once it is withheld as well, so
    each remedy gains the unreadable fields (the assessment stays the same: the record as read
    is the same). A near-miss key is no field, and no withheld set removes it: no remedy.
    """
    if any(problem.problem != "unreadable" for problem in problems):
        return []
    unreadable = {problem.field for problem in problems}
    widened: list[tuple[frozenset[str], dict[str, Any]]] = []
    for remedy in remedies:
        fields = frozenset(remedy["withhold"]) | unreadable
        if not any(kept <= fields for kept, _ in widened):
            widened = [(kept, r) for kept, r in widened if not fields < kept]
            widened.append((fields, remedy))
    order = {name: position for position, name in enumerate(FIELDS)}
    result: list[dict[str, Any]] = [
        dict(remedy, withhold=sorted(fields, key=order.__getitem__)) for fields, remedy in widened
    ]
    result.sort(
        key=lambda r: (
            len(r["withhold"]),
            r["assessment"]["reconstruction_risk_score"],
            [order[f] for f in r["withhold"]],
        )
    )
    return result
