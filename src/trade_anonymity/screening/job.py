"""A screening job: every trade of a file screened, one result each, with the run's summary,
its record and its report.

``run(ScreeningOptions(...))`` reads the population (or loads its index), screens the trades
by the job's ``Strategy``, writes the outputs all together or none of them, and gives the
run's exit status. The command line's ``assess`` only parses its arguments into the options.
"""

from __future__ import annotations

import contextlib
import json
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, TypeGuard

import _core

from trade_anonymity import PopulationIndex, Screener
from trade_anonymity._version import tool_version
from trade_anonymity.inputs import (
    FieldCheck,
    check_fields,
    check_many,
    near_miss,
)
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
from trade_anonymity.screening import columnar, status
from trade_anonymity.screening.atomic import Output, Staged, publish_together, write_atomically
from trade_anonymity.screening.interrupts import ENDS_THE_RUN, STOPPED, silence_stdout, stop_status
from trade_anonymity.screening.messages import PROG, Messages, location
from trade_anonymity.screening.options import ScreeningOptions
from trade_anonymity.screening.population import (
    STDIN,
    block_progress,
    display_name,
    load_index,
    progress,
    read_population,
)
from trade_anonymity.screening.reach import population_out_of_reach
from trade_anonymity.screening.settings import (
    disabled_tests,
    input_needs,
    output_needs,
    refuse_unnamed,
    require_extras,
    unnamed_warning,
)
from trade_anonymity.screening.summary import Summary, now
from trade_anonymity.screening.workers import (
    MAX_WORKERS,
    OrderedWork,
    SharedSlots,
    in_flight,
    usable_cores,
    worker_count,
)

if TYPE_CHECKING:
    # The report's modules load only for a run that writes a report.
    from trade_anonymity.report.summary import ReportSummary

# The engine's answer for one trade: {"assessment": ...}, with the explanation's other
# members beside it when explanations were asked for.
Assess = Callable[[dict[str, Any]], dict[str, Any]]


@dataclass(slots=True)
class Audit:
    """The run's record: what went in, with which settings, and what came out."""

    job: ScreeningOptions
    started_at: str = field(default_factory=now)
    trades: RecordSource | None = None
    population: dict[str, Any] | None = None
    index: dict[str, Any] | None = None

    def document(self, summary: Summary, complete: bool, exit_status: int) -> dict[str, Any]:
        job = self.job
        source = self.trades
        trades = {
            "name": source.name if source else display_name(job.trades),
            "sha256": source.sha256 if source and complete else None,
            "format": source.format if source else job.input_format,
        }
        return {
            "tool": PROG,
            "tool_version": tool_version(),
            "engine_version": _core.__version__,
            "assessment_version": assessment_version(),
            "started_at": self.started_at,
            "finished_at": now(),
            "status": "complete" if complete else "interrupted",
            "exit_status": exit_status,
            "inputs": {"trades": trades, "population": self.population, "index": self.index},
            "thresholds": {
                "k_threshold": job.k_threshold,
                "l_threshold": job.l_threshold,
                "reconstruction_threshold": job.reconstruction_threshold,
            },
            "settings": _settings(job),
            "counts": summary.counts_json(),
            "top_reasons": summary.top_reasons_json(),
            "fields": summary.fields_json(),
        }


def _settings(job: ScreeningOptions) -> dict[str, Any]:
    """The options beside the thresholds that decide verdicts, for the run's record."""
    return {
        "strict": bool(job.strict),
        "id_field": job.id_field,
        "require_fields": list(job.require_fields),
    }


def assessment_version() -> str:
    """The version of the engine's assessments, as each result carries it."""
    return str(_core.RiskEngineCore().assess_risk({})["assessment_version"])


@dataclass(frozen=True, slots=True)
class EngineCalls:
    """The engine call for one trade, and for many at once (``many``): the same answers. With
    ``listed`` (strict or required fields), each answer holds the trade's input problems."""

    screener: Screener
    explain: bool
    listed: bool = False

    def __call__(self, trade: dict[str, Any]) -> dict[str, Any]:
        screener = self.screener
        if not self.listed:
            if self.explain:
                return dict(screener.explain(trade))
            return {"assessment": dict(screener.assess(trade))}
        if self.explain:
            explanation, problems = screener.explain(trade, input_problems=True)
            return {**explanation, "input_problems": problems}
        assessment, problems = screener.assess(trade, input_problems=True)
        return {"assessment": dict(assessment), "input_problems": problems}

    def many(self, trades: list[dict[str, Any]]) -> list[dict[str, Any]]:
        screener = self.screener
        if not self.listed:
            if self.explain:
                return [dict(answer) for answer in screener.explain_many(trades)]
            return [{"assessment": assessment} for assessment in screener.assess_many(trades)]
        if self.explain:
            return [
                {**explanation, "input_problems": problems}
                for explanation, problems in screener.explain_many(trades, input_problems=True)
            ]
        return [
            {"assessment": assessment, "input_problems": problems}
            for assessment, problems in screener.assess_many(trades, input_problems=True)
        ]


def make_assess(job: ScreeningOptions, index: PopulationIndex | None) -> Assess:
    """The engine call for one trade: against the population's index, or estimated."""
    screener = Screener(
        index,
        k_threshold=job.k_threshold,
        l_threshold=job.l_threshold,
        reconstruction_threshold=job.reconstruction_threshold,
        require_fields=job.require_fields,
        strict=job.strict,
    )
    return EngineCalls(screener, bool(job.explain), lists_problems(job))


def lists_problems(job: ScreeningOptions) -> bool:
    """Whether each result carries the trade's input problems."""
    return bool(job.strict or job.require_fields)


def _failure(exc: BaseException) -> str:
    return f"assessment failed: {type(exc).__name__}: {exc}"


def _finish(out: dict[str, Any], answer: dict[str, Any]) -> dict[str, Any]:
    """Completes a trade's result line from the engine's answer; its assessment, to count."""
    assessment: dict[str, Any] = answer.pop("assessment")
    problems = answer.pop("input_problems", None)
    out["assessment"] = assessment
    if answer:
        out["explanation"] = answer
    if problems is not None:
        out["input_problems"] = problems
    return assessment


def _result(
    record: Record, assess: Assess, job: ScreeningOptions, summary: Summary
) -> dict[str, Any]:
    """The result line of one record, counted in ``summary``; never raises for a trade."""
    out: dict[str, Any] = {record.key: record.position}
    trade = record.value
    if trade is None:
        out["error"] = record.error
        summary.count_error()
        return out
    if job.id_field in trade:
        out["id"] = trade[job.id_field]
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
    summary.count_assessment(_finish(out, answer), fields)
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
    block: RecordBlock, assess: Assess, job: ScreeningOptions, summary: Summary
) -> list[dict[str, Any]]:
    """The result lines of a block of records, as ``_result`` gives each, counted in order."""
    key = block.key
    id_field = job.id_field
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
    listed = lists_problems(job)
    for out, answer, fields in zip(outs, answers, checks, strict=True):
        if isinstance(answer, dict) and fields is not None:
            if listed:
                counted.append((_finish(out, answer), fields))
                continue
            # _finish without input problems, written out: it is the cost of every trade.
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


# What workers screen JSON Lines with, and the memory the blocks and their result lines pass
# through: set before they are forked, so they share them.
_work: tuple[Assess, ScreeningOptions, SharedSlots] | None = None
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
    assess: Assess, job: ScreeningOptions, first: int, text: bytes
) -> tuple[bytes, Summary, list[tuple[int, str]]]:
    """The result lines of a text of JSON Lines, its counts and its error records."""
    screened = _engine_lines(assess, job, first, text)
    if screened is not None:
        return screened
    summary = Summary()
    outs = _block_results(parse_lines(text, first), assess, job, summary)
    lines = json_lines(outs)
    return lines, summary, [(out["line"], out["error"]) for out in outs if "error" in out]


# A run whose result lines the engine writes (Strategy.FASTEST) reads its trades in texts of
# this many blocks: each text costs the worker that takes it some work with the interpreter
# lock held, beside the engine's, done without it.
ENGINE_TEXT_BLOCKS = 2


def _engine_writes(assess: Assess, job: ScreeningOptions) -> TypeGuard[EngineCalls]:
    """Whether the engine may write the run's result lines (_engine_lines)."""
    return job.strategy.engine_lines and not job.explain and isinstance(assess, EngineCalls)


def _engine_lines(
    assess: Assess, job: ScreeningOptions, first: int, text: bytes
) -> tuple[bytes, Summary, list[tuple[int, str]]] | None:
    """The text's result lines and counts as the engine writes them, or None where it leaves
    the text to this module: a line that is no plain trade, a field it cannot read, an
    explanation asked for, or (looked at here) a key that is a near miss of a field name,
    whose trades are screened here one by one."""
    if not _engine_writes(assess, job):
        return None
    try:
        found = assess.screener.assess_json_lines(
            text,
            first,
            id_field=job.id_field,
            input_problems=lists_problems(job),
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
    job: ScreeningOptions,
    messages: Messages,
    summary: Summary,
    workers: int,
    name: str,
) -> None:
    def screen(block: tuple[int, bytes]) -> tuple[bytes, Summary, list[tuple[int, str]]]:
        return _screen_text(assess, job, *block)

    with OrderedWork(screen, workers, threads=True) as work:
        for lines, counts, errors in work.map(texts):
            summary.add(counts)
            for line, error in errors:
                messages.record(name, location(name, "line", line), error)
            writer.write_lines(lines)


def _screen_block(block: Block) -> Screened:
    assert _work is not None
    assess, job, slots = _work
    first, slot, length, text = block
    if text is None:
        text = slots.input(slot, length)
    lines, summary, errors = _screen_text(assess, job, first, text)
    if slots.put_output(slot, lines):
        return len(lines), None, summary, errors
    return len(lines), lines, summary, errors


def _screen_in_workers(
    source: RecordSource,
    writer: ResultWriter,
    assess: Assess,
    job: ScreeningOptions,
    messages: Messages,
    summary: Summary,
) -> bool:
    """Screens a large JSON Lines file on workers into JSON Lines output; False when the run
    is not one for them. Where the engine writes the result lines, it does so without the
    interpreter lock, and the workers are threads; other runs fork worker processes."""
    threads = job.strategy.engine_threads and _engine_writes(assess, job)
    texts = source.numbered_texts(ENGINE_TEXT_BLOCKS if threads else 1)
    workers = worker_count(job.jobs, source.size, threads=threads)
    if texts is None or workers == 0 or writer.format != "jsonl":
        return False
    if threads:
        _screen_on_threads(texts, writer, assess, job, messages, summary, workers, source.name)
        return True
    global _work
    slots = SharedSlots(in_flight(workers), SLOT_TEXT_BYTES, SLOT_LINES_BYTES)
    with contextlib.closing(slots):

        def blocks() -> Iterator[Block]:
            for number, (first, text) in enumerate(texts):
                slot = number % slots.count
                yield first, slot, len(text), None if slots.put_input(slot, text) else text

        _work = (assess, job, slots)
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
    job: ScreeningOptions,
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
        or job.explain
        or not columnar.columnar_types(schema)
    ):
        return False

    def one_row_at_a_time(batch: Any, first_row: int) -> None:
        values = batch.to_pylist()
        block = RecordBlock("row", list(range(first_row, first_row + len(values))), values, {})
        writer.write_many(_block_results(block, assess, job, summary))

    threads = job.jobs or min(MAX_WORKERS, usable_cores())
    listed = lists_problems(job)
    columnar.screen_batches(
        source.name,
        source.arrow_batches(coded=True),
        lambda batch: assess_arrow(batch, threads=threads, input_problems=listed),
        job,
        summary,
        writer.write_columns,
        one_row_at_a_time,
    )
    return True


def _screen(
    source: RecordSource,
    writer: ResultWriter,
    assess: Assess,
    job: ScreeningOptions,
    messages: Messages,
    summary: Summary,
    report: ReportSummary | None,
) -> None:
    show = job.show_progress and not job.quiet
    if job.strategy.in_blocks and report is None:
        if _screen_columnar(source, writer, assess, job, summary):
            return
        if _screen_in_workers(source, writer, assess, job, messages, summary):
            return
    if not job.strategy.in_blocks:
        for record in progress(source, "assessing", show=show, source=source):
            out = _result(record, assess, job, summary)
            if "error" in out:
                where = location(source.name, record.key, record.position)
                messages.record(source.name, where, out["error"])
            writer.write(out)
            if report is not None:
                report.add(out, trade=record.value)
        return
    for block in block_progress(source.blocks(), "assessing", show=show, source=source):
        outs = _block_results(block, assess, job, summary)
        for out in outs:
            if "error" in out:
                where = location(source.name, block.key, out[block.key])
                messages.record(source.name, where, out["error"])
        writer.write_many(outs)
        if report is not None:
            for out, trade in zip(outs, block.values, strict=True):
                report.add(out, trade=trade)


def _report_summary(job: ScreeningOptions) -> ReportSummary | None:
    """The report's running count, when one is asked for; its libraries are checked first."""
    if job.report is None:
        return None
    from trade_anonymity.report.summary import ReportSummary

    return ReportSummary()


def _needs(job: ScreeningOptions) -> list[tuple[str, str]]:
    """The extras the run's options and files need, checked before any work is done."""
    needs = [("--report", "report")] if job.report is not None else []
    needs += input_needs(job.trades, job.input_format)
    needs += input_needs(job.population, job.population_format)
    return needs + output_needs(job.output, job.output_format)


def _verdict(summary: Summary, name: str, job: ScreeningOptions, messages: Messages) -> int:
    if summary.trades == 0:
        if job.allow_empty:
            return status.SENDABLE
        messages.error(f"{name}: no trades in the input (--allow-empty accepts that)")
        return status.UNUSABLE
    if summary.unreadable == summary.trades:
        messages.error(f"{name}: no usable record: all {summary.trades:,} are unreadable")
        return status.UNUSABLE
    return status.SENDABLE if summary.blocked == 0 else status.BLOCKED


def _digests(job: ScreeningOptions) -> bool:
    """Whether the inputs are hashed: only the run's record (and the report, which shows it)
    gives their SHA-256, and hashing them costs a pass over every byte."""
    return job.summary_json is not None or job.report is not None


def _population(
    job: ScreeningOptions, messages: Messages, audit: Audit
) -> tuple[PopulationIndex | None, str]:
    if job.index is not None:
        index, audit.index = load_index(job.index)
        note = f"population index: {audit.index['name']}, {len(index):,} entries "
        return index, note + f"in {index.group_count:,} groups"
    if job.population is not None:
        show = job.show_progress and not job.quiet
        population = read_population(
            job.population,
            job.population_format,
            messages,
            show_progress=show,
            jobs=job.jobs,
            digest=_digests(job),
        )
        audit.population = population.audit()
        if job.strict:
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
    job: ScreeningOptions,
) -> None:
    """The results (prepared), the report and the run's record put in place together, or
    none of them: each is written out in full before any is renamed into place."""
    outputs: list[Output] = [writer]
    try:
        if report is not None and job.report is not None:
            from trade_anonymity.report.page import render

            page = render(report, document, source_name, None)
            outputs.append(Staged(job.report, page.encode("utf-8")))
        if job.summary_json is not None:
            outputs.append(Staged(job.summary_json, _record_bytes(document)))
        publish_together(outputs)
    finally:
        for output in outputs[1:]:
            output.abort()  # nothing for one that was published


def run(job: ScreeningOptions) -> int:
    """Screens every trade of the job and writes its outputs; the exit status of the run
    (``status``). Raises UnusableInput, after writing the run's record where one is asked
    for, when an input cannot be used or an output cannot be written; a signal or a closed
    output ends the run with its own status."""
    if job.index is not None and job.population is not None:
        raise UnusableInput("--index and --population name two populations: give one")
    if [job.trades, job.population, job.index].count(STDIN) > 1:
        raise UnusableInput("standard input (-) is named twice: only one input can read it")
    messages = Messages(quiet=job.quiet)
    for warning in disabled_tests(job.k_threshold, job.l_threshold, job.reconstruction_threshold):
        messages.warning(warning)
    if job.explain and result_format(job.output, job.output_format) != "jsonl":
        raise UnusableInput(
            "--explain writes JSON Lines: an explanation has no CSV or Parquet column"
        )
    require_extras(_needs(job))
    if job.strict:
        refuse_unnamed(job.trades, job.input_format, "--input-format")
        refuse_unnamed(job.population, job.population_format, "--population-format")
    report = _report_summary(job)
    audit = Audit(job)
    summary = Summary()
    exit_status = status.INTERNAL
    recorded = False
    if result_format(job.output, job.output_format) == "parquet" and not job.explain:
        columnar.load_kernels_in_background()
    try:
        index, note = _population(job, messages, audit)
        assess = make_assess(job, index)
        with (
            open_records(job.trades, job.input_format, digest=_digests(job)) as source,
            open_results(job.output, job.output_format) as writer,
        ):
            audit.trades = source
            unnamed = unnamed_warning(job.trades, job.input_format, source.format)
            if unnamed is not None:
                messages.warning(unnamed)
            _screen(source, writer, assess, job, messages, summary, report)
            messages.close_records(source.name)
            reach = population_out_of_reach(
                index, job.k_threshold, job.l_threshold, job.reconstruction_threshold
            )
            notes = [*(f"  {n}" for n in note.splitlines()), *(f"  {r}" for r in reach)]
            for line in [*summary.lines(source.name), *notes]:
                messages.info(line)
            exit_status = _verdict(summary, source.name, job, messages)
            writer.prepare()
            document = audit.document(summary, True, exit_status)
            results = display_name(job.output) if job.output else "standard output"
            _publish(writer, report, document, results, job)
            recorded = True
    except UnusableInput:
        exit_status = status.UNUSABLE
        raise
    except STOPPED as exc:
        exit_status, what = stop_status(exc)
        if isinstance(exc, BrokenPipeError):
            silence_stdout()
        unwritten = "; no output file was written" if job.output not in (None, STDIN) else ""
        messages.say(f"{what} after {summary.trades:,} trades{unwritten}")
        for line in summary.lines(display_name(job.trades)):
            messages.info(line)
    finally:
        # A run that did not finish has its record too, and nothing else.
        if job.summary_json is not None and not recorded:
            record = audit.document(summary, False, exit_status)
            write_atomically(job.summary_json, _record_bytes(record))
    return exit_status
