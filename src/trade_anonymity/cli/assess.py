"""``assess``: screen every trade of a file and write one result per trade."""

from __future__ import annotations

import argparse
import contextlib
import json
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, TypeGuard

import _core

from trade_anonymity import PopulationIndex, Screener
from trade_anonymity._version import tool_version
from trade_anonymity.cli import columnar, options, status
from trade_anonymity.cli.atomic import Output, Staged, publish_together, write_atomically
from trade_anonymity.cli.explain import population_out_of_reach
from trade_anonymity.cli.inputs import FieldCheck, check_fields, check_many, near_miss
from trade_anonymity.cli.interrupts import ENDS_THE_RUN, STOPPED, silence_stdout, stop_status
from trade_anonymity.cli.messages import PROG, Messages, location
from trade_anonymity.cli.population import (
    STDIN,
    block_progress,
    display_name,
    load_index,
    progress,
    read_population,
)
from trade_anonymity.cli.summary import Summary, now
from trade_anonymity.cli.workers import (
    MAX_WORKERS,
    MIN_PARALLEL_BYTES,
    OrderedWork,
    SharedSlots,
    in_flight,
    usable_cores,
    worker_count,
)
from trade_anonymity.inputs import apply_input_problems
from trade_anonymity.records import (
    Record,
    RecordBlock,
    RecordSource,
    ResultWriter,
    UnusableInput,
    json_lines,
    open_records,
    open_results,
    parse_lines,
    result_format,
)

# The engine's answer for one trade: {"assessment": ...}, with the explanation's other
# members beside it when explanations were asked for.
if TYPE_CHECKING:
    # The report's modules import the command's summary rules, so they load when needed.
    from trade_anonymity.report.summary import ReportSummary

Assess = Callable[[dict[str, Any]], dict[str, Any]]


def add_parser(commands: Any) -> None:
    parser = commands.add_parser(
        "assess",
        help="assess every trade of a file",
        description="Assess abstracted trades and write one result per trade. Exit status: "
        f"{status.SENDABLE} when every trade may be sent, {status.BLOCKED} when any is blocked, "
        f"{status.UNUSABLE} when the input cannot be used or an output cannot be written, "
        f"{status.BROKEN_PIPE} when the output "
        f"was closed early, {status.INTERRUPTED} on Ctrl-C, {status.TERMINATED} on SIGTERM, "
        f"{status.INTERNAL} on a fault of the tool itself.",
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
    parser.add_argument(
        "--index",
        metavar="FILE",
        help="a population index saved by the index command, instead of --population",
    )
    options.add_thresholds(parser)
    parser.add_argument(
        "--strict",
        action="store_true",
        help="block every trade with a field that is present but unreadable, or with a key "
        "that is a near miss of a field name (the setting for production)",
    )
    options.add_require_fields(parser)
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
        "--report",
        metavar="FILE",
        help="also write the reviewer's HTML report of this run here (needs the report extra)",
    )
    output.add_argument(
        "--explain",
        action="store_true",
        help='add to each result an "explanation": the tests and by how much they fail, the '
        "risk terms, the fields that single the trade out and the smallest sets of fields "
        "whose withholding lets it be sent",
    )
    output.add_argument(
        "--summary-json",
        metavar="FILE",
        help="write the run's audit record here: versions, thresholds, inputs with their "
        "SHA-256, counts, times",
    )
    parser.add_argument(
        "--jobs",
        metavar="N",
        type=options.jobs,
        help="workers for a large JSON Lines file of trades (threads, or processes with "
        "--explain), reading threads for a large JSON Lines population, scoring threads for "
        f"Parquet: results are the same, in the same order (default: one per usable core, at "
        f"most {MAX_WORKERS}; workers and reading threads only for a regular file of "
        f"{MIN_PARALLEL_BYTES >> 20} MiB or more; 1: none)",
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
            "name": source.name if source else display_name(args.trades),
            "sha256": source.sha256 if source and complete else None,
            "format": source.format if source else args.input_format,
        }
        return {
            "tool": PROG,
            "tool_version": tool_version(),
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
            "settings": _settings(args),
            "counts": summary.counts_json(),
            "top_reasons": summary.top_reasons_json(),
            "fields": summary.fields_json(),
        }


def _settings(args: argparse.Namespace) -> dict[str, Any]:
    """The options beside the thresholds that decide verdicts, for the run's record."""
    settings: dict[str, Any] = {"strict": bool(args.strict), "id_field": args.id_field}
    required = getattr(args, "require_fields", None)
    if required is not None:
        many = isinstance(required, (list, tuple, set, frozenset))
        settings["require_fields"] = list(required) if many else required
    return settings


def _assessment_version() -> str:
    return str(_core.RiskEngineCore().assess_risk({})["assessment_version"])


@dataclass(frozen=True, slots=True)
class EngineCalls:
    """The engine call for one trade, and for many at once (``many``): the same answers."""

    screener: Screener
    explain: bool

    def __call__(self, trade: dict[str, Any]) -> dict[str, Any]:
        if self.explain:
            return dict(self.screener.explain(trade))
        return {"assessment": dict(self.screener.assess(trade))}

    def many(self, trades: list[dict[str, Any]]) -> list[dict[str, Any]]:
        if self.explain:
            return [dict(answer) for answer in self.screener.explain_many(trades)]
        return [{"assessment": assessment} for assessment in self.screener.assess_many(trades)]


def make_assess(args: argparse.Namespace, index: PopulationIndex | None) -> Assess:
    """The engine call for one trade: against the population's index, or estimated."""
    screener = Screener(
        index,
        k_threshold=args.k_threshold,
        l_threshold=args.l_threshold,
        reconstruction_threshold=args.reconstruction_threshold,
        require_fields=args.require_fields,
    )
    return EngineCalls(screener, bool(args.explain))


def _failure(exc: BaseException) -> str:
    return f"assessment failed: {type(exc).__name__}: {exc}"


def _finish(
    out: dict[str, Any], answer: dict[str, Any], fields: FieldCheck, args: argparse.Namespace
) -> dict[str, Any]:
    """Completes a trade's result line from the engine's answer; its assessment, to count."""
    assessment: dict[str, Any] = answer.pop("assessment")
    problems = apply_input_problems(
        assessment, answer, fields, strict=args.strict, require_fields=args.require_fields
    )
    out["assessment"] = assessment
    if answer:
        out["explanation"] = answer
    if problems is not None:
        out["input_problems"] = problems
    return assessment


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
        answer = assess(trade)
    except ENDS_THE_RUN:
        raise
    except BaseException as exc:
        # An engine fault (PanicException), a MemoryError or any other failure on
        # this trade: the trade is blocked like an unreadable record and the run goes on.
        out["error"] = _failure(exc)
        summary.count_error()
        return out
    summary.count_assessment(_finish(out, answer, fields, args), fields)
    return out


def _answers(assess: Assess, trades: list[dict[str, Any]]) -> list[dict[str, Any] | str]:
    """The engine's answer for each trade, or the reason it has none: one call for all of
    them where it succeeds, else one call per trade, so a failure stays its trade's own."""
    many = getattr(assess, "many", None)
    if many is not None and trades:
        try:
            answers: list[dict[str, Any] | str] = many(trades)
        except ENDS_THE_RUN:
            raise
        except BaseException:
            pass
        else:
            if len(answers) == len(trades):
                return answers
    out: list[dict[str, Any] | str] = []
    for trade in trades:
        try:
            out.append(assess(trade))
        except ENDS_THE_RUN:
            raise
        except BaseException as exc:
            out.append(_failure(exc))
    return out


def _block_results(
    block: RecordBlock, assess: Assess, args: argparse.Namespace, summary: Summary
) -> list[dict[str, Any]]:
    """The result lines of a block of records, as ``_result`` gives each, counted in order."""
    key = block.key
    id_field = args.id_field
    outs: list[dict[str, Any]] = [{key: position} for position in block.positions]
    given: list[dict[str, Any]] = []
    given_places: list[int] = []
    for i, trade in enumerate(block.values):
        if trade is None:
            outs[i]["error"] = block.errors[i]
            continue
        if id_field in trade:
            outs[i]["id"] = trade[id_field]
        given.append(trade)
        given_places.append(i)
    checks: list[FieldCheck | None] = [None] * len(outs)
    trades: list[dict[str, Any]] = []
    places: list[int] = []
    for i, trade, check in zip(given_places, given, check_many(given), strict=True):
        if isinstance(check, FieldCheck):
            checks[i] = check
            trades.append(trade)
            places.append(i)
        else:
            outs[i]["error"] = _failure(check)
    answers: list[dict[str, Any] | str | None] = [None] * len(outs)
    for i, found in zip(places, _answers(assess, trades), strict=True):
        answers[i] = found
    counted: list[tuple[dict[str, Any], FieldCheck] | None] = []
    strict = args.strict or bool(args.require_fields)
    for out, answer, fields in zip(outs, answers, checks, strict=True):
        if isinstance(answer, dict) and fields is not None:
            if strict:
                counted.append((_finish(out, answer, fields, args), fields))
                continue
            # _finish without --strict, written out: it is the cost of every trade.
            assessment = out["assessment"] = answer.pop("assessment")
            if answer:
                out["explanation"] = answer
            counted.append((assessment, fields))
        else:
            if isinstance(answer, str):
                out["error"] = answer
            counted.append(None)
    summary.count_many(counted)
    return outs


# Results are computed a block of records at a time; False works one record at a time
# (the differential tests compare the two).
SCREEN_IN_BLOCKS = True

# What workers screen JSON Lines with, and the memory the blocks and their result lines pass
# through: set before they are forked, so they share them.
_work: tuple[Assess, argparse.Namespace, SharedSlots] | None = None
# A block's room in that memory: its text (about BLOCK_BYTES, up to its last whole line) and
# its result lines (longer than the text); a longer one goes through the pipe instead.
SLOT_TEXT_BYTES = 1 << 19
SLOT_LINES_BYTES = 1 << 21

# A block passed to a worker: the number of its first line, its slot, the length of its
# text and the text itself, or None where the text is in the slot.
Block = tuple[int, int, int, bytes | None]
# What a worker returns: the length of the result lines and the lines, or None where they
# are in the block's slot; the block's counts; its error records (line, reason).
Screened = tuple[int, bytes | None, Summary, list[tuple[int, str]]]


def _screen_text(
    assess: Assess, args: argparse.Namespace, first: int, text: bytes
) -> tuple[bytes, Summary, list[tuple[int, str]]]:
    """The result lines of a text of JSON Lines, its counts and its error records."""
    screened = _engine_lines(assess, args, first, text)
    if screened is not None:
        return screened
    summary = Summary()
    outs = _block_results(parse_lines(text, first), assess, args, summary)
    lines = json_lines(outs)
    return lines, summary, [(out["line"], out["error"]) for out in outs if "error" in out]


# Texts whose every line the engine writes as this command would are screened by the engine
# alone; False screens every text here (the differential tests compare the two).
ENGINE_LINES = True


# Runs whose result lines the engine writes are computed on threads, not forked processes;
# False forks processes for them too (the tests of worker processes use it).
ENGINE_THREADS = True
# Such a run reads its trades in texts of this many blocks: each text costs the worker that
# takes it some work with the interpreter lock held, beside the engine's, done without it.
ENGINE_TEXT_BLOCKS = 2


def _engine_writes(assess: Assess, args: argparse.Namespace) -> TypeGuard[EngineCalls]:
    """Whether the engine may write the run's result lines (_engine_lines)."""
    return ENGINE_LINES and not args.explain and isinstance(assess, EngineCalls)


def _engine_lines(
    assess: Assess, args: argparse.Namespace, first: int, text: bytes
) -> tuple[bytes, Summary, list[tuple[int, str]]] | None:
    """The text's result lines and counts as the engine writes them, or None where it leaves
    the text to this command: a line that is no plain trade, a field it cannot read, an
    explanation asked for, or (looked at here) a key that is a near miss of a field name."""
    if not _engine_writes(assess, args):
        return None
    try:
        found = assess.screener.assess_json_lines(
            text,
            first,
            id_field=args.id_field,
            input_problems=bool(args.strict or args.require_fields),
        )
    except ENDS_THE_RUN:
        raise
    except BaseException:
        return None  # computed here instead, each trade's failure its own
    if found is None:
        return None
    lines, trades, sendable, levels, reasons, given, keys = found
    if any(near_miss(key) is not None for key in keys):
        return None
    summary = Summary()
    summary.count_screened(trades, sendable, levels, reasons, given)
    return lines, summary, []


def _screen_on_threads(
    texts: Iterable[tuple[int, bytes]],
    writer: ResultWriter,
    assess: Assess,
    args: argparse.Namespace,
    messages: Messages,
    summary: Summary,
    workers: int,
    name: str,
) -> None:
    def screen(block: tuple[int, bytes]) -> tuple[bytes, Summary, list[tuple[int, str]]]:
        return _screen_text(assess, args, *block)

    with OrderedWork(screen, workers, threads=True) as work:
        for lines, counts, errors in work.map(texts):
            summary.add(counts)
            for line, error in errors:
                messages.record(name, location(name, "line", line), error)
            writer.write_lines(lines)


def _screen_block(block: Block) -> Screened:
    assert _work is not None
    assess, args, slots = _work
    first, slot, length, text = block
    if text is None:
        text = slots.input(slot, length)
    lines, summary, errors = _screen_text(assess, args, first, text)
    if slots.put_output(slot, lines):
        return len(lines), None, summary, errors
    return len(lines), lines, summary, errors


def _screen_in_workers(
    source: RecordSource,
    writer: ResultWriter,
    assess: Assess,
    args: argparse.Namespace,
    messages: Messages,
    summary: Summary,
) -> bool:
    """Screens a large JSON Lines file on workers into JSON Lines output; False when the run
    is not one for them. Where the engine writes the result lines, it does so without the
    interpreter lock, and the workers are threads; other runs fork worker processes."""
    threads = ENGINE_THREADS and _engine_writes(assess, args)
    texts = source.numbered_texts(ENGINE_TEXT_BLOCKS if threads else 1)
    workers = worker_count(args.jobs, source.size, threads=threads)
    if texts is None or workers == 0 or writer.format != "jsonl":
        return False
    if threads:
        _screen_on_threads(texts, writer, assess, args, messages, summary, workers, source.name)
        return True
    global _work
    slots = SharedSlots(in_flight(workers), SLOT_TEXT_BYTES, SLOT_LINES_BYTES)
    with contextlib.closing(slots):

        def blocks() -> Iterator[Block]:
            for number, (first, text) in enumerate(texts):
                slot = number % slots.count
                yield first, slot, len(text), None if slots.put_input(slot, text) else text

        _work = (assess, args, slots)
        try:
            with OrderedWork(_screen_block, workers) as work:
                for number, (length, lines, counts, errors) in enumerate(work.map(blocks())):
                    summary.add(counts)
                    for line, error in errors:
                        messages.record(source.name, location(source.name, "line", line), error)
                    if lines is None:
                        slots.write_output(number % slots.count, length, writer.write_lines)
                    else:
                        writer.write_lines(lines)
        finally:
            _work = None
    return True


def _screen_columnar(
    source: RecordSource,
    writer: ResultWriter,
    assess: Assess,
    args: argparse.Namespace,
    summary: Summary,
) -> bool:
    """Screens Parquet into Parquet column by column; False when the run is not one for it
    (another format, --explain, a column of a type the columnar reader reads differently)."""
    screener = getattr(assess, "screener", None)
    assess_arrow = getattr(screener, "assess_arrow", None)
    schema = source.arrow_schema
    if (
        assess_arrow is None
        or schema is None
        or writer.format != "parquet"
        or args.explain
        or not columnar.columnar_types(schema)
    ):
        return False

    def one_row_at_a_time(batch: Any, first_row: int) -> None:
        values = batch.to_pylist()
        block = RecordBlock("row", list(range(first_row, first_row + len(values))), values, {})
        writer.write_many(_block_results(block, assess, args, summary))

    threads = args.jobs or min(MAX_WORKERS, usable_cores())
    columnar.screen_batches(
        source.name,
        source.arrow_batches(coded=True),
        lambda batch: assess_arrow(batch, threads=threads),
        args,
        summary,
        writer.write_columns,
        one_row_at_a_time,
    )
    return True


def _screen(
    source: RecordSource,
    writer: ResultWriter,
    assess: Assess,
    args: argparse.Namespace,
    messages: Messages,
    summary: Summary,
    report: ReportSummary | None,
) -> None:
    show = not (args.quiet or args.no_progress)
    if SCREEN_IN_BLOCKS and report is None:
        if _screen_columnar(source, writer, assess, args, summary):
            return
        if _screen_in_workers(source, writer, assess, args, messages, summary):
            return
    if not SCREEN_IN_BLOCKS:
        for record in progress(source, "assessing", show=show, source=source):
            out = _result(record, assess, args, summary)
            if "error" in out:
                where = location(source.name, record.key, record.position)
                messages.record(source.name, where, out["error"])
            writer.write(out)
            if report is not None:
                report.add(out, trade=record.value)
        return
    for block in block_progress(source.blocks(), "assessing", show=show, source=source):
        outs = _block_results(block, assess, args, summary)
        for out in outs:
            if "error" in out:
                where = location(source.name, block.key, out[block.key])
                messages.record(source.name, where, out["error"])
        writer.write_many(outs)
        if report is not None:
            for out, trade in zip(outs, block.values, strict=True):
                report.add(out, trade=trade)


def _report_summary(args: argparse.Namespace) -> ReportSummary | None:
    """The report's running count, when one is asked for; its libraries are checked first."""
    if args.report is None:
        return None
    from trade_anonymity.report.summary import ReportSummary

    return ReportSummary()


def _needs(args: argparse.Namespace) -> list[tuple[str, str]]:
    """The extras the run's options and files need, checked before any work is done."""
    needs = [("--report", "report")] if args.report is not None else []
    needs += options.input_needs(args.trades, args.input_format)
    needs += options.input_needs(args.population, args.population_format)
    return needs + options.output_needs(args.output, args.output_format)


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


def _digests(args: argparse.Namespace) -> bool:
    """Whether the inputs are hashed: only the run's record (and the report, which shows it)
    gives their SHA-256, and hashing them costs a pass over every byte."""
    return args.summary_json is not None or args.report is not None


def _population(
    args: argparse.Namespace, messages: Messages, audit: Audit
) -> tuple[PopulationIndex | None, str]:
    if args.index is not None:
        index, audit.index = load_index(args.index)
        note = f"population index: {audit.index['name']}, {len(index):,} entries "
        return index, note + f"in {index.group_count:,} groups"
    if args.population is not None:
        show = not (args.quiet or args.no_progress)
        population = read_population(
            args.population,
            args.population_format,
            messages,
            show_progress=show,
            jobs=args.jobs,
            digest=_digests(args),
        )
        audit.population = population.audit()
        if args.strict:
            population.refuse_unreadable()
        return population.index, population.note()
    return None, "no reference population: k-anonymity and l-diversity are estimated"


def _record_bytes(document: dict[str, Any]) -> bytes:
    return json.dumps(document, indent=2).encode() + b"\n"


def _publish(
    writer: ResultWriter,
    report: ReportSummary | None,
    document: dict[str, Any],
    source_name: str,
    args: argparse.Namespace,
) -> None:
    """The results (prepared), the report and the run's record put in place together, or
    none of them: each is written out in full before any is renamed into place."""
    outputs: list[Output] = [writer]
    try:
        if report is not None:
            from trade_anonymity.report.page import render

            page = render(report, document, source_name, None)
            outputs.append(Staged(args.report, page.encode("utf-8")))
        if args.summary_json is not None:
            outputs.append(Staged(args.summary_json, _record_bytes(document)))
        publish_together(outputs)
    finally:
        for output in outputs[1:]:
            output.abort()  # nothing for one that was published


def run(args: argparse.Namespace) -> int:
    if args.index is not None and args.population is not None:
        raise UnusableInput("--index and --population name two populations: give one")
    if [args.trades, args.population, args.index].count(STDIN) > 1:
        raise UnusableInput("standard input (-) is named twice: only one input can read it")
    messages = Messages(quiet=args.quiet)
    for warning in options.disabled_tests(args):
        messages.warning(warning)
    if args.explain and result_format(args.output, args.output_format) != "jsonl":
        raise UnusableInput(
            "--explain writes JSON Lines: an explanation has no CSV or Parquet column"
        )
    options.require_extras(_needs(args))
    if args.strict:
        options.refuse_unnamed(args.trades, args.input_format, "--input-format")
        options.refuse_unnamed(args.population, args.population_format, "--population-format")
    report = _report_summary(args)
    audit = Audit(args)
    summary = Summary()
    exit_status = status.INTERNAL
    recorded = False
    if result_format(args.output, args.output_format) == "parquet" and not args.explain:
        columnar.load_kernels_in_background()
    try:
        index, note = _population(args, messages, audit)
        assess = make_assess(args, index)
        with (
            open_records(args.trades, args.input_format, digest=_digests(args)) as source,
            open_results(args.output, args.output_format) as writer,
        ):
            audit.trades = source
            unnamed = options.unnamed_warning(args.trades, args.input_format, source.format)
            if unnamed is not None:
                messages.warning(unnamed)
            _screen(source, writer, assess, args, messages, summary, report)
            messages.close_records(source.name)
            reach = population_out_of_reach(index, args)
            notes = [*(f"  {n}" for n in note.splitlines()), *(f"  {r}" for r in reach)]
            for line in [*summary.lines(source.name), *notes]:
                messages.info(line)
            exit_status = _verdict(summary, source.name, args, messages)
            writer.prepare()
            document = audit.document(summary, True, exit_status)
            results = display_name(args.output) if args.output else "standard output"
            _publish(writer, report, document, results, args)
            recorded = True
    except UnusableInput:
        exit_status = status.UNUSABLE
        raise
    except STOPPED as exc:
        exit_status, what = stop_status(exc)
        if isinstance(exc, BrokenPipeError):
            silence_stdout()
        unwritten = "; no output file was written" if args.output not in (None, STDIN) else ""
        messages.say(f"{what} after {summary.trades:,} trades{unwritten}")
        for line in summary.lines(display_name(args.trades)):
            messages.info(line)
    finally:
        # A run that did not finish has its record too, and nothing else.
        if args.summary_json is not None and not recorded:
            record = audit.document(summary, False, exit_status)
            write_atomically(args.summary_json, _record_bytes(record))
    return exit_status
