"""What a screening job is asked to do: its files, thresholds and settings, and how it runs."""

from __future__ import annotations

import enum
from dataclasses import dataclass

from trade_anonymity.screening.settings import ENGINE_DEFAULTS


class Strategy(enum.Enum):
    """How a job's trades are screened. Every strategy gives the same outputs, byte for
    byte; those beside FASTEST are there to be compared with it."""

    # Parquet into Parquet column by column; a large JSON Lines file on workers (threads
    # where the engine writes the result lines, forked processes otherwise); anything else,
    # and every run with a report, a block of records at a time.
    FASTEST = "fastest"
    # As FASTEST, but the workers of a large JSON Lines file are always forked processes.
    PROCESSES = "processes"
    # As PROCESSES, with every result line made here: the engine writes none.
    OWN_LINES = "own lines"
    # One record at a time, on this thread.
    RECORDS = "records"

    @property
    def in_blocks(self) -> bool:
        return self is not Strategy.RECORDS

    @property
    def engine_lines(self) -> bool:
        return self is not Strategy.OWN_LINES

    @property
    def engine_threads(self) -> bool:
        return self is Strategy.FASTEST


@dataclass(frozen=True, slots=True)
class ScreeningOptions:
    """A screening job: every trade of ``trades`` screened, one result each.

    File names are paths, "-" standard input (or output); a format of None is told by the
    file's name. ``population`` (records) and ``index`` (a saved index) name the reference
    population, at most one of them; without either, k and l are estimated."""

    trades: str
    input_format: str | None = None
    population: str | None = None
    population_format: str | None = None
    index: str | None = None
    k_threshold: int = ENGINE_DEFAULTS["k_threshold"]
    l_threshold: float = ENGINE_DEFAULTS["l_threshold"]
    reconstruction_threshold: float = ENGINE_DEFAULTS["reconstruction_threshold"]
    # Block every trade with a field present but unreadable, or a key that is a near miss.
    strict: bool = False
    # Fields a trade must give: the engine blocks a trade that leaves one absent.
    require_fields: tuple[str, ...] = ()
    # The input key copied to each result as "id".
    id_field: str = "id"
    # An input without any trade is not an error.
    allow_empty: bool = False
    output: str | None = None  # None: standard output
    output_format: str | None = None
    report: str | None = None  # the reviewer's HTML report of the run
    explain: bool = False
    summary_json: str | None = None  # the run's audit record
    jobs: int | None = None  # None: one worker per usable core, for a large file
    quiet: bool = False
    show_progress: bool = True  # a bar, when standard error is a terminal
    strategy: Strategy = Strategy.FASTEST
