"""Benchmark: the Spark path in local mode with 1, 2, 4 and 8 cores, beside one process.

    python bench/spark.py [--rows N] [--cores 1,2,4,8] [--json FILE]

Generates (once, kept in build/bench-spark/) a population and a trades table of N rows each
(default 10,000,000, or $BENCH_SPARK_ROWS) as Parquet files, with a Zipf skew over 20,000
profiles. Then, in this one run:

* one process: ``PopulationIndex`` over the population's Parquet batches, and the trades'
  batches scored and written back as Parquet (reading, scoring and writing timed apart);
* Spark with ``local[c]`` for each core count c: the JVM's scan alone (a no-op sink), the
  scan with the batches handed to Python and counted there (the JVM to Arrow transfer),
  ``build_index``, ``screen`` into a no-op sink (scoring and the way back into the JVM) and
  ``screen`` written as Parquet.

The differences between the Spark rows say where the cost goes. Each figure is one run of a
job on a shared machine: compare figures of the same run, and note the cores it had.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import sys
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

import spark_data  # noqa: E402
from trade_anonymity import PopulationIndex, Screener  # noqa: E402
from trade_anonymity import spark as tspark  # noqa: E402

FOLDER = ROOT / "build" / "bench-spark"
PROFILES = 20_000
FILES = 16
ROW_GROUP = 250_000
BATCH = 65_536


# Data -----------------------------------------------------------------------------------


def _column(rng: np.random.Generator, values: np.ndarray, nulls: float) -> pa.Array:
    return pa.array(values, mask=rng.random(len(values)) < nulls)


def _chunk(
    rng: np.random.Generator, profiles: dict[str, np.ndarray], rows: int, start: int, novel: float
) -> pa.Table:
    weights = 1.0 / np.arange(1, PROFILES + 1)
    pick = rng.choice(PROFILES, size=rows, p=weights / weights.sum())
    fresh = rng.random(rows) < novel
    others = _profile_columns(rng, rows)
    columns: dict[str, pa.Array] = {"id": pa.array([f"T{n}" for n in range(start, start + rows)])}
    choices = {
        "client_profile_class": spark_data.CLIENTS,
        "jurisdiction_class": spark_data.JURISDICTIONS,
        "settlement_category": spark_data.SETTLEMENTS,
    }
    for name in spark_data.FIELDS:
        if name in profiles:
            values = np.where(fresh, others[name], profiles[name][pick])
        else:
            values = np.asarray(choices[name], dtype=object)[
                rng.integers(0, len(choices[name]), rows)
            ]
        columns[name] = _column(rng, values, 0.01)
    return pa.table(columns).cast(spark_data.SCHEMA)


def _profile_columns(rng: np.random.Generator, count: int) -> dict[str, np.ndarray]:
    texts = {
        "asset_class": spark_data.ASSET_CLASSES,
        "sector": spark_data.SECTORS,
        "region": spark_data.REGIONS,
    }
    columns = {
        name: np.asarray(values, dtype=object)[rng.integers(0, len(values), count)]
        for name, values in texts.items()
    }
    for name in ("liquidity_tier", "volatility_tier", "trade_size_bucket"):
        columns[name] = rng.integers(1, 6, count)
    return columns


def generate(path: Path, rows: int, seed: int, novel: float) -> None:
    """``rows`` rows in FILES Parquet files under ``path``, unless they are there already."""
    stamp = path / "_rows"
    if stamp.exists() and stamp.read_text() == str(rows):
        return
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir(parents=True)
    rng = np.random.default_rng(seed)
    profiles = _profile_columns(np.random.default_rng(PROFILES), PROFILES)
    for offset, mainstream in enumerate(spark_data.MAINSTREAM):
        for name, value in zip(spark_data.FIELDS, mainstream, strict=False):
            profiles[name][offset] = value
    per_file = -(-rows // FILES)
    for number in range(FILES):
        start = number * per_file
        count = max(0, min(per_file, rows - start))
        with pq.ParquetWriter(path / f"part-{number:02d}.parquet", spark_data.SCHEMA) as out:
            for chunk_start in range(start, start + count, ROW_GROUP):
                size = min(ROW_GROUP, start + count - chunk_start)
                out.write_table(_chunk(rng, profiles, size, chunk_start, novel))
    stamp.write_text(str(rows))


def _batches(path: Path, columns: list[str] | None = None) -> Iterator[pa.RecordBatch]:
    for file in sorted(path.glob("*.parquet")):
        yield from pq.ParquetFile(file).iter_batches(batch_size=BATCH, columns=columns)


# One process ----------------------------------------------------------------------------


def single_process(population: Path, trades: Path, out: Path) -> dict[str, float]:
    started = time.perf_counter()
    index = PopulationIndex()
    for batch in _batches(population, list(spark_data.FIELDS)):
        tspark.index_batch(index, batch)
    indexed = time.perf_counter()

    screener = Screener(index)
    reading = scoring = writing = 0.0
    writer = None
    clock = time.perf_counter()
    for batch in _batches(trades):
        now = time.perf_counter()
        reading += now - clock
        scored = tspark.assess_batch(screener, batch)
        clock = time.perf_counter()
        scoring += clock - now
        if writer is None:
            writer = pq.ParquetWriter(out, scored.schema)
        writer.write_batch(scored)
        now, clock = clock, time.perf_counter()
        writing += clock - now
    if writer is not None:
        writer.close()
    return {
        "index_bytes": float(len(index.to_bytes())),
        "groups": float(index.group_count),
        "index": indexed - started,
        "screen": time.perf_counter() - indexed,
        "screen.read": reading,
        "screen.score": scoring,
        "screen.write": writing,
    }


# Spark ----------------------------------------------------------------------------------


def _count(batches: Iterator[pa.RecordBatch]) -> Iterator[pa.RecordBatch]:
    rows = sum(batch.num_rows for batch in batches)
    yield pa.record_batch([pa.array([rows], pa.int64())], names=["rows"])


def _timed(job: Callable[[], Any]) -> float:
    started = time.perf_counter()
    job()
    return time.perf_counter() - started


def spark_run(cores: int, population: Path, trades: Path, out: Path) -> dict[str, float]:
    from pyspark.sql import SparkSession
    from pyspark.sql import functions as F

    os.environ["PYSPARK_PYTHON"] = sys.executable
    session = (
        SparkSession.builder.master(f"local[{cores}]")
        .appName(f"bench-spark local[{cores}]")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.driver.memory", "4g")
        .config("spark.sql.shuffle.partitions", str(cores))
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")
    try:
        pop = session.read.parquet(str(population))
        trd = session.read.parquet(str(trades))
        noop = lambda frame: frame.write.format("noop").mode("overwrite").save()  # noqa: E731
        # A first job warms the JVM and starts one Python worker per core (each imports
        # pyarrow and pandas once, about a second); later jobs reuse them.
        warm = session.range(0, cores * 1000, numPartitions=cores)
        warm.mapInArrow(_count, "rows long").collect()
        figures = {
            "partitions": float(trd.rdd.getNumPartitions()),
            "scan": _timed(lambda: noop(trd)),
            "to_python": _timed(
                lambda: trd.mapInArrow(_count, "rows long").agg(F.sum("rows")).collect()
            ),
        }
        index: list[PopulationIndex] = []
        figures["index"] = _timed(lambda: index.append(tspark.build_index(pop)))
        screened = tspark.screen(trd, index[0])
        figures["screen_noop"] = _timed(lambda: noop(screened))
        figures["screen"] = _timed(lambda: screened.write.mode("overwrite").parquet(str(out)))
        return figures
    finally:
        session.stop()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--rows", type=int, default=int(os.environ.get("BENCH_SPARK_ROWS", 10_000_000))
    )
    parser.add_argument("--cores", default="1,2,4,8")
    parser.add_argument("--json", metavar="FILE")
    args = parser.parse_args()
    cores = [int(c) for c in args.cores.split(",")]
    population, trades = FOLDER / "population", FOLDER / "trades"
    started = time.perf_counter()
    generate(population, args.rows, seed=1, novel=0.0)
    generate(trades, args.rows, seed=2, novel=0.05)
    print(
        f"data: {args.rows:,} rows each, {time.perf_counter() - started:.1f} s to make or find; "
        f"machine: {os.cpu_count()} cores"
    )

    rows = args.rows
    results: dict[str, Any] = {"rows": rows, "machine_cores": os.cpu_count()}
    single = single_process(population, trades, FOLDER / "single-out.parquet")
    results["single"] = single
    print(
        f"\none process: index {rows / single['index']:,.0f} rows/s, "
        f"screen {rows / single['screen']:,.0f} rows/s "
        f"(read {single['screen.read']:.1f} s, score {single['screen.score']:.1f} s, "
        f"write {single['screen.write']:.1f} s); the index: {int(single['groups']):,} groups, "
        f"{single['index_bytes'] / 1e6:.1f} MB"
    )

    print(
        f"\n{'cores':>5} {'parts':>5} {'scan':>11} {'to Python':>11} {'index':>11} "
        f"{'screen noop':>11} {'screen':>11}   (rows/s; screen = written as Parquet)"
    )
    results["spark"] = {}
    for count in cores:
        figures = spark_run(count, population, trades, FOLDER / "spark-out")
        results["spark"][count] = figures
        rates = [
            rows / figures[key] for key in ("scan", "to_python", "index", "screen_noop", "screen")
        ]
        print(
            f"{count:>5} {int(figures['partitions']):>5} "
            + " ".join(f"{rate:>11,.0f}" for rate in rates)
        )
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
