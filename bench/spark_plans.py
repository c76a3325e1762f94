"""The broadcast and the sharded screening plan side by side, on a standalone cluster.

Starts a master and --workers workers on this machine (each its own JVM with its own
executor, examples/spark_cluster.py's ``Cluster``), and for each --keys size: generates a
population with about that many distinct quasi-identifier keys over a wide, flat value space
and a trades table of --trades rows drawn from the population's rows (so each trade finds its
key), builds the index with ``build_index``, and screens the trades into a no-op sink with each
plan. Each job is its own application, so that its peaks are its own. For each job: wall time,
the shuffle bytes written and read (Spark's REST API of the stages), the executors' peak JVM
heap and Python workers' resident memory (Spark's executor metrics), and the peak resident
memory of the cluster's and the driver's processes as read from /proc. The figures go to
standard output and, with --json, to a file, rewritten after each job::

    python bench/spark_plans.py [--keys 1000000 10000000] [--trades 2000000] [--json FILE]

A job whose processes together pass --memory-budget (or that leaves the machine less than
--min-available) is cancelled; its figures then say so, with the memory at that point.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import re
import shutil
import signal
import sys
import tempfile
import threading
import time
import urllib.request
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq
from pyspark.sql import SparkSession

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
from spark_cluster import Cluster, free_port  # noqa: E402

# Six quasi-identifier fields over 6 x 200 x 100 x 5 x 5 x 10 = 30 M combinations: 10 M
# distinct keys from 12 M rows, about 8 keys to a grouping key (asset class, sector, region,
# size bucket).
VALUES: dict[str, list[Any]] = {
    "asset_class": [f"asset_{i}" for i in range(6)],
    "sector": [f"sector_{i}" for i in range(200)],
    "region": [f"region_{i}" for i in range(100)],
    "liquidity_tier": list(range(1, 6)),
    "volatility_tier": list(range(1, 6)),
    "trade_size_bucket": list(range(1, 11)),
    "client_profile_class": ["pension_fund", "hedge_fund", "retail", "insurer", "bank"],
    "jurisdiction_class": ["onshore", "offshore", "eu"],
    "settlement_category": ["standard", "delayed"],
}
COMBINATIONS = 6 * 200 * 100 * 5 * 5 * 10
ROW_GROUP = 250_000
GIB = 2**30


def population(rng: np.random.Generator, rows: int) -> pa.Table:
    columns: dict[str, pa.Array] = {"id": pc.binary_join_element_wise("P", pa.array(
        np.arange(rows).astype(str)), "")}  # fmt: skip
    for name, values in VALUES.items():
        columns[name] = pc.take(pa.array(values), pa.array(rng.integers(0, len(values), rows)))
    return pa.table(columns)


def trades_from(rng: np.random.Generator, people: pa.Table, rows: int) -> pa.Table:
    """`rows` trades, each a copy of a random population row under its own id."""
    picked = people.take(pa.array(rng.integers(0, people.num_rows, rows)))
    ids = pc.binary_join_element_wise("T", pa.array(np.arange(rows).astype(str)), "")
    return picked.set_column(0, "id", ids)


def rows_for_keys(keys: int) -> int:
    """Uniform rows that give about `keys` distinct keys: 1 - e^(-rows/C) of C are hit."""
    if keys >= COMBINATIONS:
        raise SystemExit(f"--keys must be below {COMBINATIONS:,}")
    return int(-COMBINATIONS * np.log(1 - keys / COMBINATIONS))


def rest(port: int, app: str, path: str) -> Any:
    url = f"http://127.0.0.1:{port}/api/v1/applications/{app}/{path}"
    with urllib.request.urlopen(url, timeout=30) as answer:
        return json.load(answer)


def spark_figures(port: int, app: str) -> dict[str, Any]:
    stages = rest(port, app, "stages?details=false")
    executors = [e for e in rest(port, app, "executors") if e.get("id") != "driver"]
    peaks = [executor.get("peakMemoryMetrics") or {} for executor in executors]

    def peak(name: str) -> int:
        return max((p.get(name, 0) for p in peaks), default=0)

    return {
        "shuffle_write_bytes": sum(stage.get("shuffleWriteBytes", 0) for stage in stages),
        "shuffle_read_bytes": sum(stage.get("shuffleReadBytes", 0) for stage in stages),
        "failed_tasks": sum(stage.get("numFailedTasks", 0) for stage in stages),
        "executor_jvm_heap_peak_bytes": peak("JVMHeapMemory"),
        "executor_jvm_rss_peak_bytes": peak("ProcessTreeJVMRSSMemory"),
        "executor_python_rss_peak_bytes": peak("ProcessTreePythonRSSMemory"),
    }


# Resident memory from /proc ----------------------------------------------------------------


def _children() -> dict[int, list[int]]:
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            fields = Path(f"/proc/{entry}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    return children


def _tree(roots: list[int], children: dict[int, list[int]]) -> list[int]:
    seen, todo = [], list(roots)
    while todo:
        pid = todo.pop()
        seen.append(pid)
        todo.extend(children.get(pid, []))
    return seen


def _rss(pid: int) -> tuple[str, int]:
    try:
        name = Path(f"/proc/{pid}/comm").read_text().strip()
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return name, int(line.split()[1]) * 1024
    except OSError:
        pass
    return "", 0


def _available() -> int:
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemAvailable:"):
            return int(line.split()[1]) * 1024
    return 0


class MemoryWatch:
    """Samples the resident memory of the cluster's workers (their executors and Python
    workers) and of this driver (its Python and its JVM); calls `stop` once when they pass
    `budget` together or the machine's available memory falls under `floor`."""

    def __init__(
        self, cluster: list[int], workers: list[int], budget: int, floor: int,
        stop: Callable[[], None],
    ):  # fmt: skip
        self.cluster, self.workers = cluster, workers
        self.budget, self.floor, self.on_stop = budget, floor, stop
        self.python_workers: list[int] = []
        self.peaks = {"executors_python": 0, "executors_jvm": 0, "driver": 0, "total": 0}
        self.stopped: dict[str, Any] | None = None
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self) -> MemoryWatch:
        self._thread.start()
        return self

    def __exit__(self, *_: object) -> None:
        self._done.set()
        self._thread.join()

    def sample(self) -> dict[str, int]:
        children = _children()
        figures = {"executors_python": 0, "executors_jvm": 0, "driver": 0}
        # The workers' own JVMs (the daemons) are left out: they do not hold job data.
        for pid in _tree(self.workers, children):
            if pid in self.workers:
                continue
            name, rss = _rss(pid)
            python = name.startswith("python")
            figures["executors_python" if python else "executors_jvm"] += rss
            if python:
                self.python_workers.append(pid)
        # The driver: this process and its JVM, not the cluster it started.
        cluster = set(_tree(self.cluster, children))
        for pid in _tree([os.getpid()], children):
            if pid not in cluster:
                figures["driver"] += _rss(pid)[1]
        figures["total"] = sum(figures.values())
        return figures

    def _run(self) -> None:
        while not self._done.wait(0.2):
            self.python_workers = []
            figures = self.sample()
            for name, value in figures.items():
                self.peaks[name] = max(self.peaks[name], value)
            available = _available()
            if self.stopped is None and (figures["total"] > self.budget or available < self.floor):
                self.stopped = {**figures, "machine_available_bytes": available}
                # The Python workers hold what grows; killed at once, the job's tasks fail and
                # the memory is back before Spark's cancellation reaches them.
                for pid in self.python_workers:
                    with contextlib.suppress(OSError):
                        os.kill(pid, signal.SIGKILL)
                self.on_stop()


# The jobs ----------------------------------------------------------------------------------


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keys", type=int, nargs="+", default=[1_000_000, 10_000_000])
    parser.add_argument("--trades", type=int, default=2_000_000)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--worker-cores", type=int, default=2)
    parser.add_argument("--executor-memory", default="1500m", help="each executor's JVM heap")
    parser.add_argument("--driver-memory", default="3g")
    parser.add_argument(
        "--python-memory", default="4g", help="each Python worker's address space, at most"
    )
    parser.add_argument("--memory-budget", type=float, default=11.0, help="GiB, all processes")
    parser.add_argument("--min-available", type=float, default=3.0, help="GiB left the machine")
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    from trade_anonymity import PopulationIndex
    from trade_anonymity import spark as ta_spark

    folder = Path(tempfile.mkdtemp(prefix="bench-spark-plans-"))
    cores = args.workers * args.worker_cores
    figures: dict[str, Any] = {
        "machine": {"logical_cpus": os.cpu_count(), "memory_bytes": _total_memory()},
        "cluster": {
            "workers": args.workers,
            "cores_per_worker": args.worker_cores,
            "executor_memory": args.executor_memory,
            "driver_memory": args.driver_memory,
            "python_worker_memory": args.python_memory,
            "memory_budget_bytes": int(args.memory_budget * GIB),
        },
        "trades": args.trades,
    }

    def save() -> None:
        if args.json is not None:
            args.json.write_text(json.dumps(figures, indent=2) + "\n")

    # The executors' memory is the workers' to give: a little above the heap, for the JVM's
    # own use beside it.
    worker_memory = f"{_megabytes(args.executor_memory) + 512}m"
    with Cluster(
        folder / "cluster", workers=args.workers, cores=args.worker_cores, memory=worker_memory
    ) as cluster:
        worker_pids = [process.pid for process in cluster.processes[1:]]

        def session_for(job: str, split_bytes: int) -> tuple[SparkSession, int]:
            port = free_port()
            session = (
                SparkSession.builder.master(cluster.url)
                .appName(f"trade-anonymity {job}")
                .config("spark.ui.port", str(port))
                .config("spark.ui.showConsoleProgress", "false")
                .config("spark.driver.host", "127.0.0.1")
                .config("spark.driver.bindAddress", "127.0.0.1")
                .config("spark.driver.memory", args.driver_memory)
                .config("spark.driver.maxResultSize", "2g")
                .config("spark.executor.memory", args.executor_memory)
                .config(
                    "spark.executor.pyspark.memory",
                    f"{_megabytes(args.python_memory) * args.worker_cores}m",
                )
                .config("spark.executor.cores", str(args.worker_cores))
                .config("spark.cores.max", str(cores))
                .config("spark.default.parallelism", str(cores))
                .config("spark.sql.shuffle.partitions", str(cores))
                .config("spark.sql.files.maxPartitionBytes", str(split_bytes))
                .config("spark.task.maxFailures", "1")
                .config("spark.executor.heartbeatInterval", "1s")
                .config("spark.executor.processTreeMetrics.enabled", "true")
                .config("spark.executor.metrics.pollingInterval", "200ms")
                .getOrCreate()
            )
            session.sparkContext.setLogLevel("ERROR")
            return session, port

        def run(
            job: str, work: Callable[[SparkSession], Any], table: Path
        ) -> tuple[dict[str, Any], Any]:
            # Two tasks per core over the table read: a task's partial index stays a small
            # part of the whole.
            session, port = session_for(job, max(2**20, table.stat().st_size // (2 * cores)))
            result: Any = None
            try:
                with MemoryWatch(
                    [process.pid for process in cluster.processes],
                    worker_pids,
                    int(args.memory_budget * GIB),
                    int(args.min_available * GIB),
                    session.sparkContext.cancelAllJobs,
                ) as watch:
                    started = time.perf_counter()
                    try:
                        result = work(session)
                        error = None
                    except Exception as failure:  # a job's failure is one of its figures
                        error = _error_text(failure)
                    seconds = time.perf_counter() - started
                    # The executors' last heartbeats carry their final peaks.
                    time.sleep(2.5)
                job_figures: dict[str, Any] = {"seconds": seconds, "ok": error is None}
                if error is not None:
                    job_figures["error"] = error
                if watch.stopped is not None:
                    job_figures["stopped_over_memory_budget"] = watch.stopped
                job_figures.update(spark_figures(port, session.sparkContext.applicationId))
                job_figures["rss_peak_bytes"] = dict(watch.peaks)
            finally:
                session.stop()
            return job_figures, result

        def one_process_build(table: Path) -> tuple[dict[str, Any], tuple[int, bytes]]:
            with MemoryWatch(
                [process.pid for process in cluster.processes],
                worker_pids,
                2**62,
                0,
                lambda: None,
            ) as watch:
                started = time.perf_counter()
                index = PopulationIndex()
                for batch in pq.ParquetFile(table).iter_batches(batch_size=ROW_GROUP):
                    index.add_arrow(batch)
                built = index.group_count, index.to_bytes()
                del index
                seconds = time.perf_counter() - started
            return {"seconds": seconds, "driver_rss_peak_bytes": watch.peaks["driver"]}, built

        rng = np.random.default_rng(7)
        for keys in args.keys:
            size = figures.setdefault(f"keys_{keys}", {})
            rows = rows_for_keys(keys)
            people = population(rng, rows)
            pq.write_table(people, folder / "population.parquet", row_group_size=ROW_GROUP)
            trades = trades_from(rng, people, args.trades)
            pq.write_table(trades, folder / "trades.parquet", row_group_size=ROW_GROUP)
            del people, trades
            size["population_rows"] = rows

            def build(session: SparkSession) -> tuple[int, bytes]:
                index = ta_spark.build_index(
                    session.read.parquet(str(folder / "population.parquet"))
                )
                return index.group_count, index.to_bytes()

            size["build_index"], built = run("build_index", build, folder / "population.parquet")
            save()
            if built is None:
                # The plans are measured still, from an index built in this one process (the
                # cluster idle meanwhile), so that a build too large for the budget does not
                # hide how the plans fare at this size.
                size["build_index_one_process"], built = one_process_build(
                    folder / "population.parquet"
                )
                save()
            size["groups"], blob = built
            size["byte_form_bytes"] = len(blob)
            save()
            for plan, limit in (("sharded", 0), ("broadcast", 2**62)):

                def screen(session: SparkSession, limit: int = limit, blob: bytes = blob) -> None:
                    trades_df = session.read.parquet(str(folder / "trades.parquet"))
                    index = PopulationIndex.from_bytes(blob)
                    screened = ta_spark.screen(trades_df, index, broadcast_limit_bytes=limit)
                    # The plan holds what it needs of the index (its broadcast or its shards):
                    # the driver lets its resident copy go before the job runs, as a driver
                    # at this size must.
                    del index
                    screened.write.format("noop").mode("overwrite").save()

                size[plan], _ = run(plan, screen, folder / "trades.parquet")
                save()
                print(json.dumps({f"keys_{keys}": {plan: size[plan]}}, indent=2), flush=True)
            del blob, built
    shutil.rmtree(folder, ignore_errors=True)
    print(json.dumps(figures, indent=2))
    save()
    return 0


def _error_text(failure: Exception) -> str:
    """The failure's type and its innermost Python error line, where Spark wraps one."""
    lines = [line.strip() for line in str(failure).splitlines() if line.strip()]
    inner = [line for line in lines if re.match(r"^[\w.]+(Error|Exception)\b", line)]
    return f"{type(failure).__name__}: " + " / ".join([*lines[:1], *inner[-1:]])[:600]


def _megabytes(memory: str) -> int:
    units = {"k": 1 / 1024, "m": 1, "g": 1024, "t": 1024 * 1024}
    return int(float(memory[:-1]) * units[memory[-1].lower()])


def _total_memory() -> int:
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemTotal:"):
            return int(line.split()[1]) * 1024
    return 0


if __name__ == "__main__":
    sys.exit(main())
