"""The reviewer's report: one self-contained HTML page summarising a screening run.

The page needs nothing at view time: styles, script and charts (SVG) are inline, and it reads
fully without its script, which only adds sorting and filtering to the blocked trades' table.
"""

from __future__ import annotations

import contextlib
import math
import os
import re
import tempfile
from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from datetime import UTC, datetime
from pathlib import Path
from typing import Any

from trade_anonymity._version import tool_version
from trade_anonymity.columns import RISK_LEVELS
from trade_anonymity.records import open_records
from trade_anonymity.report.summary import (
    DEFAULT_TABLE_LIMIT,
    SEVERITY,
    UNREADABLE,
    ReportSummary,
    Unreadable,
    exact,
    summarise,
    summarise_numbered,
)

NOT_RECORDED = "not recorded"
FROM_REASONS = "read back from the blocking reasons"
THRESHOLD_NAMES = {
    "k_threshold": "k-anonymity at least",
    "l_threshold": "l-diversity at least",
    "reconstruction_threshold": "reconstruction risk at most",
}


class ReportUnavailable(ImportError):
    """The optional dependencies the report is drawn with are not installed."""


@dataclass(frozen=True, slots=True)
class Threshold:
    name: str
    label: str
    value: float | None
    text: str
    source: str


def _get(mapping: object, *path: str) -> Any:
    """``mapping[path[0]][path[1]]...``, or None wherever a step is missing or not a mapping."""
    for key in path:
        if not isinstance(mapping, Mapping):
            return None
        mapping = mapping.get(key)
    return mapping


def _text(value: object) -> str:
    if value is None or isinstance(value, (Mapping, list)):
        return NOT_RECORDED
    return str(value)


def _as_number(value: object) -> float | None:
    """A number, or the text of one, as a float; None for anything else."""
    if isinstance(value, bool) or not isinstance(value, (int, float, str)):
        return None
    try:
        return float(value)
    except (ValueError, OverflowError):
        return None


def _shortest(value: float) -> str:
    """3.0 as 3, 0.15 as 0.15: as blocking reasons render thresholds."""
    return str(int(value)) if value.is_integer() and abs(value) < 2**53 else repr(value)


def _thresholds(summary_json: object, seen: ReportSummary) -> list[Threshold]:
    recorded = _get(summary_json, "thresholds")
    thresholds = []
    for name, label in THRESHOLD_NAMES.items():
        value = _as_number(_get(recorded, name))
        if value is not None:
            thresholds.append(Threshold(name, label, value, _shortest(value), "summary"))
        elif name in seen.thresholds_seen:
            text = seen.thresholds_seen[name]
            thresholds.append(Threshold(name, label, _as_number(text), text, FROM_REASONS))
        else:
            thresholds.append(Threshold(name, label, None, NOT_RECORDED, ""))
    return thresholds


# Fractions of a second beyond microseconds, which datetime cannot hold.
_EXTRA_DIGITS = re.compile(r"(\.\d{6})\d+")


def _parse_time(text: object) -> datetime | None:
    if not isinstance(text, str):
        return None
    try:
        return datetime.fromisoformat(_EXTRA_DIGITS.sub(r"\1", text))
    except ValueError:
        return None


def _when(text: object) -> str:
    """An RFC 3339 time to the second, for a reader; text that is not one as it is."""
    moment = _parse_time(text)
    if moment is None:
        return _text(text)
    shown = moment.strftime("%Y-%m-%d %H:%M:%S")
    offset = moment.utcoffset()
    if offset is None:
        return shown
    return f"{shown} UTC" if not offset else f"{shown} {moment.strftime('%z')}"


def _duration(start: object, end: object) -> str | None:
    began, ended = _parse_time(start), _parse_time(end)
    if began is None or ended is None or (began.tzinfo is None) != (ended.tzinfo is None):
        return None
    seconds = (ended - began).total_seconds()
    if seconds < 0:
        return None
    if seconds < 1:
        return f"{seconds * 1000:.0f} ms"
    if seconds < 120:
        return f"{seconds:.1f} s"
    return f"{seconds / 60:.1f} min"


@dataclass(frozen=True, slots=True)
class Item:
    """One particular of the run; ``code`` for digests and the like, shown in a fixed font."""

    label: str
    value: str
    code: bool = False


def _count(value: object) -> str:
    if isinstance(value, int) and not isinstance(value, bool):
        return f"{value:,}"
    return _text(value)


def _details(
    summary_json: object,
    seen: ReportSummary,
    source_name: str | None,
    source_sha256: str | None,
) -> list[tuple[str, list[Item]]]:
    """The run's particulars, in titled groups."""
    inputs = _get(summary_json, "inputs")
    given = [
        Item("trades", _text(_get(inputs, "trades", "name"))),
        Item("format", _text(_get(inputs, "trades", "format"))),
        Item("SHA-256", _text(_get(inputs, "trades", "sha256")), code=True),
    ]
    if source_name is not None:
        given.append(Item("results", source_name))
    if source_sha256 is not None:
        given.append(Item("results SHA-256", source_sha256, code=True))
    population = _get(inputs, "population")
    index = _get(inputs, "index")
    if isinstance(index, Mapping):
        size = ", ".join(f"{_count(index.get(key))} {key}" for key in ("entries", "groups"))
        given += [
            Item("population", f"the index {_text(index.get('name'))}"),
            Item("population size", size),
            Item("index SHA-256", _text(index.get("sha256")), code=True),
        ]
    elif isinstance(population, Mapping):
        size = ", ".join(
            f"{_count(population.get(key))} {key}" for key in ("entries", "groups", "skipped")
        )
        given += [
            Item("population", _text(population.get("name"))),
            Item("population size", size),
            Item("population SHA-256", _text(population.get("sha256")), code=True),
        ]
    elif isinstance(inputs, Mapping) and "population" in inputs:
        given.append(Item("population", "none: k and l estimated from each trade"))
    else:
        given.append(Item("population", NOT_RECORDED))

    started, finished = _get(summary_json, "started_at"), _get(summary_json, "finished_at")
    if summary_json is None:
        time = [
            Item("first assessment", _when(seen.first_assessed_at)),
            Item("last assessment", _when(seen.last_assessed_at)),
        ]
    else:
        time = [Item("started", _when(started)), Item("finished", _when(finished))]
        duration = _duration(started, finished)
        if duration is not None:
            time.append(Item("took", duration))
        time.append(Item("status", _text(_get(summary_json, "status"))))
        time.append(Item("exit status", _text(_get(summary_json, "exit_status"))))

    recorded_version = _get(summary_json, "assessment_version")
    assessment_version = (
        _text(recorded_version)
        if recorded_version is not None
        else ", ".join(sorted(seen.assessment_versions)) or NOT_RECORDED
    )
    versions = [
        Item("tool", _text(_get(summary_json, "tool_version"))),
        Item("engine", _text(_get(summary_json, "engine_version"))),
        Item("assessment", assessment_version),
    ]
    return [
        ("Input", given),
        ("Settings", _settings(summary_json)),
        ("Time", time),
        ("Versions", versions),
    ]


def _settings(summary_json: object) -> list[Item]:
    """The options beside the thresholds that decide verdicts, as the summary JSON records."""
    settings = _get(summary_json, "settings")
    strict = _get(settings, "strict")
    items = [
        Item(
            "strict",
            NOT_RECORDED
            if not isinstance(strict, bool)
            else "on: unreadable fields and near-miss keys block"
            if strict
            else "off: unreadable fields are read as absent",
        )
    ]
    if isinstance(settings, Mapping) and "require_fields" in settings:
        required = settings["require_fields"]
        if isinstance(required, list):
            shown = ", ".join(_text(name) for name in required) or "none"
        else:
            shown = _text(required)
        items.append(Item("required fields", shown))
    items.append(Item("id field", _text(_get(settings, "id_field"))))
    return items


def _field_problems(summary_json: object) -> list[tuple[str, str, str]]:
    """Fields some trades lacked or held unreadably, as the summary JSON counts them."""
    fields = _get(summary_json, "fields")
    if not isinstance(fields, Mapping):
        return []
    problems = []
    for name, counts in fields.items():
        absent, unreadable = _get(counts, "absent"), _get(counts, "unreadable")
        if absent or unreadable:
            problems.append((_text(name), _count(absent or 0), _count(unreadable or 0)))
    return problems


def _warnings(summary_json: object, seen: ReportSummary) -> list[str]:
    warnings = []
    if _get(summary_json, "status") == "interrupted":
        warnings.append(
            "The run was interrupted: these results cover only the trades assessed before it "
            "stopped."
        )
    if seen.damaged:
        warnings.append(
            f"{seen.damaged:,} lines of the results could not be read as result lines; each "
            "is counted as an unreadable, blocked trade."
        )
    counts = _get(summary_json, "counts")
    if isinstance(counts, Mapping):
        found = {
            "trades": seen.trades,
            "sendable": seen.sendable,
            "blocked": seen.blocked,
            "unreadable": seen.unreadable,
        }
        found.update({f"levels {level}": seen.levels[level] for level in RISK_LEVELS})
        recorded = {key: counts.get(key) for key in ("trades", "sendable", "blocked", "unreadable")}
        recorded.update({f"levels {level}": _get(counts, "levels", level) for level in RISK_LEVELS})
        differ = [
            f"{key} {recorded[key]} there, {value} here"
            for key, value in found.items()
            if recorded[key] != value
        ]
        if differ:
            warnings.append(
                "The summary JSON does not match these results (" + "; ".join(differ) + "). "
                "The figures here are counted from the results."
            )
    return warnings


def _percent(part: int, whole: int) -> str:
    if whole == 0:
        return ""
    share = 100 * part / whole
    return f"{share:.1f}%" if share >= 0.1 or part == 0 else "<0.1%"


def _context(
    seen: ReportSummary,
    summary_json: object,
    source_name: str | None,
    source_sha256: str | None,
) -> dict[str, Any]:
    from trade_anonymity.report import charts

    thresholds = _thresholds(summary_json, seen)
    by_name = {threshold.name: threshold.value for threshold in thresholds}
    k_threshold = by_name["k_threshold"]
    l_threshold = by_name["l_threshold"]
    risk_threshold = by_name["reconstruction_threshold"]
    trades_name = _get(summary_json, "inputs", "trades", "name")
    subject = trades_name if isinstance(trades_name, str) else source_name
    total = seen.trades
    headline = [
        ("trades", "Trades", seen.trades, ""),
        ("sendable", "May be sent", seen.sendable, _percent(seen.sendable, total)),
        ("blocked", "Blocked", seen.blocked, _percent(seen.blocked, total)),
        ("unreadable", "Unreadable lines", seen.unreadable, _percent(seen.unreadable, total)),
    ]
    ranked = seen.ranked_reasons()
    top = ranked[0][1] if ranked else 1
    reasons = [(kind, count, _percent(count, total), 100 * count / top) for kind, count in ranked]
    levels = [
        (level, seen.levels[level], _percent(seen.levels[level], total)) for level in RISK_LEVELS
    ]
    levels.append((UNREADABLE, seen.unreadable, _percent(seen.unreadable, total)))
    rows = seen.table
    position_keys = {row.position_key for row in rows}
    position_key = position_keys.pop() if len(position_keys) == 1 else "position"
    k_value = None
    if k_threshold is not None and math.isfinite(k_threshold):
        k_value = math.ceil(k_threshold)
    return {
        "subject": subject,
        "source_name": source_name,
        "generated_at": datetime.now(UTC).strftime("%Y-%m-%d %H:%M:%S UTC"),
        "report_version": tool_version(),
        "status": _get(summary_json, "status"),
        "headline": headline,
        "warnings": _warnings(summary_json, seen),
        "details": _details(summary_json, seen, source_name, source_sha256),
        "field_problems": _field_problems(summary_json),
        "thresholds": thresholds,
        "thresholds_read_back": any(t.source == FROM_REASONS for t in thresholds),
        "levels": levels,
        "levels_chart": charts.levels_chart(dict(seen.levels), seen.unreadable),
        "reasons": reasons,
        "k_chart": charts.k_chart(seen.k, k_value),
        "k_below_one": seen.k.blocked[0] + seen.k.sendable[0],
        "risk_chart": charts.risk_chart(seen.risk, risk_threshold),
        "risk_not_a_number": seen.risk.not_a_number,
        "l_chart": charts.l_chart(seen.l_scores, l_threshold),
        "l_not_a_number": seen.l_scores.not_a_number,
        "with_fields": any(row.fields is not None for row in rows),
        "exact": exact,
        "rows": rows,
        "severity": SEVERITY,
        "blocked": seen.blocked,
        "table_limit": seen.table_limit,
        "position_key": position_key,
        "position_header": position_key.capitalize(),
        "explained": seen.explained,
        "not_recorded": NOT_RECORDED,
    }


def render(
    seen: ReportSummary,
    summary_json: object = None,
    source_name: str | None = None,
    source_sha256: str | None = None,
) -> str:
    """The page for a summary of result lines, as HTML text."""
    try:
        import jinja2
        import matplotlib  # noqa: F401  (checked here so the message names both)
    except ImportError as exc:
        from trade_anonymity.extras import install_line

        raise ReportUnavailable(
            f"the report needs jinja2 and matplotlib: {install_line('report')}"
        ) from exc
    environment = jinja2.Environment(
        loader=jinja2.PackageLoader("trade_anonymity.report", "templates"),
        # Trade ids, reasons and file names are untrusted text.
        autoescape=True,
        undefined=jinja2.StrictUndefined,
        trim_blocks=True,
        lstrip_blocks=True,
    )
    environment.filters["num"] = lambda value: f"{value:,}"
    template = environment.get_template("report.html.j2")
    return template.render(_context(seen, summary_json, source_name, source_sha256))


def write_report(
    results: Iterable[object] | str | os.PathLike[str],
    out_path: str | os.PathLike[str],
    *,
    summary: Mapping[str, Any] | None = None,
    source_name: str | None = None,
    table_limit: int = DEFAULT_TABLE_LIMIT,
) -> ReportSummary:
    """Writes the report of ``results`` to ``out_path`` and returns what it counted.

    ``results`` is an iterable of result lines (dictionaries, read once; anything else counts
    as a damaged line) or the path of the JSON Lines that ``assess`` writes. ``summary`` is
    that run's summary JSON, when there is one: its thresholds, inputs, times and versions are
    shown; without it the page shows what the lines tell and says "not recorded" for the rest.
    """
    source_sha256 = None
    if isinstance(results, (str, os.PathLike)):
        # Plain or compressed, or "-" for standard input, read as the command reads trades.
        with open_records(os.fspath(results), "jsonl") as source:
            lines = (
                (
                    record.position,
                    Unreadable(record.error or "") if record.value is None else record.value,
                )
                for record in source
            )
            seen = summarise_numbered(lines, table_limit=table_limit)
            source_sha256 = source.sha256
            if source_name is None:
                source_name = source.name
    else:
        seen = summarise(results, table_limit=table_limit)
    write_page(
        seen, out_path, summary=summary, source_name=source_name, source_sha256=source_sha256
    )
    return seen


def write_page(
    seen: ReportSummary,
    out_path: str | os.PathLike[str],
    *,
    summary: Mapping[str, Any] | None = None,
    source_name: str | None = None,
    source_sha256: str | None = None,
) -> None:
    """Writes the report of result lines already counted, for instance one by one with
    ``ReportSummary.add`` while they are being written. The file appears whole or not at all.
    """
    page = render(seen, summary, source_name, source_sha256)
    out = Path(out_path)
    handle, temporary = tempfile.mkstemp(dir=out.parent, prefix=f".{out.name}.", suffix=".tmp")
    try:
        with os.fdopen(handle, "w", encoding="utf-8") as stream:
            stream.write(page)
        os.chmod(temporary, 0o644)
        os.replace(temporary, out)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
