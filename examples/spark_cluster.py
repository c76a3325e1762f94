"""The examples screened on a Spark standalone cluster on this machine.

Starts a master and two workers (each its own JVM, with its own executor) from the
installed PySpark, packs a virtual environment built from the repaired wheel as the
README's cluster section does, submits ``spark-screen`` with that environment on
``--archives``, prints each trade's verdict and stops the cluster::

    python examples/spark_cluster.py WHEEL OUTPUT_FOLDER

The tests use the same pieces (``Cluster``, ``pack_environment``, ``submit``).
"""

from __future__ import annotations

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request
from collections.abc import Sequence
from pathlib import Path
from types import TracebackType

import pyspark

SPARK_HOME = Path(pyspark.__file__).parent
HOST = "127.0.0.1"
# A hang guard for the cluster's start, not a measure of it.
START_TIMEOUT = 180.0


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind((HOST, 0))
        return int(probe.getsockname()[1])


def spark_environment(folder: Path) -> dict[str, str]:
    """The environment of the cluster's JVMs and of spark-submit: loopback only, logs and
    work folders under ``folder``."""
    env = dict(os.environ)
    env.update(
        SPARK_HOME=str(SPARK_HOME),
        SPARK_LOCAL_IP=HOST,
        SPARK_LOG_DIR=str(folder / "logs"),
        SPARK_DAEMON_MEMORY="512m",
    )
    return env


class Cluster:
    """A standalone master and ``workers`` workers on loopback, each with ``cores`` cores
    and ``memory`` for its executors; stopped on leaving the ``with`` block."""

    def __init__(self, folder: Path, *, workers: int = 2, cores: int = 1, memory: str = "1g"):
        self.folder = folder
        self.workers = workers
        self.cores = cores
        self.memory = memory
        self.port = free_port()
        self.ui_port = free_port()
        self.url = f"spark://{HOST}:{self.port}"
        self.processes: list[subprocess.Popen[bytes]] = []
        self.env = spark_environment(folder)

    def work_dir(self, worker: int) -> Path:
        return self.folder / f"worker-{worker}"

    def _start(self, name: str, *args: str) -> None:
        log = (self.folder / f"{name}.log").open("wb")
        with log:
            self.processes.append(
                subprocess.Popen(
                    [str(SPARK_HOME / "bin" / "spark-class"), *args],
                    env=self.env,
                    stdout=log,
                    stderr=subprocess.STDOUT,
                    stdin=subprocess.DEVNULL,
                    start_new_session=True,
                )
            )

    def state(self) -> dict[str, object]:
        """The master's view (its web UI's JSON): workers, applications."""
        with urllib.request.urlopen(f"http://{HOST}:{self.ui_port}/json/", timeout=5) as answer:
            return dict(json.load(answer))

    def __enter__(self) -> Cluster:
        self.folder.mkdir(parents=True, exist_ok=True)
        try:
            self._start(
                "master",
                "org.apache.spark.deploy.master.Master",
                "--host", HOST, "--port", str(self.port), "--webui-port", str(self.ui_port),
            )  # fmt: skip
            for worker in range(self.workers):
                self.work_dir(worker).mkdir(exist_ok=True)
                self._start(
                    f"worker-{worker}",
                    "org.apache.spark.deploy.worker.Worker",
                    "--host", HOST, "--cores", str(self.cores), "--memory", self.memory,
                    "--webui-port", str(free_port()), "--work-dir", str(self.work_dir(worker)),
                    self.url,
                )  # fmt: skip
            self._wait_for_workers()
        except BaseException:
            self.stop()
            raise
        return self

    def _wait_for_workers(self) -> None:
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            for process in self.processes:
                if process.poll() is not None:
                    raise RuntimeError(f"a cluster JVM exited early: see {self.folder}/*.log")
            try:
                workers = self.state().get("workers", [])
            except OSError:
                workers = []
            alive = [w for w in workers if isinstance(w, dict) and w.get("state") == "ALIVE"]
            if len(alive) >= self.workers:
                return
            time.sleep(0.5)
        raise RuntimeError(f"the cluster did not start: see {self.folder}/*.log")

    def stop(self) -> None:
        # Workers first, so that they stop their executors; the master last.
        for process in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        for process in reversed(self.processes):
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.processes.clear()

    def __exit__(
        self,
        kind: type[BaseException] | None,
        value: BaseException | None,
        trace: TracebackType | None,
    ) -> None:
        self.stop()


def pack_environment(wheel: Path, folder: Path, python: str = sys.executable) -> Path:
    """The README's packed environment: a venv with the wheel and its executor extra (no
    PySpark: the cluster brings its own), packed by venv-pack; the archive's path."""
    env = folder / "env"
    archive = folder / "env.tar.gz"
    shutil.rmtree(env, ignore_errors=True)
    archive.unlink(missing_ok=True)
    quiet = ["--quiet", "--disable-pip-version-check"]
    subprocess.run([python, "-m", "venv", str(env)], check=True)
    subprocess.run(
        [str(env / "bin/pip"), "install", *quiet, f"{wheel}[spark-executor]", "venv-pack"],
        check=True,
    )
    subprocess.run(
        [str(env / "bin/venv-pack"), "-q", "-p", str(env), "-o", str(archive)], check=True
    )
    return archive


def submit(
    cluster: Cluster, archive: Path, arguments: Sequence[str], *, timeout: float = 600
) -> subprocess.CompletedProcess[str]:
    """``spark-submit`` of the command's Spark script to ``cluster``, its executors' Python
    the packed environment's; this interpreter (which has PySpark) is the driver's. The
    command is the README's, word for word."""
    import trade_anonymity.cli.spark_submit as module

    env = dict(cluster.env, PYSPARK_PYTHON="./env/bin/python", PYSPARK_DRIVER_PYTHON=sys.executable)
    command = [
        str(SPARK_HOME / "bin" / "spark-submit"),
        "--master", cluster.url,
        "--archives", f"{archive}#env",
        str(module.__file__),
        *arguments,
    ]  # fmt: skip
    return subprocess.run(
        command, env=env, capture_output=True, text=True, timeout=timeout, check=False
    )


def main(argv: Sequence[str]) -> int:
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    wheel, out = Path(argv[0]).resolve(), Path(argv[1]).resolve()
    sys.path.insert(0, str(Path(__file__).parent))
    from spark_demo import to_parquet

    examples = Path(__file__).parent
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    to_parquet(examples / "trades.jsonl", out / "trades.parquet")
    to_parquet(examples / "population.jsonl", out / "population.parquet")
    print(f"packing the environment from {wheel.name}", file=sys.stderr)
    archive = pack_environment(wheel, out)
    with Cluster(out / "cluster") as cluster:
        print(f"cluster up at {cluster.url}: {cluster.workers} workers", file=sys.stderr)
        screened = out / "screened"
        run = submit(
            cluster,
            archive,
            [str(out / "trades.parquet"), str(out / "population.parquet"), "-o", str(screened)],
        )
    sys.stderr.write(run.stderr[-4000:] if run.returncode not in (0, 1) else "")
    if run.returncode not in (0, 1):
        return run.returncode
    import pyarrow.parquet as pq

    for row in sorted(pq.read_table(screened).to_pylist(), key=lambda row: str(row["id"])):
        verdict = "may be sent" if row["can_send_to_llm"] else "blocked"
        print(f"{row['id']}: {row['overall_risk_level']}, {verdict}")
    print(run.stdout, end="")
    return run.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
