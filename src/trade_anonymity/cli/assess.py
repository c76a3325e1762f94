"""``assess``: screen every trade of a file and write one result per trade."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass, field
from importlib import metadata
from typing import Any

import _core
from tqdm import tqdm

from trade_anonymity.cli import options, status
from trade_anonymity.cli.fields import check_fields
from trade_anonymity.cli.interrupts import ENDS_THE_RUN, STOPPED, silence_stdout, stop_status
from trade_anonymity.cli.messages import PROG, Messages, location
from trade_anonymity.cli.summary import Summary, now, write_json_atomically
from trade_anonymity.population import PopulationIndex
from trade_anonymity.records import (
    Record,
    RecordSource,
    ResultWriter,
    UnusableInput,
    open_records,
    open_results,
)

# A progress bar appears once a run has taken this long, when standard error is a terminal.
PROGRESS_DELAY = 1.0
STDIN = "-"

Assess = Callable[[dict[str, Any]], dict[str, Any]]
Population = tuple[PopulationIndex, str]


def add_parser(commands: Any) -> None:
    parser = commands.add_parser(
        "assess",
        help="assess every trade of a file",
        description="Assess abstracted trades and write one result per trade. Exit status: "
        f"{status.SENDABLE} when every trade may be sent, {status.BLOCKED} when any is blocked, "
        f"{status.UNUSABLE} when the input cannot be used, {status.BROKEN_PIPE} when the output "
        f"was closed early, {status.INTERRUPTED} on Ctrl-C, {status.TERMINATED} on SIGTERM.",
    )
    parser.add_argument(
        "trades",
        metavar="TRADES",
        help="the trades, one record each; - reads standard input",
    )
    options.add_input_format(parser, "--input-format", "TRADES")
    parser.add_argument(
        "--population",
        metavar="FILE",
        help="reference population to count k-anonymity and l-diversity in "
        "(same formats); without it both are estimated",
    )
    options.add_input_format(parser, "--population-format", "the population")
    options.add_thresholds(parser)
    parser.add_argument(
        "--strict",
        action="store_true",
        help="block every trade with a field that is present but unreadable, or with a key "
        "that is a near miss of a field name (the setting for production)",
    )
    parser.add_argument(
        "--id-field",
        metavar="NAME",
        default="id",
        help='input key that identifies a trade; copied to the result as "id" '
        "(default %(default)s)",
    )
    parser.add_argument(
        "--allow-empty",
        action="store_true",
        help="an input without any trade is not an error",
    )
    output = parser.add_argument_group("output")
    output.add_argument(
        "-o",
        "--output",
        metavar="FILE",
        help="write the results here (complete or not at all) instead of standard output",
    )
    options.add_output_format(output)
    output.add_argument(
        "--summary-json",
        metavar="FILE",
        help="write the run's audit record here: versions, thresholds, inputs with their "
        "SHA-256, counts, times",
    )
    options.add_messages(parser)
    parser.set_defaults(run=run)


@dataclass(slots=True)
class Audit:
    """The run's record: what went in, with which settings, and what came out."""

    args: argparse.Namespace
    started_at: str = field(default_factory=now)
    trades: RecordSource | None = None
    population: dict[str, Any] | None = None
    index: dict[str, Any] | None = None

    def document(self, summary: Summary, complete: bool, exit_status: int) -> dict[str, Any]:
        args = self.args
        source = self.trades
        trades = {
            "name": source.name if source else _display_name(args.trades),
            "sha256": source.sha256 if source and complete else None,
            "format": source.format if source else args.input_format,
        }
        return {
            "tool": PROG,
            "tool_version": _tool_version(),
            "engine_version": _core.__version__,
            "assessment_version": _assessment_version(),
            "started_at": self.started_at,
            "finished_at": now(),
            "status": "complete" if complete else "interrupted",
            "exit_status": exit_status,
            "inputs": {"trades": trades, "population": self.population, "index": self.index},
            "thresholds": {
                "k_threshold": args.k_threshold,
                "l_threshold": args.l_threshold,
                "reconstruction_threshold": args.reconstruction_threshold,
            },
            "counts": summary.counts_json(),
            "top_reasons": summary.top_reasons_json(),
            "fields": summary.fields_json(),
        }


def _tool_version() -> str:
    try:
        return metadata.version("trade-anonymity")
    except metadata.PackageNotFoundError:
        return _core.__version__


def _assessment_version() -> str:
    return str(_core.RiskEngineCore().assess_risk({})["assessment_version"])


def _display_name(path: str) -> str:
    return "<stdin>" if path == STDIN else path


def _engine(args: argparse.Namespace) -> _core.RiskEngineCore:
    return _core.RiskEngineCore(
        k_threshold=args.k_threshold,
        l_threshold=args.l_threshold,
        reconstruction_threshold=args.reconstruction_threshold,
    )


def _population_entries(
    source: RecordSource, messages: Messages, skipped: list[int]
) -> Iterator[dict[str, Any]]:
    for record in source:
        if record.value is None:
            where = location(source.name, record.key, record.position)
            messages.record(source.name, where, f"skipped population entry: {record.error}")
            skipped[0] += 1
        else:
            yield record.value


def _load_population(args: argparse.Namespace, messages: Messages, audit: Audit) -> Population:
    skipped = [0]
    with open_records(args.population, args.population_format) as source:
        index = PopulationIndex(_population_entries(source, messages, skipped))
        messages.close_records(source.name)
        name, digest = source.name, source.sha256
    skipped_total = skipped[0] + index.skipped
    audit.population = {
        "name": name,
        "sha256": digest,
        "entries": len(index),
        "groups": index.group_count,
        "skipped": skipped_total,
    }
    if len(index) == 0:
        if skipped_total == 0:
            raise UnusableInput(f"{name}: the population is empty")
        raise UnusableInput(f"{name}: no usable population entry ({skipped_total:,} skipped)")
    note = f"population: {name}, {len(index):,} entries in {index.group_count:,} groups"
    if skipped_total:
        note += f", {skipped_total:,} skipped"
    return index, note


def make_assess(args: argparse.Namespace, index: PopulationIndex | None) -> Assess:
    """The engine call for one trade: estimate mode, or against the population's index."""
    engine = _engine(args)
    if index is None:
        return lambda trade: dict(engine.assess_risk(trade))
    return lambda trade: dict(engine.assess_risk(trade, index.group_for(trade)))


def _result(
    record: Record, assess: Assess, args: argparse.Namespace, summary: Summary
) -> dict[str, Any]:
    """The result line of one record, counted in ``summary``; never raises for a trade."""
    out: dict[str, Any] = {record.key: record.position}
    trade = record.value
    if trade is None:
        out["error"] = record.error
        summary.count_error()
        return out
    if args.id_field in trade:
        out["id"] = trade[args.id_field]
    try:
        fields = check_fields(trade)
        assessment = assess(trade)
    except ENDS_THE_RUN:
        raise
    except BaseException as exc:
        # An engine fault (PanicException), a MemoryError or any other failure on
        # this trade: the trade is blocked like an unreadable record and the run goes on.
        out["error"] = f"assessment failed: {type(exc).__name__}: {exc}"
        summary.count_error()
        return out
    if args.strict and fields.problems:
        assessment["can_send_to_llm"] = False
        assessment["blocking_reasons"] = [
            *assessment["blocking_reasons"],
            *(problem.reason() for problem in fields.problems),
        ]
    out["assessment"] = assessment
    if args.strict:
        out["input_problems"] = [problem.as_json() for problem in fields.problems]
    summary.count_assessment(assessment, fields)
    return out


def _progress(records: Iterable[Record], args: argparse.Namespace) -> Iterable[Record]:
    if args.quiet or args.no_progress or not sys.stderr.isatty():
        return records
    return tqdm(
        records,
        desc="assessing",
        unit=" trades",
        file=sys.stderr,
        leave=False,
        delay=PROGRESS_DELAY,
    )


def _screen(
    source: RecordSource,
    writer: ResultWriter,
    assess: Assess,
    args: argparse.Namespace,
    messages: Messages,
    summary: Summary,
) -> None:
    for record in _progress(source, args):
        out = _result(record, assess, args, summary)
        if "error" in out:
            where = location(source.name, record.key, record.position)
            messages.record(source.name, where, out["error"])
        writer.write(out)


def _verdict(summary: Summary, name: str, args: argparse.Namespace, messages: Messages) -> int:
    if summary.trades == 0:
        if args.allow_empty:
            return status.SENDABLE
        messages.error(f"{name}: no trades in the input (--allow-empty accepts that)")
        return status.UNUSABLE
    if summary.unreadable == summary.trades:
        messages.error(f"{name}: no usable record: all {summary.trades:,} are unreadable")
        return status.UNUSABLE
    return status.SENDABLE if summary.blocked == 0 else status.BLOCKED


def run(args: argparse.Namespace) -> int:
    named_stdin = [args.trades, args.population]
    if named_stdin.count(STDIN) > 1:
        raise UnusableInput("standard input (-) is named twice: only one input can read it")
    messages = Messages(quiet=args.quiet)
    for warning in options.disabled_tests(args):
        messages.warning(warning)
    audit = Audit(args)
    summary = Summary()
    notes: list[str] = []
    exit_status = status.INTERNAL
    complete = False
    try:
        index: PopulationIndex | None = None
        if args.population is None:
            notes.append("no reference population: k-anonymity and l-diversity are estimated")
        else:
            index, note = _load_population(args, messages, audit)
            notes.append(note)
        assess = make_assess(args, index)
        with (
            open_records(args.trades, args.input_format) as source,
            open_results(args.output, args.output_format) as writer,
        ):
            audit.trades = source
            _screen(source, writer, assess, args, messages, summary)
            messages.close_records(source.name)
            for line in summary.lines(source.name) + [f"  {note}" for note in notes]:
                messages.info(line)
            exit_status = _verdict(summary, source.name, args, messages)
            writer.commit()
            complete = True
    except UnusableInput:
        exit_status = status.UNUSABLE
        raise
    except STOPPED as exc:
        exit_status, what = stop_status(exc)
        if isinstance(exc, BrokenPipeError):
            silence_stdout()
        unwritten = "; no output file was written" if args.output not in (None, STDIN) else ""
        messages.say(f"{what} after {summary.trades:,} trades{unwritten}")
        for line in summary.lines(_display_name(args.trades)):
            messages.info(line)
    finally:
        if args.summary_json is not None:
            record = audit.document(summary, complete, exit_status)
            write_json_atomically(args.summary_json, record)
    return exit_status
