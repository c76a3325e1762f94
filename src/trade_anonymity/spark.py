"""Population indexing and trade screening on Apache Spark.

``build_index`` turns a population DataFrame into one ``PopulationIndex``:
every partition builds a partial index from its Arrow batches and returns
its byte form, and the partials are merged in a tree, a few at a time, so no
machine ever holds more than a handful of them. Counts add under merging, so
the result is exactly the index one process builds from the same rows.

``screen`` scores a trades DataFrame against an index broadcast once to the
executors; each partition is scored from its Arrow batches. The rows keep
their own columns and gain the twelve columns of the assessment.

Columns are matched to trade fields by their exact names, as a dictionary's
keys are: Spark's null is an absent field, an integer column whose value does
not fit in 32 bits is absent, and a floating-point tier reads as the integer it
equals when it is a whole number within 32 bits (else absent), exactly as when a
row is read with ``Row.asDict()`` and screened with ``Screener.assess``.

The command ``trade-anonymity spark-screen`` (``trade_anonymity.cli.spark_submit``, which
``spark-submit`` runs as a script) screens a trades table against a population table with
these and writes the result.
"""

from __future__ import annotations

import json
import math
import os
import sys
import uuid
from collections.abc import Iterable, Iterator, Sequence
from typing import TYPE_CHECKING, Any

import pyarrow as pa  # type: ignore[import-untyped]
from pyspark.sql import DataFrame, SparkSession
from pyspark.sql import functions as F
from pyspark.sql.pandas.types import to_arrow_schema
from pyspark.sql.types import (
    ArrayType,
    BinaryType,
    BooleanType,
    DoubleType,
    IntegerType,
    LongType,
    StringType,
    StructField,
    StructType,
)

from trade_anonymity import PopulationIndex, Screener
from trade_anonymity.columns import ASSESSMENT_COLUMNS
from trade_anonymity.fields import FIELDS
from trade_anonymity.screening.settings import ENGINE_DEFAULTS
from trade_anonymity.screening.summary import Summary

if TYPE_CHECKING:
    from pyspark.core.broadcast import Broadcast

__all__ = [
    "ASSESSMENT_SCHEMA",
    "build_index",
    "read_table",
    "screen",
    "screened_summary",
    "write_table",
]

# Spark's type for each Arrow type of the engine's assessment columns. The one integer column,
# k, is a 32-bit count in the engine: Spark's int holds it.
_SPARK_TYPES = {
    "string": StringType(),
    "int64": IntegerType(),
    "double": DoubleType(),
    "bool": BooleanType(),
    "list<string>": ArrayType(StringType()),
}

# The assessment's columns, in the order of the result's keys.
ASSESSMENT_SCHEMA = StructType(
    [StructField(column.name, _SPARK_TYPES[column.arrow_type]) for column in ASSESSMENT_COLUMNS]
)

EXPLANATION_COLUMN = "explanation"


def _result_schema(explain: bool) -> StructType:
    """The columns a screening adds to the trades'."""
    if not explain:
        return ASSESSMENT_SCHEMA
    return StructType([*ASSESSMENT_SCHEMA.fields, StructField(EXPLANATION_COLUMN, StringType())])


def _arrow_schema_of(schema: StructType, session: SparkSession | None = None) -> pa.Schema:
    """The Arrow schema Spark expects back from a Python task for ``schema``."""
    if session is None:
        return to_arrow_schema(schema)
    large = session.conf.get("spark.sql.execution.arrow.useLargeVarTypes", "false") == "true"
    timezone = session.conf.get("spark.sql.session.timeZone")
    return to_arrow_schema(schema, timezone=timezone, prefers_large_types=large)


_PARTIAL_COLUMN = "index"
_PARTIAL_SCHEMA = StructType([StructField(_PARTIAL_COLUMN, BinaryType(), nullable=False)])

# At most this many partial indexes are merged by one task (and by the driver at the end).
MERGE_FAN_IN = 16


def _field_positions(columns: Sequence[str]) -> dict[str, int]:
    """The position of each trade field among the columns, by exact name.

    A field named by two columns is refused: which of them a row's field would
    be read from is a guess, and a wrong guess may hide a rare trade.
    """
    positions: dict[str, int] = {}
    for position, name in enumerate(columns):
        if name in FIELDS:
            if name in positions:
                raise ValueError(f"column {name!r} appears more than once")
            positions[name] = position
    return positions


# One Arrow batch, on an executor or in one process ---------------------------------------


def index_batch(index: PopulationIndex, batch: pa.RecordBatch) -> None:
    """Count every row of ``batch`` into ``index``, read natively from its columns."""
    index.add_arrow(batch)


def assess_batch(
    screener: Screener,
    batch: pa.RecordBatch,
    result_schema: pa.Schema | None = None,
    *,
    explain: bool = False,
    strict: bool = False,
) -> pa.RecordBatch:
    """``batch`` with the twelve columns of each row's assessment appended.

    With ``explain``, also the column "explanation": the rest of the row's
    explanation (everything but the assessment) as JSON text. With ``strict``, the rows
    with input problems are blocked, their reasons added, by a strict screener.
    """
    schema = _arrow_schema_of(_result_schema(explain)) if result_schema is None else result_schema
    if strict and not screener.strict:
        screener = Screener(
            screener.index,
            k_threshold=screener.k_threshold,
            l_threshold=screener.l_threshold,
            reconstruction_threshold=screener.reconstruction_threshold,
            require_fields=screener.require_fields,
            strict=True,
        )
    if explain:
        results = []
        for explanation in screener.explain_many(batch.to_pylist()):
            rest: dict[str, Any] = dict(explanation)
            result: dict[str, Any] = dict(rest.pop("assessment"))
            result[EXPLANATION_COLUMN] = json.dumps(rest, ensure_ascii=False)
            results.append(result)
        columns = pa.RecordBatch.from_pylist(results, schema=schema).columns
    else:
        # Scored natively from the columns, without the interpreter lock; the cast only
        # narrows k to Spark's int (and widens texts where Spark asks for large ones).
        scored = pa.table(screener.assess_arrow(batch)).cast(schema)
        columns = [column.combine_chunks() for column in scored.columns]
    # The trades' own columns go back exactly as they came.
    return pa.RecordBatch.from_arrays(
        [*batch.columns, *columns], schema=pa.schema([*batch.schema, *schema])
    )


# Indexing --------------------------------------------------------------------------------


def _trade_fields_only(population_df: DataFrame) -> DataFrame:
    """The nine trade fields of every row, in reading order; a missing one as a null column.

    Columns are picked by position, so that Spark's case-insensitive name
    resolution cannot read a column "Sector" as the field "sector". A missing
    column and a null one both leave the field absent, so every partial index
    reads the same nine columns and nothing else crosses to Python.
    """
    columns = population_df.columns
    positions = _field_positions(columns)
    renamed = population_df.toDF(*[f"_c{i}" for i in range(len(columns))])
    return renamed.select(
        *[
            F.col(f"_c{positions[name]}").alias(name)
            if name in positions
            else F.lit(None).cast(StringType()).alias(name)
            for name in FIELDS
        ]
    )


def _partial_index(batches: Iterable[pa.RecordBatch]) -> Iterator[pa.RecordBatch]:
    """One partition's index, as a single row holding its byte form (an empty index too)."""
    index = PopulationIndex()
    for batch in batches:
        index_batch(index, batch)
    yield pa.record_batch([pa.array([index.to_bytes()], pa.binary())], names=[_PARTIAL_COLUMN])


def _add_partial(merged: PopulationIndex | None, blob: bytes) -> PopulationIndex:
    index = PopulationIndex.from_bytes(bytes(blob))
    if merged is None:
        return index
    merged.merge(index)
    return merged


def _merge(left: PopulationIndex | None, right: PopulationIndex | None) -> PopulationIndex | None:
    if left is None:
        return right
    if right is not None:
        left.merge(right)
    return left


class WorkersLackPackage(RuntimeError):
    """Spark's Python workers cannot import this package: they run another Python."""


# The SparkContexts whose workers were found to import the package, by their application.
_WORKERS_CHECKED: set[tuple[int, str]] = set()
CLUSTER_RECIPE = "the README's recipe for a cluster (a packed environment on --archives)"


def _probe(_: object) -> str:
    # A worker without the package fails on this import, not on unpickling the task.
    import trade_anonymity

    return str(trade_anonymity.__name__)


_probe.__module__ = "__main__"  # so that it is pickled by value, naming nothing of this package


def check_workers(session: SparkSession) -> None:
    """Once per SparkContext, a task of one element that imports the package on a worker:
    without it, a worker Python that lacks the package (a virtual environment not used by
    the workers) fails every task deep in a Java stack."""
    context = session.sparkContext
    key = (id(context), str(context.applicationId))
    if key in _WORKERS_CHECKED:
        return
    try:
        context.parallelize([0], 1).map(_probe).collect()
    except Exception as exc:
        first = next((line for line in str(exc).splitlines() if "Error" in line), "")
        worker = getattr(context, "pythonExec", None) or os.environ.get("PYSPARK_PYTHON")
        raise WorkersLackPackage(
            f"Spark's Python workers ({worker or 'python3'}) cannot import trade_anonymity"
            f"{': ' + first.strip() if first else ''}. Set PYSPARK_PYTHON to a Python that has "
            f"the package (this one is {sys.executable}) before the SparkSession starts, or on "
            f"a cluster ship an environment that has it: see {CLUSTER_RECIPE}."
        ) from None
    _WORKERS_CHECKED.add(key)


def build_index(population_df: DataFrame) -> PopulationIndex:
    """The index of every row of ``population_df``, built partition by partition.

    Equals, byte for byte, ``PopulationIndex(rows)`` over the same rows in one
    process. An empty DataFrame gives an empty index. Raises WorkersLackPackage, before
    any work, when Spark's workers cannot import this package.
    """
    check_workers(population_df.sparkSession)
    partials = _trade_fields_only(population_df).mapInArrow(_partial_index, _PARTIAL_SCHEMA)
    blobs = partials.rdd.map(lambda row: row[0])
    # The indexes travel between tasks pickled, which is their byte form.
    depth = max(2, math.ceil(math.log(max(blobs.getNumPartitions(), 1), MERGE_FAN_IN)))
    merged = blobs.treeAggregate(None, _add_partial, _merge, depth=depth)
    return merged if merged is not None else PopulationIndex()


# Screening -------------------------------------------------------------------------------

# Screeners built in this worker process, by the token of the job that broadcast their index.
# Python workers are reused between tasks, so each one reads a broadcast index once.
_SCREENERS: dict[str, Screener] = {}
_SCREENERS_KEPT = 4


class _Scorer:
    """Scores one partition's Arrow batches; pickled into every task of a screening job."""

    def __init__(
        self,
        index: Broadcast[bytes] | None,
        thresholds: dict[str, Any],
        result_schema: pa.Schema,
        explain: bool,
        strict: bool = False,
    ) -> None:
        self.token = uuid.uuid4().hex
        self.index = index
        self.thresholds = thresholds
        self.result_schema = result_schema
        self.explain = explain
        self.strict = strict

    def screener(self) -> Screener:
        screener = _SCREENERS.get(self.token)
        if screener is None:
            index = None if self.index is None else PopulationIndex.from_bytes(self.index.value)
            screener = Screener(index, **self.thresholds, strict=self.strict)
            if len(_SCREENERS) >= _SCREENERS_KEPT:
                _SCREENERS.clear()
            _SCREENERS[self.token] = screener
        return screener

    def __call__(self, batches: Iterable[pa.RecordBatch]) -> Iterator[pa.RecordBatch]:
        screener = self.screener()
        for batch in batches:
            yield assess_batch(
                screener, batch, self.result_schema, explain=self.explain, strict=self.strict
            )


# Sharded screening ------------------------------------------------------------------------

# Above this size of its byte form, an index is split into shards rather than broadcast.
BROADCAST_LIMIT_BYTES = 256 * 2**20
# The size of byte form a shard aims at, and the trades one task of the sharded plan scores
# at most against one copy of a shard (a hotter shard is split among several such tasks).
SHARD_TARGET_BYTES = 64 * 2**20
ROWS_PER_CELL = 1_000_000
# The columns the sharded plan adds for its shuffle, and drops again.
_CELL_COLUMN = "__trade_anonymity_cell"
_SHARD_COLUMN = "__trade_anonymity_shard"
_BLOB_COLUMN = "__trade_anonymity_index"


class _ShardTagger:
    """Adds each trade's shard (the engine's, from its grouping key) to its batches."""

    def __init__(self, count: int) -> None:
        self.count = count

    def __call__(self, batches: Iterable[pa.RecordBatch]) -> Iterator[pa.RecordBatch]:
        for batch in batches:
            shards = pa.array(PopulationIndex.shard_numbers(batch, self.count), pa.int32())
            yield pa.record_batch([shards], names=[_SHARD_COLUMN])


class _CellTagger:
    """Adds each trade's cell: its shard's first cell, plus its place in the task's rows
    modulo the shard's number of cells, so a hot shard's trades spread over its cells."""

    def __init__(self, count: int, first_cell: list[int], cells: list[int]) -> None:
        self.count = count
        self.first_cell = first_cell
        self.cells = cells

    def __call__(self, batches: Iterable[pa.RecordBatch]) -> Iterator[pa.RecordBatch]:
        import numpy as np

        first = np.asarray(self.first_cell, dtype=np.int64)
        cells = np.asarray(self.cells, dtype=np.int64)
        seen = 0
        for batch in batches:
            shards = np.asarray(PopulationIndex.shard_numbers(batch, self.count), np.int64)
            place = np.arange(seen, seen + len(shards), dtype=np.int64)
            seen += len(shards)
            cell = first[shards] + place % cells[shards]
            yield pa.RecordBatch.from_arrays(
                [*batch.columns, pa.array(cell, pa.int64())],
                schema=batch.schema.append(pa.field(_CELL_COLUMN, pa.int64())),
            )


class _CellScorer:
    """Scores one cell's trades against the one shard of the index that holds their counts."""

    def __init__(self, thresholds: dict[str, Any], result_schema: pa.Schema, strict: bool) -> None:
        self.thresholds = thresholds
        self.result_schema = result_schema
        self.strict = strict
        self.kept: tuple[int, Screener] | None = None  # the last shard's, for its next cell

    def screener(self, index: pa.Table) -> Screener:
        # Every cell has its shard: one without is a fault of the plan, never a trade to
        # estimate.
        if index.num_rows != 1:
            raise RuntimeError(f"a cell of the sharded screening has {index.num_rows} shards")
        shard = int(index.column(_SHARD_COLUMN)[0].as_py())
        if self.kept is None or self.kept[0] != shard:
            self.kept = None  # the last shard's memory back first
            blob = index.column(_BLOB_COLUMN)[0].as_py()
            shard_index = PopulationIndex.from_bytes(blob)
            self.kept = (shard, Screener(shard_index, **self.thresholds, strict=self.strict))
        return self.kept[1]

    def __call__(self, trades: pa.Table, index: pa.Table) -> pa.Table:
        trades = trades.drop_columns([_CELL_COLUMN])
        schema = pa.schema([*trades.schema, *self.result_schema])
        if trades.num_rows == 0:
            return schema.empty_table()
        screener = self.screener(index)
        batches = [
            assess_batch(screener, batch, self.result_schema, strict=self.strict)
            for batch in trades.to_batches()
        ]
        return pa.Table.from_batches(batches, schema=schema)


def _shard_count(size: int, parallelism: int) -> int:
    """Shards of about SHARD_TARGET_BYTES each, and at least one for each core."""
    return max(2, math.ceil(size / SHARD_TARGET_BYTES), parallelism)


def _screen_sharded(
    trades_df: DataFrame,
    index: PopulationIndex,
    size: int,
    thresholds: dict[str, Any],
    added: StructType,
    strict: bool,
) -> DataFrame:
    """The sharded plan: the index split by the shard of its groups' grouping keys, the
    trades shuffled by the same shard, each cell of trades scored against its shard alone."""
    session = trades_df.sparkSession
    context = session.sparkContext
    count = _shard_count(size, context.defaultParallelism)
    # The trades of each shard, counted, so that a hot shard is split among several cells,
    # each with its own copy of the shard.
    tag = StructType([StructField(_SHARD_COLUMN, IntegerType())])
    per_shard = dict.fromkeys(range(count), 0)
    for shard, trades in (
        _trade_fields_only(trades_df)
        .mapInArrow(_ShardTagger(count), tag)
        .groupBy(_SHARD_COLUMN)
        .count()
        .collect()
    ):
        per_shard[int(shard)] = int(trades)
    cells = [max(1, math.ceil(per_shard[shard] / ROWS_PER_CELL)) for shard in range(count)]
    first_cell = [0] * count
    for shard in range(1, count):
        first_cell[shard] = first_cell[shard - 1] + cells[shard - 1]

    blobs = session.createDataFrame(
        list(enumerate(index.shards(count))),
        StructType(
            [
                StructField(_SHARD_COLUMN, IntegerType(), nullable=False),
                StructField(_BLOB_COLUMN, BinaryType(), nullable=False),
            ]
        ),
    )
    cell_of_shard = session.createDataFrame(
        [
            (first_cell[shard] + salt, shard)
            for shard in range(count)
            for salt in range(cells[shard])
        ],
        StructType(
            [
                StructField(_CELL_COLUMN, LongType(), nullable=False),
                StructField(_SHARD_COLUMN, IntegerType(), nullable=False),
            ]
        ),
    )
    shards_by_cell = cell_of_shard.join(blobs, _SHARD_COLUMN)
    tagged = trades_df.mapInArrow(
        _CellTagger(count, first_cell, cells),
        StructType([*trades_df.schema.fields, StructField(_CELL_COLUMN, LongType())]),
    )
    scorer = _CellScorer(thresholds, _arrow_schema_of(added, session), strict)

    # A plain function of two parameters: Spark counts a method's self among them.
    def score(trades: pa.Table, index: pa.Table) -> pa.Table:
        return scorer(trades, index)

    return (
        tagged.groupBy(_CELL_COLUMN)
        .cogroup(shards_by_cell.groupBy(_CELL_COLUMN))
        .applyInArrow(score, StructType([*trades_df.schema.fields, *added.fields]))
    )


def screen(
    trades_df: DataFrame,
    index: PopulationIndex | None,
    *,
    k_threshold: int = ENGINE_DEFAULTS["k_threshold"],
    l_threshold: float = ENGINE_DEFAULTS["l_threshold"],
    reconstruction_threshold: float = ENGINE_DEFAULTS["reconstruction_threshold"],
    explain: bool = False,
    strict: bool = False,
    require_fields: Iterable[str] | None = None,
    broadcast_limit_bytes: int = BROADCAST_LIMIT_BYTES,
) -> DataFrame:
    """``trades_df`` with the twelve columns of each row's assessment appended.

    A row's assessment is ``Screener(index, ...).assess(row.asDict())``; without
    an index the scores are estimated from the trade alone. With ``explain``, a
    thirteenth column "explanation" holds the rest of ``Screener.explain`` for
    the row (its tests, risk terms, identifying sets and remedies) as JSON text.
    With ``require_fields`` (field names), a row that leaves one of them absent is
    blocked by the engine, the reason naming the fields.
    The index is broadcast once; the scoring runs when the DataFrame is computed.
    With ``strict``, a row with a field that is present but unreadable, or trades whose
    columns include a near miss of a field name, is blocked with the reason added, as
    ``assess --strict`` blocks it. Raises WorkersLackPackage, before any work, when Spark's
    workers cannot import this package.

    An index whose byte form is larger than ``broadcast_limit_bytes`` (0: any index) is not
    broadcast: it is split into shards by the grouping key that decides a trade's group, the
    trades are shuffled by the same key, and each task loads only the shard of its trades (a
    shard with more trades than one task should score goes to several tasks, each with a copy).
    The rows are those of the broadcast plan, in another order. Explanations read every group,
    so ``explain`` always broadcasts.
    """
    thresholds: dict[str, Any] = {
        "k_threshold": k_threshold,
        "l_threshold": l_threshold,
        "reconstruction_threshold": reconstruction_threshold,
        "require_fields": None if require_fields is None else tuple(require_fields),
    }
    # Arguments the engine refuses fail here, on the driver, not in every task.
    Screener(None, **thresholds)
    if index is not None and not isinstance(index, PopulationIndex):
        raise TypeError(f"index must be a PopulationIndex or None, not {type(index).__name__}")
    _field_positions(trades_df.columns)
    added = _result_schema(bool(explain))
    clashes = [name for name in trades_df.columns if name in added.fieldNames()]
    if clashes:
        raise ValueError(f"the trades already have assessment columns: {', '.join(clashes)}")

    if isinstance(broadcast_limit_bytes, bool) or not isinstance(broadcast_limit_bytes, int):
        raise TypeError("broadcast_limit_bytes must be an int")
    if broadcast_limit_bytes < 0:
        raise ValueError("broadcast_limit_bytes must be 0 or more")
    if any(name.startswith("__trade_anonymity_") for name in trades_df.columns):
        raise ValueError("the trades have a column named like the screening's own")

    session = trades_df.sparkSession
    check_workers(session)
    blob = None if index is None else index.to_bytes()
    if index is not None and blob is not None and not explain and len(blob) > broadcast_limit_bytes:
        size = len(blob)
        del blob  # the shards are made from the index, not from these bytes
        return _screen_sharded(trades_df, index, size, thresholds, added, bool(strict))
    broadcast = None if blob is None else session.sparkContext.broadcast(blob)
    scorer = _Scorer(
        broadcast, thresholds, _arrow_schema_of(added, session), bool(explain), bool(strict)
    )
    return trades_df.mapInArrow(scorer, StructType([*trades_df.schema.fields, *added.fields]))


def screened_summary(screened: DataFrame) -> Summary:
    """The counts of a screened table, as ``assess`` counts its trades."""
    summary = Summary()
    groups = screened.groupBy("overall_risk_level", "can_send_to_llm").count().collect()
    # Reasons differ only in their numbers, so there are few distinct ones to add up here.
    reasons = (
        screened.select(F.explode("blocking_reasons").alias("reason")).groupBy("reason").count()
    ).collect()
    summary.count_groups(
        ((level, bool(can_send), count) for level, can_send, count in groups),
        ((reason, count) for reason, count in reasons),
    )
    return summary


# Tables -----------------------------------------------------------------------------------


def is_path(name: str) -> bool:
    """A Parquet path (local, or a URI such as hdfs:// or s3a://) rather than a table name."""
    return "/" in name or name.endswith(".parquet") or os.path.exists(name)


def read_table(session: SparkSession, name: str) -> DataFrame:
    """The Parquet files at ``name``, or the table of that name."""
    return session.read.parquet(name) if is_path(name) else session.table(name)


def write_table(frame: DataFrame, name: str, mode: str) -> None:
    """``frame`` written as Parquet to the path ``name``, or saved as the table of that name."""
    writer = frame.write.mode(mode)
    if is_path(name):
        writer.parquet(name)
    else:
        writer.saveAsTable(name)
