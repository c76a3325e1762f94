"""The Spark path on a real standalone cluster: a master and two workers on loopback, each
worker its own JVM with its own executor, the package shipped to them as the README's
cluster section says (the repaired wheel in a packed venv on --archives, no PySpark inside),
the driver spark-submit. The screened rows must equal the one-process screener's."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = [pytest.mark.spark, pytest.mark.slow]

ROOT = Path(__file__).resolve().parent.parent
if shutil.which("java") is None and not os.environ.get("JAVA_HOME"):
    pytest.skip(
        "no Java runtime found (apt-get install default-jre-headless)", allow_module_level=True
    )
pq = pytest.importorskip("pyarrow.parquet")
pytest.importorskip("pyspark", reason="PySpark is not installed (make spark-deps)")

sys.path.insert(0, str(ROOT / "examples"))
import spark_cluster  # noqa: E402

import spark_data  # noqa: E402
from trade_anonymity import PopulationIndex, Screener  # noqa: E402
from trade_anonymity.records import ASSESSMENT_KEYS  # noqa: E402

COMPARED = [name for name in ASSESSMENT_KEYS if name != "assessed_at"]


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    """The packed environment, built from the wheel `make wheel` repairs."""
    subprocess.run(["make", "--no-print-directory", "wheel"], cwd=ROOT, check=True)
    (wheel,) = (ROOT / "build" / "wheelhouse").glob("*.whl")
    return spark_cluster.pack_environment(wheel, tmp_path_factory.mktemp("packed"))


def test_cluster_screening_equals_one_process(archive, tmp_path):
    population = spark_data.table(seed=11, count=40_000)
    trades = spark_data.table(seed=12, count=6_000, novel=0.05)
    # Several files each, so that both executors get tasks of both jobs.
    for name, table in (("population", population), ("trades", trades)):
        (tmp_path / name).mkdir()
        bounds = [part * len(table) // 4 for part in range(5)]
        for part in range(4):
            rows = table.slice(bounds[part], bounds[part + 1] - bounds[part])
            pq.write_table(rows, tmp_path / name / f"part-{part}.parquet")

    out = tmp_path / "screened"
    with spark_cluster.Cluster(tmp_path / "cluster") as cluster:
        run = spark_cluster.submit(
            cluster,
            archive,
            [str(tmp_path / "trades"), str(tmp_path / "population"), "-o", str(out),
             "--k-threshold", "4"],
        )  # fmt: skip
        workers = [cluster.work_dir(worker) for worker in range(cluster.workers)]
    assert run.returncode == 1, run.stderr[-6000:]  # some generated trades are blocked

    # Each worker ran an executor in the unpacked environment, and each executor ran tasks.
    for work in workers:
        (executor,) = work.glob("app-*/*/")
        assert (executor / "env" / "bin" / "python").exists()
        assert not list((executor / "env").glob("lib/python*/site-packages/pyspark"))
        assert "Finished task" in (executor / "stderr").read_text(errors="replace")

    rows = pq.read_table(out).to_pylist()
    got = {row["id"]: [row[name] for name in COMPARED] for row in rows}
    assert len(got) == len(rows) == len(trades)
    screener = Screener(PopulationIndex(population.to_pylist()), k_threshold=4)
    want = {
        trade["id"]: [result[name] for name in COMPARED]
        for trade, result in zip(
            trades.to_pylist(), screener.assess_many(trades.to_pylist()), strict=True
        )
    }
    assert got == want
