"""Population index and screener on the native risk engine"""

from collections.abc import Iterable
from typing import (
    Any,
    Literal,
    Protocol,
    SupportsFloat,
    SupportsIndex,
    TypedDict,
    final,
    overload,
    type_check_only,
)

from _core import AbstractedTrade, RiskAssessment

__all__ = [
    "ASSESSMENT_COLUMNS",
    "RISK_LEVELS",
    "AssessmentTable",
    "PopulationIndex",
    "Screener",
    "enrichment_table",
]

# The engine's assessment columns in order, each as (name, Arrow type as pyarrow names it).
ASSESSMENT_COLUMNS: tuple[tuple[str, str], ...]
# The engine's risk levels, indexed by the number of failed threshold tests.
RISK_LEVELS: tuple[str, ...]
# The nine field names in the engine's order, and those of its integer fields (the tiers).
FIELDS: tuple[str, ...]
INTEGER_FIELDS: tuple[str, ...]
# The least and greatest integer a tier field reads.
TIER_BOUNDS: tuple[int, int]

_Trade = AbstractedTrade | dict[str, Any]

class _ArrowStream(Protocol):
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...

class _ArrowArray(Protocol):
    def __arrow_c_array__(
        self, requested_schema: object | None = None
    ) -> tuple[object, object]: ...

# Arrow data through the PyCapsule interface: a pyarrow Table or RecordBatch, a polars or
# pandas DataFrame, a DuckDB result, ...
_ArrowData = _ArrowStream | _ArrowArray

@final
class AssessmentTable:
    """Assessments of Arrow data, one row per input row in input order, read through the Arrow
    PyCapsule interface (pyarrow.table, polars.DataFrame, ...)."""

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object:
        """The assessments as an Arrow C stream in a PyCapsule."""

    def __arrow_c_schema__(self) -> object:
        """The schema of the assessments in a PyCapsule."""

    def __len__(self) -> int: ...
    @property
    def num_rows(self) -> int:
        """The number of assessments."""

@type_check_only
class KTest(TypedDict):
    value: int
    threshold: int
    fails: bool
    by: int

@type_check_only
class ScoreTest(TypedDict):
    value: float
    threshold: float
    fails: bool
    by: float

@type_check_only
class ThresholdTests(TypedDict):
    k_anonymity: KTest
    l_diversity: ScoreTest
    reconstruction_risk: ScoreTest

@type_check_only
class RiskTerms(TypedDict):
    k: float
    l: float
    rarity: float
    uniqueness: float
    total: float
    dominant: Literal["k", "l", "rarity", "uniqueness"]

@type_check_only
class RarityComponents(TypedDict):
    asset_class: float
    liquidity_tier: float
    trade_size_bucket: float
    sector: float
    region: float

@type_check_only
class UniquenessMarker(TypedDict):
    field: str
    condition: str
    holds: bool

@type_check_only
class IdentifyingSet(TypedDict):
    fields: list[str]
    count: int

@type_check_only
class Remedy(TypedDict):
    withhold: list[str]
    assessment: RiskAssessment

@type_check_only
class Reach(TypedDict):
    highest: float
    threshold: float
    reachable: bool

@type_check_only
class Reachability(TypedDict):
    k_anonymity: Reach
    l_diversity: Reach

@type_check_only
class Explanation(TypedDict):
    assessment: RiskAssessment
    tests: ThresholdTests
    risk_terms: RiskTerms
    rarity_components: RarityComponents
    uniqueness_markers: list[UniquenessMarker]
    identifying_sets: list[IdentifyingSet] | None
    reachability: Reachability | None
    remedies: list[Remedy]

@final
class PopulationIndex:
    """The counts of a reference population of trade dictionaries,
    for screening trades against it"""

    def __new__(cls, entries: Iterable[_Trade] = ()) -> PopulationIndex: ...
    def add(self, entries: Iterable[_Trade]) -> None:
        """Count every trade dictionary of an iterable, consumed once;
        the index is unchanged if the call fails"""

    def add_arrow(self, data: _ArrowData, *, threads: SupportsIndex = 1) -> None:
        """Count every row of Arrow data (a table, record batch or frame with the Arrow
        PyCapsule interface), read as Screener.assess_arrow reads it, on up to `threads`
        threads (the index is the same for any number); the index is unchanged if the call
        fails"""

    @property
    def field_counts(self) -> dict[str, tuple[int, int]]:
        """Per field, (absent, unreadable): the entries read with no value for it, and those
        whose value it cannot take, as added here and merged in (not kept in the byte form)"""

    def add_json_lines(self, data: bytes) -> tuple[int, list[int]]:
        """Count the JSON objects of a bytes text of JSON Lines that a strict JSON reader takes,
        each read as json.loads and add() would read it; gives the text's number of lines and
        the numbers (from 0) of the other lines, in order, for the caller to read; the index
        is unchanged if the call fails"""
    def merge(self, other: PopulationIndex) -> None:
        """Add the counts of another index to this one; OverflowError
        if a total would not fit, and the index is then unchanged"""

    def to_bytes(self) -> bytes:
        """The index's canonical byte form: equal indexes give equal bytes"""

    @classmethod
    def from_bytes(cls, data: bytes | bytearray | memoryview) -> PopulationIndex:
        """An index read back from its byte form; ValueError if the data is not one"""

    def shards(self, count: SupportsIndex) -> list[bytes]:
        """The byte forms of `count` indexes that split this one by the shard of each group's
        grouping key: a trade gets from the part shard_numbers() gives it the same counts as
        from the whole; merged again, the parts are this index"""

    @classmethod
    def shard_numbers(cls, data: _ArrowData, count: SupportsIndex) -> list[int]:
        """For every row of Arrow data, read as Screener.assess_arrow reads it, the number of the
        part of shards(count) that holds its counts"""

    def __reduce__(self) -> tuple[Any, tuple[bytes]]:
        """Pickle support: through the byte form"""

    def __len__(self) -> int: ...
    @property
    def skipped(self) -> int:
        """Entries left out because looking up one of their fields raised"""

    @property
    def group_count(self) -> int:
        """The number of distinct grouping keys"""

    @property
    def explain_counts_bytes(self) -> int:
        """The bytes held by the counts explanations read from this index (0 until the first
        explanation since it last changed)"""

@final
class Screener:
    """Assesses trades against a population index, or in estimate mode without one; a trade
    that leaves one of require_fields (field names) absent is blocked"""

    def __new__(
        cls,
        index: PopulationIndex | None = None,
        *,
        k_threshold: SupportsIndex = 5,
        l_threshold: SupportsFloat | SupportsIndex = 3.0,
        reconstruction_threshold: SupportsFloat | SupportsIndex = 0.15,
        require_fields: Iterable[str] | None = None,
        strict: bool = False,
    ) -> Screener: ...
    @overload
    def assess(self, trade: _Trade, *, input_problems: Literal[False] = False) -> RiskAssessment:
        """Risk assessment of one trade, as RiskEngineCore.assess_risk gives it
        with the indexed population (blocked for its input problems when strict); with
        input_problems, the pair (assessment, the trade's input problems or None)"""

    @overload
    def assess(
        self, trade: _Trade, *, input_problems: Literal[True]
    ) -> tuple[RiskAssessment, list[str] | None]: ...
    @overload
    def assess_many(
        self, trades: Iterable[_Trade], *, input_problems: Literal[False] = False
    ) -> list[RiskAssessment]:
        """The assessments of every trade of an iterable, in order; with input_problems,
        pairs as assess gives them"""

    @overload
    def assess_many(
        self, trades: Iterable[_Trade], *, input_problems: Literal[True]
    ) -> list[tuple[RiskAssessment, list[str] | None]]: ...
    def assess_arrow(
        self, data: _ArrowData, *, threads: SupportsIndex = 1, input_problems: bool = False
    ) -> AssessmentTable:
        """The assessments of every row of Arrow data (a table, record batch or frame with the
        Arrow PyCapsule interface), in row order, as an Arrow table (blocked for their input
        problems when strict); with input_problems, its last column "input_problems" holds
        each row's, or null"""

    def assess_json_lines(
        self,
        data: bytes,
        first_line: SupportsIndex,
        *,
        id_field: str = "id",
        input_problems: bool = False,
    ) -> (
        tuple[bytes, int, int, dict[str, int], dict[str, int], dict[int, int], tuple[str, ...]]
        | None
    ):
        """The result lines of a text of JSON Lines (its lines numbered from first_line) with
        their counts, as the command's writer writes them; None where the text holds a line it
        writes another way"""

    @overload
    def explain(self, trade: _Trade, *, input_problems: Literal[False] = False) -> Explanation:
        """Why a trade is blocked or may be sent: its tests, risk terms, the fields that
        single it out and the smallest sets of fields whose withholding lets it be sent; with
        input_problems, the pair (explanation, the trade's input problems or None)"""

    @overload
    def explain(
        self, trade: _Trade, *, input_problems: Literal[True]
    ) -> tuple[Explanation, list[str] | None]: ...
    @overload
    def explain_many(
        self, trades: Iterable[_Trade], *, input_problems: Literal[False] = False
    ) -> list[Explanation]:
        """The explanations of every trade of an iterable, in order; with input_problems,
        pairs as explain gives them"""

    @overload
    def explain_many(
        self, trades: Iterable[_Trade], *, input_problems: Literal[True]
    ) -> list[tuple[Explanation, list[str] | None]]: ...
    @property
    def index(self) -> PopulationIndex | None:
        """The population index the trades are counted in, or None to estimate"""

    @property
    def k_threshold(self) -> int:
        """k-anonymity threshold"""

    @property
    def l_threshold(self) -> float:
        """l-diversity threshold"""

    @property
    def reconstruction_threshold(self) -> float:
        """Reconstruction risk threshold"""

    @property
    def reachability(self) -> Reachability | None:
        """Whether any trade screened against the index can meet the k and l thresholds: for
        each, the highest score the population allows, the threshold and whether it is
        reachable; None without an index"""

    @property
    def require_fields(self) -> tuple[str, ...]:
        """The fields a trade must give, in field order: one left absent blocks the trade"""

    @property
    def strict(self) -> bool:
        """Whether a trade with an input problem (a field given a value it cannot take, a key
        that nearly spells a field name) is blocked"""

def enrichment_table() -> tuple[tuple[str, str | None, str, int], ...]:
    """Every entry of the enrichment table as (sector, sub_sector, region, k), sub_sector None
    for a combination without one, in key order"""

def field_readings(trades: list[Any]) -> list[int]:
    """For each trade dictionary of a list, an int: bit f set when the engine reads field f
    (in the engine's order), bit 9 + f when a value other than None is given under its name"""

def near_miss(key: str) -> str | None:
    """The field name a str key nearly spells (the same but for case and "-" for "_", then for
    one character added, dropped or changed, or two neighbours swapped, or the name cut short
    to no fewer than six characters), or None, also for a field name itself"""

def read_tier(value: object) -> int | None:
    """The integer a tier field reads from value on every screening path, or None: an int, or
    a float that is a whole number, within 32 bits; a str by the number it writes ("5", "5.0")"""
