"""The Spark path against the single-process index and screener, in local mode."""

from __future__ import annotations

import json
import os
import re
import shutil
import sys
from collections import Counter
from decimal import Decimal

import pytest

pytestmark = pytest.mark.spark

ENABLE = (
    "the Spark tests need PySpark and a Java runtime (17 or newer): "
    "`make spark-deps` installs PySpark into the venv, "
    "`apt-get install default-jre-headless` a Java runtime"
)
if shutil.which("java") is None and not os.environ.get("JAVA_HOME"):
    pytest.skip(f"no Java runtime found; {ENABLE}", allow_module_level=True)
pa = pytest.importorskip("pyarrow", reason=f"pyarrow is not installed; {ENABLE}")
pq = pytest.importorskip("pyarrow.parquet")
pytest.importorskip("pyspark", reason=f"PySpark is not installed; {ENABLE}")

from pyspark.sql import SparkSession  # noqa: E402
from pyspark.sql import types as T  # noqa: E402

import spark_data  # noqa: E402
from trade_anonymity import PopulationIndex, Screener  # noqa: E402
from trade_anonymity import spark as tspark  # noqa: E402
from trade_anonymity.cli import spark_submit  # noqa: E402
from trade_fields import FIELDS  # noqa: E402

ASSESSMENT = tspark.ASSESSMENT_SCHEMA.fieldNames()
COMPARED = [name for name in ASSESSMENT if name != "assessed_at"]


@pytest.fixture(scope="session")
def spark(tmp_path_factory):
    # The workers run this interpreter, which has the package installed.
    os.environ["PYSPARK_PYTHON"] = sys.executable
    session = (
        SparkSession.builder.master("local[2]")
        .appName("trade-anonymity tests")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.sql.shuffle.partitions", "4")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.sql.warehouse.dir", str(tmp_path_factory.mktemp("warehouse")))
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()


@pytest.fixture(scope="session")
def lake(tmp_path_factory):
    """A 200,000-row population and 50,000 trades, as Parquet files."""
    folder = tmp_path_factory.mktemp("lake")
    tables = {
        "population": spark_data.table(seed=1, count=200_000),
        "trades": spark_data.table(seed=2, count=50_000, novel=0.05),
    }
    for name, table in tables.items():
        pq.write_table(table, folder / f"{name}.parquet", row_group_size=20_000)
    return folder, tables


def assessments(rows):
    by_id = {row["id"]: [row[name] for name in COMPARED] for row in rows}
    assert len(by_id) == len(rows), "a row came back twice"
    return by_id


def expected(screener, trades):
    return {
        trade["id"]: [result[name] for name in COMPARED]
        for trade, result in zip(trades, screener.assess_many(trades), strict=True)
    }


def test_generated_lake_matches_one_process(spark, lake):
    folder, tables = lake
    # Partitioned by asset class: skewed partitions, some of them empty.
    population = spark.read.parquet(str(folder / "population.parquet")).repartition(
        8, "asset_class"
    )
    sizes = population.rdd.glom().map(len).collect()
    assert 0 in sizes and len(set(sizes)) > 2

    index = tspark.build_index(population)
    local = PopulationIndex(tables["population"].to_pylist())
    assert index.to_bytes() == local.to_bytes()
    assert len(index) == 200_000

    # Four regions and null hashed into seven partitions: some are empty.
    trades = spark.read.parquet(str(folder / "trades.parquet")).repartition(7, "region")
    screened = tspark.screen(trades, index, k_threshold=4, l_threshold=2.0)
    assert screened.columns == [*trades.columns, *ASSESSMENT]
    got = assessments(screened.collect())
    want = expected(Screener(local, k_threshold=4, l_threshold=2.0), tables["trades"].to_pylist())
    assert got == want
    levels = {values[COMPARED.index("overall_risk_level")] for values in got.values()}
    assert levels == {"low", "medium", "high", "critical"}


def _typed_frame(spark, field, spark_type, values):
    """Rows of ``values`` in ``field`` (typed ``spark_type``) beside a common profile."""
    schema = T.StructType(
        [
            T.StructField("id", T.StringType()),
            T.StructField("asset_class", T.StringType()),
            T.StructField("region", T.StringType()),
            T.StructField(field, spark_type),
        ]
    )
    data = [(str(n), "equity", "developed_market", value) for n, value in enumerate(values)]
    return spark.createDataFrame(data, schema)


# Each column type with values that the dictionary reading keeps, converts or leaves absent.
TYPED_CASES = [
    ("liquidity_tier", T.LongType(), [1, 2**31 - 1, -(2**31), 2**31, -(2**31) - 1, 2**40, None]),
    ("liquidity_tier", T.IntegerType(), [3, None, -7]),
    ("volatility_tier", T.ShortType(), [2, None]),
    ("volatility_tier", T.ByteType(), [-1, 5]),
    ("trade_size_bucket", T.BooleanType(), [True, False, None]),
    ("trade_size_bucket", T.DoubleType(), [2.0, 2.5, None]),
    ("trade_size_bucket", T.FloatType(), [3.0]),
    ("liquidity_tier", T.DecimalType(10, 0), [Decimal(2)]),
    ("liquidity_tier", T.StringType(), ["2", None]),
    ("sector", T.StringType(), ["", "a|b", "caf\u00e9", None]),
    ("sector", T.LongType(), [5]),
    ("sector", T.BinaryType(), [b"financial"]),
]


@pytest.mark.parametrize(("field", "spark_type", "values"), TYPED_CASES)
def test_column_types_read_as_the_dictionary_reading(spark, field, spark_type, values):
    frame = _typed_frame(spark, field, spark_type, values).repartition(2)
    rows = [row.asDict() for row in frame.collect()]
    index = tspark.build_index(frame)
    assert index.to_bytes() == PopulationIndex(rows).to_bytes()

    got = assessments(tspark.screen(frame, index).collect())
    assert got == expected(Screener(index), rows)


def test_case_and_duplicates_of_field_names(spark):
    # "Sector" is not the field "sector", even where Spark resolves names without case.
    frame = spark.createDataFrame(
        [("1", "equity", "energy")], "id string, asset_class string, Sector string"
    )
    row = frame.first().asDict()
    assert "sector" not in row
    index = tspark.build_index(frame)
    assert index.to_bytes() == PopulationIndex([row]).to_bytes()
    assert assessments(tspark.screen(frame, index).collect()) == expected(Screener(index), [row])

    twice = spark.createDataFrame([("a", "b")], "sector string, x string").toDF("sector", "sector")
    with pytest.raises(ValueError, match="'sector' appears more than once"):
        tspark.build_index(twice)
    with pytest.raises(ValueError, match="'sector' appears more than once"):
        tspark.screen(twice, None)


def test_invalid_utf8_text_is_absent(spark):
    # Spark's rows would show U+FFFD in its place; the columnar reading leaves it absent.
    frame = spark.sql(
        "SELECT '1' AS id, 'equity' AS asset_class, CAST(unhex('63C3') AS STRING) AS sector"
    )
    absent = {"id": "1", "asset_class": "equity"}
    index = tspark.build_index(frame)
    assert index.to_bytes() == PopulationIndex([absent]).to_bytes()
    assert assessments(tspark.screen(frame, index).collect()) == expected(Screener(index), [absent])


def test_empty_population_and_empty_trades(spark, lake):
    _, tables = lake
    nothing = spark.createDataFrame([], spark_data_schema())
    empty = tspark.build_index(nothing)
    assert empty.to_bytes() == PopulationIndex().to_bytes()
    assert len(empty) == 0

    trades = tables["trades"].slice(0, 50).to_pylist()
    frame = spark.createDataFrame(trades, spark_data_schema())
    for index in (empty, None):
        got = assessments(tspark.screen(frame, index).collect())
        assert got == expected(Screener(index), trades)

    no_trades = tspark.screen(frame.limit(0), empty)
    assert no_trades.collect() == []
    assert no_trades.columns == [*frame.columns, *ASSESSMENT]


def without_times(value):
    if isinstance(value, dict):
        return {key: without_times(item) for key, item in value.items() if key != "assessed_at"}
    if isinstance(value, list):
        return [without_times(item) for item in value]
    return value


def test_explanations(spark, lake):
    _, tables = lake
    local = PopulationIndex(tables["population"].to_pylist()[:20_000])
    trades = tables["trades"].slice(0, 2_000).to_pylist()
    frame = spark.createDataFrame(trades, spark_data_schema()).repartition(3)
    rows = tspark.screen(frame, local, explain=True).collect()
    assert rows and set(rows[0].asDict()) == {*frame.columns, *ASSESSMENT, "explanation"}

    screener = Screener(local)
    assert assessments(rows) == expected(screener, trades)
    want = {}
    for trade, explanation in zip(trades, screener.explain_many(trades), strict=True):
        rest = dict(explanation)
        del rest["assessment"]
        want[trade["id"]] = without_times(rest)
    got = {row["id"]: without_times(json.loads(row["explanation"])) for row in rows}
    assert got == want


def spark_data_schema():
    return T.StructType(
        [T.StructField("id", T.StringType())]
        + [
            T.StructField(name, T.StringType() if name in spark_data.TEXT_FIELDS else T.LongType())
            for name in FIELDS
        ]
    )


@pytest.mark.parametrize(
    ("columns", "options", "error", "match"),
    [
        ("id string, uuid string", {}, ValueError, "already have assessment columns: uuid"),
        ("id string", {"k_threshold": "5"}, TypeError, "k_threshold"),
        ("id string, explanation string", {"explain": True}, ValueError, "explanation"),
        ("id string", {"require_fields": ["sector", "secotr"]}, ValueError, "secotr"),
    ],
)
def test_screen_refuses_before_running(spark, columns, options, error, match):
    frame = spark.createDataFrame([], columns)
    with pytest.raises(error, match=match):
        tspark.screen(frame, None, **options)


def test_screens_defaults_are_the_engines():
    import inspect

    from _core import RiskEngineCore

    engine = inspect.signature(RiskEngineCore).parameters
    screen = inspect.signature(tspark.screen).parameters
    for name in ("k_threshold", "l_threshold", "reconstruction_threshold"):
        assert screen[name].default == engine[name].default, name


def test_spark_screen_command(spark, lake, tmp_path, capsys):
    folder, tables = lake
    spark.read.parquet(str(folder / "trades.parquet")).createOrReplaceTempView("trades_today")
    out, record = tmp_path / "screened", tmp_path / "summary.json"
    argv = ["trades_today", str(folder / "population.parquet"), "-o", str(out)]
    assert spark_submit.main([*argv, "--k-threshold", "3", "--summary-json", str(record)]) == 1

    written = pq.read_table(out).to_pylist()
    population = PopulationIndex(tables["population"].to_pylist())
    want = expected(Screener(population, k_threshold=3), tables["trades"].to_pylist())
    assert assessments(written) == want
    captured = capsys.readouterr()
    assert captured.out == ""  # standard output stays clear of the summary
    summary = json.loads(record.read_text())
    sendable = sum(row["can_send_to_llm"] for row in written)
    assert summary["counts"]["trades"] == 50_000 and summary["counts"]["sendable"] == sendable
    assert sum(summary["counts"]["levels"].values()) == 50_000
    assert summary["settings"]["strict"] is False and summary["thresholds"]["k_threshold"] == 3
    # The summary on standard error is assess's: thousands separated, counts aligned.
    assert f"trades_today: 50,000 trades, {sendable:,} may be sent" in captured.err
    counts = [line for line in captured.err.splitlines() if line.startswith("    ")]
    assert counts and len({re.match(r" +[\d,]+  ", line).end() for line in counts}) == 1
    assert (f"  population: {folder / 'population.parquet'}, {len(population):,} entries in "
            f"{population.group_count:,} groups") in captured.err

    # OUT exists now: refused unless asked to replace it; a missing input is unusable.
    assert spark_submit.main(argv) == 2
    assert spark_submit.main([*argv, "--overwrite"]) == 1
    assert spark_submit.main(["no_such_table", *argv[1:], "--overwrite"]) == 2
    assert "no_such_table" in capsys.readouterr().err

    # Required fields: the engine blocks every row that leaves one absent, on the executors.
    required = ["--require-fields", "volatility_tier,settlement_category", "--overwrite"]
    assert spark_submit.main([*argv, *required]) == 1
    want = expected(
        Screener(
            PopulationIndex(tables["population"].to_pylist()),
            require_fields=["volatility_tier", "settlement_category"],
        ),
        tables["trades"].to_pylist(),
    )
    written = pq.read_table(out).to_pylist()
    assert assessments(written) == want
    assert any(r["blocking_reasons"][-1:] == ["Required field absent: volatility_tier"]
               for r in written)

def test_spark_screen_with_an_index_and_strict(spark, lake, tmp_path, capsys):
    """--index reads a saved index; --strict blocks what assess --strict blocks."""
    folder, tables = lake
    population = PopulationIndex(tables["population"].to_pylist())
    index_file = tmp_path / "pop.idx"
    index_file.write_bytes(population.to_bytes())
    trades = [dict(row) for row in tables["trades"].to_pylist()[:200]]
    trades[0]["liquidity_tier"] = 3.5  # present, and unreadable as a tier
    trades_file = tmp_path / "trades.jsonl"
    trades_file.write_text("".join(json.dumps(trade) + "\n" for trade in trades))
    frame = spark.createDataFrame(trades[:1], "id string, asset_class string, liquidity_tier double")
    parquet = tmp_path / "trades.parquet"
    frame.write.parquet(str(parquet))
    out, record = tmp_path / "screened", tmp_path / "summary.json"
    code = spark_submit.main([str(parquet), "--index", str(index_file), "-o", str(out), "--strict",
                        "--summary-json", str(record)])
    assert code == 1
    [row] = pq.read_table(out).to_pylist()
    assert row["can_send_to_llm"] is False
    assert "Unreadable field liquidity_tier (a float that is no 32-bit integer)" in row["blocking_reasons"]
    summary = json.loads(record.read_text())
    assert summary["inputs"]["index"]["entries"] == len(population)
    assert summary["settings"]["strict"] is True
    # The same trade through assess --strict has the same reasons.
    import subprocess

    one = tmp_path / "one.jsonl"
    one.write_text(json.dumps({k: trades[0][k] for k in ("id", "asset_class", "liquidity_tier")}) + "\n")
    done = subprocess.run(
        [sys.executable, "-m", "trade_anonymity", "assess", str(one), "--index", str(index_file),
         "--strict", "-q"], capture_output=True, check=False,
    )
    assert json.loads(done.stdout)["assessment"]["blocking_reasons"] == row["blocking_reasons"]
    assert spark_submit.main([str(parquet), str(folder / "population.parquet"), "--index",
                        str(index_file), "-o", str(out)]) == 2
    assert "two populations" in capsys.readouterr().err


def test_workers_without_the_package_are_named_before_any_work(spark, tmp_path, monkeypatch):
    """Workers whose Python lacks the package fail one probe, with what to do, not a task."""
    shim = tmp_path / "shim"
    (shim / "trade_anonymity").mkdir(parents=True)
    (shim / "trade_anonymity" / "__init__.py").write_text(
        "raise ModuleNotFoundError(\"No module named 'trade_anonymity'\")\n")
    python = tmp_path / "python"
    python.write_text(f'#!/bin/sh\nPYTHONPATH="{shim}:$PYTHONPATH" exec "{sys.executable}" "$@"\n')
    python.chmod(0o755)
    context = spark.sparkContext
    monkeypatch.setattr(context, "pythonExec", str(python))
    monkeypatch.setattr(tspark, "_WORKERS_CHECKED", set())
    frame = spark.createDataFrame([("equity",)], "asset_class string")
    for call in (lambda: tspark.build_index(frame), lambda: tspark.screen(frame, None)):
        with pytest.raises(tspark.WorkersLackPackage, match="PYSPARK_PYTHON") as caught:
            call()
        assert "No module named 'trade_anonymity'" in str(caught.value)
        assert "README" in str(caught.value)
    # With workers that have it, the probe passes once and is remembered for the context.
    monkeypatch.undo()
    monkeypatch.setattr(tspark, "_WORKERS_CHECKED", set())
    assert tspark.build_index(frame).group_count == 1
    assert len(tspark._WORKERS_CHECKED) == 1


def test_float_tiers_read_on_the_executors_as_the_engine_reads_integers(spark):
    """A population and trades whose tier columns are floats with gaps, as pandas holds them,
    screen on Spark exactly as RiskEngineCore screens the integer trades over the population."""
    import random

    from _core import RiskEngineCore
    from test_reading_paths import _frame, _records

    rng = random.Random(2886)
    population = _records(rng, 600)
    trades = _records(rng, 120) + population[:30]
    engine = RiskEngineCore()
    want = {
        position: [engine.assess_risk(trade, population)[name] for name in COMPARED]
        for position, trade in enumerate(trades)
    }
    assert {row[COMPARED.index("can_send_to_llm")] for row in want.values()} == {True, False}
    trade_frame = _frame(trades)
    trade_frame.insert(0, "id", range(len(trades)))
    index = tspark.build_index(spark.createDataFrame(_frame(population)).repartition(3))
    screened = tspark.screen(spark.createDataFrame(trade_frame).repartition(4), index)
    assert assessments([row.asDict() for row in screened.collect()]) == want


def test_sharded_plan_equals_the_broadcast_plan(spark, lake, monkeypatch):
    folder, tables = lake
    local = PopulationIndex(tables["population"].to_pylist())
    trades = spark.read.parquet(str(folder / "trades.parquet")).repartition(5)
    rows = tables["trades"].to_pylist()
    # Shards of a few kB and cells of at most 5,000 trades: the generated flow's hot shards
    # go to several cells, the others to one.
    monkeypatch.setattr(tspark, "SHARD_TARGET_BYTES", len(local.to_bytes()) // 12)
    monkeypatch.setattr(tspark, "ROWS_PER_CELL", 5_000)
    count = tspark._shard_count(len(local.to_bytes()), spark.sparkContext.defaultParallelism)
    per_shard = Counter(PopulationIndex.shard_numbers(tables["trades"], count))
    assert max(per_shard.values()) > 5_000 > min(per_shard.values())

    for options in (
        {},
        {"k_threshold": 4, "l_threshold": 2.0},
        {"strict": True},
        {"require_fields": ["sector", "volatility_tier"]},
    ):
        screener = Screener(local, **{k: v for k, v in options.items() if k != "strict"})
        broadcast = tspark.screen(trades, local, **options)
        sharded = tspark.screen(trades, local, broadcast_limit_bytes=0, **options)
        assert sharded.columns == broadcast.columns == [*trades.columns, *ASSESSMENT]
        got = assessments(sharded.collect())
        assert got == assessments(broadcast.collect())
        if not options.get("strict"):
            assert got == expected(screener, rows)

    # An empty index is sharded too (limit 0); no trades give no rows.
    empty = tspark.screen(trades, PopulationIndex(), broadcast_limit_bytes=0)
    assert assessments(empty.collect()) == expected(Screener(PopulationIndex()), rows)
    assert tspark.screen(trades.limit(0), local, broadcast_limit_bytes=0).collect() == []
    with pytest.raises(ValueError, match="broadcast_limit_bytes"):
        tspark.screen(trades, local, broadcast_limit_bytes=-1)
