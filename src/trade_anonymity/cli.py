"""The ``trade-anonymity`` command: screen abstracted trades before they leave the firm.

``assess`` runs every trade of a file through the risk engine and writes one
JSON line per trade; its exit status gates a pipeline: 0 when every trade may
be sent to a language model, 1 when any is blocked (a line that cannot be read
as a trade counts as blocked), 2 when the input cannot be used at all.
``enrich`` checks a sector, sub-sector and region combination; ``prompt``
prints the re-identification prompt for one trade.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import sys
from collections import Counter
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from typing import IO, Any

import _core
from tqdm import tqdm

from trade_anonymity.population import PopulationIndex

PROG = "trade-anonymity"

EXIT_SENDABLE = 0
EXIT_BLOCKED = 1
EXIT_UNUSABLE = 2

RISK_LEVELS = ("low", "medium", "high", "critical")
UNREADABLE_REASON = "unreadable trade"
# Inputs at least this long get a progress bar, when standard error is a terminal.
PROGRESS_MIN_TRADES = 500
TOP_REASONS = 5

_JSON_WHITESPACE = re.compile(r"[ \t\n\r]*")
# Blocking reasons carry the trade's own numbers in parentheses; without them,
# reasons of the same kind add up in the summary.
_REASON_NUMBERS = re.compile(r" \([^()]*\)")
_INT32_MIN = -(2**31)
_INT32_MAX = 2**31 - 1


class UnusableInput(Exception):
    """The input as a whole cannot be used; the message is one line for standard error."""


@dataclass(frozen=True, slots=True)
class Record:
    """One trade of an input file: a JSON object, or the reason it could not be read."""

    line: int
    value: dict[str, Any] | None
    error: str | None = None


# Reading input --------------------------------------------------------------------------


def _display_name(path: str) -> str:
    return "<stdin>" if path == "-" else path


def _read_bytes(path: str) -> bytes:
    if path == "-":
        stream = sys.stdin
        if stream is None:
            raise UnusableInput("<stdin>: no standard input")
        buffer = getattr(stream, "buffer", None)
        if buffer is not None:
            return bytes(buffer.read())
        return str(stream.read()).encode("utf-8", "surrogatepass")
    try:
        with open(path, "rb") as handle:
            return handle.read()
    except OSError as exc:
        reason = exc.strerror or str(exc)
        raise UnusableInput(f"{path}: cannot read: {reason}") from None


def _json_kind(value: object) -> str:
    if isinstance(value, list):
        return "an array"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    return "null"


def _as_record(line: int, value: object) -> Record:
    if isinstance(value, dict):
        return Record(line, value)
    return Record(line, None, f"not a JSON object (found {_json_kind(value)})")


def _skip_whitespace(text: str, pos: int) -> int:
    match = _JSON_WHITESPACE.match(text, pos)
    assert match is not None
    return match.end()


def _read_array(text: str, name: str) -> list[Record] | None:
    """The elements of a JSON array document, each with the line it starts on.

    Returns None when the text is not one array followed only by whitespace:
    then it is JSON Lines whose first line happens to hold an array.
    """
    decoder = json.JSONDecoder()
    start = _skip_whitespace(text, 0)
    first_line_end = text.find("\n", start)
    records: list[Record] = []
    pos = _skip_whitespace(text, start + 1)
    try:
        if text.startswith("]", pos):
            pos += 1
        else:
            while True:
                value, end = decoder.raw_decode(text, pos)
                records.append(_as_record(text.count("\n", 0, pos) + 1, value))
                pos = _skip_whitespace(text, end)
                if text.startswith(",", pos):
                    pos = _skip_whitespace(text, pos + 1)
                elif text.startswith("]", pos):
                    pos += 1
                    break
                else:
                    raise json.JSONDecodeError("Expecting ',' delimiter", text, pos)
    except RecursionError:
        raise UnusableInput(f"{name}: JSON array nested too deeply") from None
    except json.JSONDecodeError as exc:
        if first_line_end == -1 or exc.pos <= first_line_end:
            # The first line alone is broken: read the file line by line.
            return None
        # The array runs over several lines, so this is one broken document.
        raise UnusableInput(
            f"{name}:{exc.lineno}: not a valid JSON array: {exc.msg} (column {exc.colno})"
        ) from None
    if _skip_whitespace(text, pos) != len(text):
        return None
    return records


def _read_line(line: int, raw: bytes) -> Record | None:
    if raw.endswith(b"\r"):
        raw = raw[:-1]
    if not raw.strip(b" \t\r\n"):
        return None
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        return Record(line, None, "not valid UTF-8")
    try:
        value = json.loads(text)
    except json.JSONDecodeError as exc:
        return Record(line, None, f"invalid JSON: {exc.msg} (column {exc.colno})")
    except ValueError as exc:
        return Record(line, None, f"invalid JSON: {exc}")
    except RecursionError:
        return Record(line, None, "invalid JSON: nested too deeply")
    return _as_record(line, value)


def parse_records(data: bytes, name: str) -> list[Record]:
    """Trades from JSON Lines (one object per line) or from one JSON array.

    Blank lines are not trades. Every other line, or array element, gives a
    record: the object, or the reason it is not a usable one.
    """
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        text = None
    if text is not None and text[_skip_whitespace(text, 0) :].startswith("["):
        records = _read_array(text, name)
        if records is not None:
            return records
    # Lines end at a line feed only: a JSON string may hold other line breaks
    # (U+2028 and the like) unescaped.
    parsed = (_read_line(number, raw) for number, raw in enumerate(data.split(b"\n"), 1))
    return [record for record in parsed if record is not None]


def read_records(path: str) -> tuple[str, list[Record]]:
    name = _display_name(path)
    return name, parse_records(_read_bytes(path), name)


def _report(name: str, record: Record, what: str = "") -> None:
    tqdm.write(f"{name}:{record.line}: {what}{record.error}", file=sys.stderr)


def load_population(path: str) -> tuple[PopulationIndex, int]:
    """The population file as an index, and how many of its lines were skipped."""
    name, records = read_records(path)
    entries = []
    skipped = 0
    for record in records:
        if record.value is None:
            _report(name, record, "skipped population entry: ")
            skipped += 1
        else:
            entries.append(record.value)
    index = PopulationIndex(entries)
    return index, skipped + index.skipped


# Assessing --------------------------------------------------------------------------------


@dataclass(slots=True)
class Summary:
    trades: int = 0
    sendable: int = 0
    unreadable: int = 0
    levels: Counter[str] = field(default_factory=Counter)
    reasons: Counter[str] = field(default_factory=Counter)

    @property
    def blocked(self) -> int:
        return self.trades - self.sendable


def _assess_all(
    engine: _core.RiskEngineCore,
    records: Sequence[Record],
    population: PopulationIndex | None,
    name: str,
    out: IO[str],
) -> Summary:
    summary = Summary()
    show_progress = len(records) >= PROGRESS_MIN_TRADES and sys.stderr.isatty()
    progress: Iterator[Record] = tqdm(
        records,
        desc="assessing",
        unit=" trades",
        file=sys.stderr,
        disable=not show_progress,
        leave=False,
    )
    for record in progress:
        summary.trades += 1
        out_record: dict[str, Any] = {"line": record.line}
        trade = record.value
        if trade is not None and "id" in trade:
            out_record["id"] = trade["id"]
        if trade is None:
            _report(name, record)
            out_record["error"] = record.error
        else:
            try:
                if population is None:
                    assessment = engine.assess_risk(trade)
                else:
                    assessment = engine.assess_risk(trade, population.group_for(trade))
            except Exception as exc:
                # Not expected for a JSON object; the trade is blocked like a bad line.
                failed = Record(record.line, None, f"assessment failed: {exc!r}")
                _report(name, failed)
                out_record["error"] = failed.error
            else:
                out_record["assessment"] = assessment
                summary.levels[assessment["overall_risk_level"]] += 1
                if assessment["can_send_to_llm"]:
                    summary.sendable += 1
                for reason in assessment["blocking_reasons"]:
                    summary.reasons[_REASON_NUMBERS.sub("", reason)] += 1
        if "error" in out_record:
            summary.unreadable += 1
            summary.reasons[UNREADABLE_REASON] += 1
        out.write(json.dumps(out_record) + "\n")
    return summary


def _print_summary(summary: Summary, name: str, population_note: str) -> None:
    err = sys.stderr
    print(
        f"{name}: {summary.trades} trades, {summary.sendable} may be sent, "
        f"{summary.blocked} blocked",
        file=err,
    )
    levels = ", ".join(f"{level} {summary.levels[level]}" for level in RISK_LEVELS)
    print(f"  by risk level: {levels}, unreadable {summary.unreadable}", file=err)
    if summary.reasons:
        print("  most frequent blocking reasons:", file=err)
        for reason, count in summary.reasons.most_common(TOP_REASONS):
            print(f"    {count:5d}  {reason}", file=err)
    print(f"  {population_note}", file=err)


def _open_output(path: str | None) -> IO[str]:
    if path is None or path == "-":
        return sys.stdout
    try:
        return open(path, "w", encoding="utf-8")
    except OSError as exc:
        reason = exc.strerror or str(exc)
        raise UnusableInput(f"{path}: cannot write: {reason}") from None


def run_assess(args: argparse.Namespace) -> int:
    name, records = read_records(args.trades)
    population: PopulationIndex | None = None
    if args.population is None:
        population_note = "no reference population: k-anonymity and l-diversity are estimated"
    else:
        population, skipped = load_population(args.population)
        population_note = (
            f"population: {_display_name(args.population)}, {len(population)} entries "
            f"in {population.group_count} groups"
        )
        if skipped:
            population_note += f", {skipped} skipped"
    engine = _core.RiskEngineCore(
        k_threshold=args.k_threshold,
        l_threshold=args.l_threshold,
        reconstruction_threshold=args.reconstruction_threshold,
    )
    out = _open_output(args.output)
    try:
        summary = _assess_all(engine, records, population, name, out)
        out.flush()
    finally:
        if out is not sys.stdout:
            out.close()
    _print_summary(summary, name, population_note)
    return EXIT_SENDABLE if summary.blocked == 0 else EXIT_BLOCKED


# Enrichment and prompt ----------------------------------------------------------------------


def run_enrich(args: argparse.Namespace) -> int:
    engine = _core.RiskEngineCore()
    result = engine.validate_enrichment(args.sector, args.sub_sector, args.region, args.k_minimum)
    print("safe" if result["safe"] else "not safe")
    print(result["recommendation"])
    return EXIT_SENDABLE if result["safe"] else EXIT_BLOCKED


def run_prompt(args: argparse.Namespace) -> int:
    name = _display_name(args.trade_file)
    data = _read_bytes(args.trade_file)
    try:
        trade = json.loads(data.decode("utf-8-sig"))
    except UnicodeDecodeError:
        raise UnusableInput(f"{name}: not valid UTF-8") from None
    except json.JSONDecodeError as exc:
        raise UnusableInput(
            f"{name}:{exc.lineno}: invalid JSON: {exc.msg} (column {exc.colno})"
        ) from None
    except (ValueError, RecursionError) as exc:
        raise UnusableInput(f"{name}: invalid JSON: {exc}") from None
    if not isinstance(trade, dict):
        raise UnusableInput(f"{name}: expected one JSON object, found {_json_kind(trade)}")
    result = _core.RiskEngineCore().run_adversarial_test(trade, {})
    sys.stdout.write(result["adversarial_prompt"] + "\n")
    return EXIT_SENDABLE


# Command line -------------------------------------------------------------------------------


def _int32(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if not _INT32_MIN <= value <= _INT32_MAX:
        raise argparse.ArgumentTypeError(f"outside the 32-bit integer range: {text}")
    return value


def _float(text: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Decide whether abstracted trades are anonymous enough to send to an "
        "external language model.",
    )
    parser.add_argument(
        "--version",
        action="version",
        version=f"%(prog)s {_core.__version__}",
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    assess = commands.add_parser(
        "assess",
        help="assess every trade of a file",
        description="Assess abstracted trades and write one JSON line per trade. Exit status: "
        "0 when every trade may be sent, 1 when any is blocked, 2 when the input cannot be used.",
    )
    assess.add_argument(
        "trades",
        metavar="TRADES",
        help="JSON Lines (one object per line) or a JSON array; - reads standard input",
    )
    assess.add_argument(
        "--population",
        metavar="FILE",
        help="reference population to count k-anonymity and l-diversity in "
        "(same formats); without it both are estimated",
    )
    assess.add_argument("--k-threshold", metavar="N", type=_int32, default=5,
                        help="least k-anonymity that passes (default 5)")
    assess.add_argument("--l-threshold", metavar="X", type=_float, default=3.0,
                        help="least l-diversity that passes (default 3.0)")
    assess.add_argument("--reconstruction-threshold", metavar="X", type=_float, default=0.15,
                        help="greatest reconstruction risk that passes (default 0.15)")
    assess.add_argument("--output", metavar="FILE",
                        help="write the assessments here instead of standard output")
    assess.set_defaults(run=run_assess)

    enrich = commands.add_parser(
        "enrich",
        help="check whether adding a sub-sector keeps a combination k-anonymous",
        description="Exit status 0 when the combination is safe, 1 when it is not.",
    )
    enrich.add_argument("sector", metavar="SECTOR")
    enrich.add_argument("region", metavar="REGION")
    enrich.add_argument("--sub-sector", metavar="S")
    enrich.add_argument("--k-minimum", metavar="N", type=_int32, default=5,
                        help="least number of matching entities (default 5)")
    enrich.set_defaults(run=run_enrich)

    prompt = commands.add_parser(
        "prompt",
        help="print the re-identification prompt for one trade",
    )
    prompt.add_argument("trade_file", metavar="TRADE_FILE",
                        help="a file holding one JSON object; - reads standard input")
    prompt.set_defaults(run=run_prompt)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exc:
        # Usage errors (exit 2) and --help or --version (exit 0).
        return exc.code if isinstance(exc.code, int) else EXIT_UNUSABLE
    try:
        return int(args.run(args))
    except UnusableInput as exc:
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return EXIT_UNUSABLE
    except BrokenPipeError:
        # The reader went away (`| head`): stop quietly, and keep the interpreter
        # from complaining again when it flushes standard output at exit.
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        except (OSError, ValueError):
            pass
        return EXIT_BLOCKED


if __name__ == "__main__":
    sys.exit(main())
