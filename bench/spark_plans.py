"""The broadcast and the sharded screening plan side by side, in local mode.

Generates a population with about --keys distinct quasi-identifier keys and a trades table
of --trades rows (uniform over the same values, so most trades find their key), builds the
index with ``build_index``, and screens the trades into a no-op sink with each plan. For each
job: wall time, the shuffle bytes written and read (Spark's REST API of the stages), and the
peak memory of the executor's JVM heap and of its Python workers (the executor's process-tree
metrics). The figures go to standard output and, with --json, to a file::

    python bench/spark_plans.py [--keys 1000000] [--trades 1000000] [--cores 4]
"""

from __future__ import annotations

import argparse
import json
import os
import socket
import sys
import tempfile
import time
import urllib.request
from pathlib import Path
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
from pyspark.sql import SparkSession

# Six quasi-identifier fields over 6 x 50 x 20 x 5 x 5 x 10 = 1.5 M combinations.
VALUES: dict[str, list[Any]] = {
    "asset_class": [f"asset_{i}" for i in range(6)],
    "sector": [f"sector_{i}" for i in range(50)],
    "region": [f"region_{i}" for i in range(20)],
    "liquidity_tier": list(range(1, 6)),
    "volatility_tier": list(range(1, 6)),
    "trade_size_bucket": list(range(1, 11)),
    "client_profile_class": ["pension_fund", "hedge_fund", "retail", "insurer", "bank"],
    "jurisdiction_class": ["onshore", "offshore", "eu"],
    "settlement_category": ["standard", "delayed"],
}
COMBINATIONS = 6 * 50 * 20 * 5 * 5 * 10


def table(rng: np.random.Generator, rows: int, first_id: int) -> pa.Table:
    columns: dict[str, pa.Array] = {
        "id": pa.array([f"T{first_id + i}" for i in range(rows)]),
    }
    for name, values in VALUES.items():
        picks = rng.integers(0, len(values), rows)
        columns[name] = pa.array(np.asarray(values, dtype=object)[picks])
    return pa.table(columns)


def rows_for_keys(keys: int) -> int:
    """Uniform rows that give about `keys` distinct keys: 1 - e^(-rows/C) of C are hit."""
    if keys >= COMBINATIONS:
        raise SystemExit(f"--keys must be below {COMBINATIONS:,}")
    return int(-COMBINATIONS * np.log(1 - keys / COMBINATIONS))


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def rest(port: int, app: str, path: str) -> Any:
    url = f"http://127.0.0.1:{port}/api/v1/applications/{app}/{path}"
    with urllib.request.urlopen(url, timeout=30) as answer:
        return json.load(answer)


def job_figures(port: int, app: str, group: str, seconds: float) -> dict[str, Any]:
    stages = [
        stage
        for stage in rest(port, app, "stages?details=false")
        if group in (stage.get("jobGroup") or "") or group in (stage.get("description") or "")
    ]
    executors = rest(port, app, "executors")
    peaks = [executor.get("peakMemoryMetrics") or {} for executor in executors]
    return {
        "seconds": seconds,
        "shuffle_write_bytes": sum(stage.get("shuffleWriteBytes", 0) for stage in stages),
        "shuffle_read_bytes": sum(stage.get("shuffleReadBytes", 0) for stage in stages),
        "executor_jvm_heap_peak_bytes": max((p.get("JVMHeapMemory", 0) for p in peaks), default=0),
        "python_rss_peak_bytes": max(
            (p.get("ProcessTreePythonRSSMemory", 0) for p in peaks), default=0
        ),
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keys", type=int, default=1_000_000)
    parser.add_argument("--trades", type=int, default=1_000_000)
    parser.add_argument("--cores", type=int, default=4)
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)

    from trade_anonymity import spark as ta_spark

    rng = np.random.default_rng(7)
    folder = Path(tempfile.mkdtemp(prefix="bench-spark-plans-"))
    population_rows = rows_for_keys(args.keys)
    pq.write_table(table(rng, population_rows, 0), folder / "population.parquet")
    pq.write_table(table(rng, args.trades, population_rows), folder / "trades.parquet")

    figures: dict[str, Any] = {"population_rows": population_rows, "trades": args.trades}

    def session_for(job: str) -> tuple[SparkSession, int]:
        # One application per job, so that each job's peaks are its own.
        port = free_port()
        session = (
            SparkSession.builder.master(f"local[{args.cores}]")
            .appName(f"trade-anonymity {job}")
            .config("spark.ui.port", str(port))
            .config("spark.ui.showConsoleProgress", "false")
            .config("spark.driver.host", "127.0.0.1")
            .config("spark.driver.bindAddress", "127.0.0.1")
            .config("spark.driver.memory", "4g")
            .config("spark.executor.processTreeMetrics.enabled", "true")
            .config("spark.executor.metrics.pollingInterval", "200ms")
            .getOrCreate()
        )
        session.sparkContext.setLogLevel("ERROR")
        session.sparkContext.setJobGroup(job, job)
        return session, port

    session, port = session_for("build_index")
    try:
        started = time.perf_counter()
        index = ta_spark.build_index(session.read.parquet(str(folder / "population.parquet")))
        seconds = time.perf_counter() - started
        figures["build_index"] = job_figures(
            port, session.sparkContext.applicationId, "build_index", seconds
        )
    finally:
        session.stop()
    figures["byte_form_bytes"] = len(index.to_bytes())
    figures["groups"] = index.group_count
    for plan, limit in (("broadcast", 2**62), ("sharded", 0)):
        session, port = session_for(plan)
        try:
            trades = session.read.parquet(str(folder / "trades.parquet"))
            started = time.perf_counter()
            screened = ta_spark.screen(trades, index, broadcast_limit_bytes=limit)
            screened.write.format("noop").mode("overwrite").save()
            seconds = time.perf_counter() - started
            figures[plan] = job_figures(port, session.sparkContext.applicationId, plan, seconds)
        finally:
            session.stop()
    print(json.dumps(figures, indent=2))
    if args.json is not None:
        args.json.write_text(json.dumps(figures, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
