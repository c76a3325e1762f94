"""Benchmark: the screening service over HTTP, beside the floors it stands on.

    python bench/bench_service.py [--json FILE] [--workers N] [--seconds S] [--rounds R]

One load generator (wrk, 32 keep-alive connections, each request timed by wrk itself) on cores
apart from the server's, the server pinned with taskset to cores of its own, both named in the
figures. The machine may be shared: each comparison's two sides run in interleaved rounds,
alternating which goes first, and the figures are the medians and the median of the per-round
ratios (with their range), from one run.

- single-trade ``POST /v1/assess`` requests per second beside ``GET /healthz`` on the same
  server (the HTTP stack's own floor), with one worker and with N (target: ratio >= 0.7), and
  the p50 and p99 latency of one trade, at 32 connections and at one;
- trades per second through ``{"trades": [1,000 trades]}`` bodies beside
  ``Screener.assess_many`` in this process on the same trades, on one of the server's cores
  (target: ratio >= 0.5);
- each worker's resident set with an index of 1,000,000 entries loaded before the fork, and
  how much of it is shared (/proc/PID/status VmRSS, /proc/PID/smaps_rollup Pss and Shared_*).

Nothing here passes or fails; targets are printed beside the figures.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from collections.abc import Callable
from pathlib import Path
from typing import Any

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))

from skewed import skewed_trades  # noqa: E402
from trade_anonymity import PopulationIndex, Screener  # noqa: E402

TARGET_ASSESS_RATIO = 0.7
TARGET_BATCH_RATIO = 0.5
CONNECTIONS = 32
INDEX_ENTRIES = 1_000_000
BATCH = 1_000
TOKEN = "bench-service-token"

# wrk's side: each script sets the request and, when wrk is done, prints its own figures as
# one JSON line (latencies in microseconds).
LUA_DONE = """
done = function(summary, latency, requests)
  io.write(string.format(
    '{"requests": %d, "duration_us": %d, "errors": %d, "non_2xx": %d, '
    .. '"p50_us": %d, "p99_us": %d, "mean_us": %f}\\n',
    summary.requests, summary.duration,
    summary.errors.connect + summary.errors.read + summary.errors.write
      + summary.errors.timeout,
    summary.errors.status, latency:percentile(50), latency:percentile(99), latency.mean))
end
"""


def lua_script(method: str, body: str | None) -> str:
    lines = [
        f'wrk.method = "{method}"',
        f'wrk.headers["Authorization"] = "Bearer {TOKEN}"',
    ]
    if body is not None:
        lines.append('wrk.headers["Content-Type"] = "application/json"')
        lines.append(f"wrk.body = [==[{body}]==]")
    return "\n".join(lines) + "\n" + LUA_DONE


def cores() -> list[int]:
    return sorted(os.sched_getaffinity(0))


def split_cores(workers: int) -> tuple[list[int], list[int]]:
    """The server's cores and the load generator's, apart where the machine has enough."""
    available = cores()
    server = available[:workers]
    client = available[workers : workers + 4] or available[-1:]
    return server, client


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port: int = sock.getsockname()[1]
        return port


def cpu_list(ids: list[int]) -> str:
    return ",".join(map(str, ids))


def wrk_installed() -> str:
    found = shutil.which("wrk")
    if found is None:
        sys.exit("bench_service: wrk is not installed (make bench-service installs it)")
    return found


class Server:
    """`trade-anonymity serve` on a free loopback port, pinned to ``server_cores``."""

    def __init__(self, index: Path, tokens: Path, workers: int, server_cores: list[int]) -> None:
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        command = [
            str(Path(sys.executable).with_name("trade-anonymity")),
            "serve",
            "--index",
            str(index),
            "--token-file",
            str(tokens),
            "--port",
            str(self.port),
            "--workers",
            str(workers),
            "--quiet",
        ]
        if shutil.which("taskset"):
            command = ["taskset", "-c", cpu_list(server_cores), *command]
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL)
        self.workers = workers
        self._wait_ready()

    def _wait_ready(self) -> None:
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"the server stopped with status {self.process.returncode}")
            with (
                contextlib.suppress(OSError),
                urllib.request.urlopen(self.url + "/readyz", timeout=5) as answer,
            ):
                if answer.status == 200:
                    return
            time.sleep(0.2)
        raise RuntimeError("the server did not become ready")

    def pids(self) -> list[int]:
        """The processes that answer requests: the forked workers, or the one process."""
        if self.workers == 1:
            return [self.process.pid]
        children = Path(f"/proc/{self.process.pid}/task/{self.process.pid}/children")
        return [int(pid) for pid in children.read_text().split()]

    def stop(self) -> None:
        self.process.terminate()
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def wrk(
    url: str, script: Path, client_cores: list[int], seconds: float, connections: int
) -> dict[str, Any]:
    threads = max(1, min(len(client_cores), connections))
    command = [
        wrk_installed(),
        f"-t{threads}",
        f"-c{connections}",
        f"-d{round(seconds)}s",
        "--timeout",
        "30s",
        "--latency",
        "-s",
        str(script),
        url,
    ]
    if shutil.which("taskset"):
        command = ["taskset", "-c", cpu_list(client_cores), *command]
    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    figures: dict[str, Any] = json.loads(output.strip().splitlines()[-1])
    figures["per_s"] = figures["requests"] / (figures["duration_us"] / 1e6)
    return figures


def interleaved(
    first: Callable[[], float], second: Callable[[], float], rounds: int
) -> tuple[list[float], list[float]]:
    """Each side's rate in each round, the order alternating from round to round."""
    rates: tuple[list[float], list[float]] = ([], [])
    for r in range(rounds):
        for side in (0, 1) if r % 2 == 0 else (1, 0):
            rates[side].append((first if side == 0 else second)())
    return rates


def ratio_figures(first: list[float], second: list[float]) -> dict[str, Any]:
    ratios = [a / b for a, b in zip(first, second, strict=True)]
    return {
        "ratio": statistics.median(ratios),
        "round_ratios": ratios,
        "ratio_range": [min(ratios), max(ratios)],
    }


def status_kib(pid: int, path: str, key: str) -> int:
    total = 0
    for line in Path(f"/proc/{pid}/{path}").read_text().splitlines():
        name, _, value = line.partition(":")
        if name == key or (key.endswith("*") and name.startswith(key[:-1])):
            total += int(value.split()[0])
    return total


def memory_figures(server: Server) -> dict[str, Any]:
    workers = []
    for pid in server.pids():
        workers.append(
            {
                "pid": pid,
                "rss_mib": status_kib(pid, "status", "VmRSS") / 1024,
                "pss_mib": status_kib(pid, "smaps_rollup", "Pss") / 1024,
                "shared_mib": status_kib(pid, "smaps_rollup", "Shared_*") / 1024,
                "private_mib": status_kib(pid, "smaps_rollup", "Private_*") / 1024,
            }
        )
    return {
        "workers": workers,
        "median_rss_mib": statistics.median(w["rss_mib"] for w in workers),
        "median_shared_mib": statistics.median(w["shared_mib"] for w in workers),
        "median_pss_mib": statistics.median(w["pss_mib"] for w in workers),
        "total_pss_mib": sum(w["pss_mib"] for w in workers),
    }


def trades(count: int, seed: int) -> list[dict[str, Any]]:
    parsed = [json.loads(json.dumps(trade)) for trade in skewed_trades(count, seed=seed)]
    for place, trade in enumerate(parsed):
        trade["id"] = f"T{place}"
    return parsed


def http_figures(
    server: Server, scripts: dict[str, Path], client_cores: list[int], seconds: float, rounds: int
) -> dict[str, Any]:
    latencies: dict[str, list[dict[str, Any]]] = {"assess": [], "healthz": []}

    def rate(name: str, path: str) -> Callable[[], float]:
        def run() -> float:
            figures = wrk(server.url + path, scripts[name], client_cores, seconds, CONNECTIONS)
            if figures["errors"] or figures["non_2xx"]:
                raise RuntimeError(
                    f"{name}: {figures['errors']} errors, {figures['non_2xx']} non-2xx"
                )
            latencies[name].append(figures)
            return float(figures["per_s"])

        return run

    # Warm-up: every worker has answered both routes.
    wrk(server.url + "/v1/assess", scripts["assess"], client_cores, 1, CONNECTIONS)
    wrk(server.url + "/healthz", scripts["healthz"], client_cores, 1, CONNECTIONS)
    assess, healthz = interleaved(rate("assess", "/v1/assess"), rate("healthz", "/healthz"), rounds)
    return {
        "assess_per_s": statistics.median(assess),
        "healthz_per_s": statistics.median(healthz),
        **ratio_figures(assess, healthz),
        "assess_p50_ms": statistics.median(f["p50_us"] for f in latencies["assess"]) / 1e3,
        "assess_p99_ms": statistics.median(f["p99_us"] for f in latencies["assess"]) / 1e3,
        "healthz_p50_ms": statistics.median(f["p50_us"] for f in latencies["healthz"]) / 1e3,
        "healthz_p99_ms": statistics.median(f["p99_us"] for f in latencies["healthz"]) / 1e3,
    }


def single_latency(
    server: Server, script: Path, client_cores: list[int], seconds: float, rounds: int
) -> dict[str, Any]:
    runs = [wrk(server.url + "/v1/assess", script, client_cores, seconds, 1) for _ in range(rounds)]
    return {
        "connections": 1,
        "per_s": statistics.median(r["per_s"] for r in runs),
        "p50_ms": statistics.median(r["p50_us"] for r in runs) / 1e3,
        "p99_ms": statistics.median(r["p99_us"] for r in runs) / 1e3,
    }


def batch_figures(
    server: Server,
    script: Path,
    batch: list[dict[str, Any]],
    screener: Screener,
    server_cores: list[int],
    client_cores: list[int],
    seconds: float,
    rounds: int,
) -> dict[str, Any]:
    def served() -> float:
        figures = wrk(server.url + "/v1/assess", script, client_cores, seconds, 4)
        if figures["errors"] or figures["non_2xx"]:
            raise RuntimeError(f"batch: {figures['errors']} errors, {figures['non_2xx']} non-2xx")
        return float(figures["per_s"]) * len(batch)

    def in_process() -> float:
        # On the server's core, as the server's one worker is.
        previous = os.sched_getaffinity(0)
        os.sched_setaffinity(0, server_cores[:1])
        try:
            done = 0
            start = time.perf_counter()
            while time.perf_counter() - start < seconds:
                screener.assess_many(batch)
                done += len(batch)
            return done / (time.perf_counter() - start)
        finally:
            os.sched_setaffinity(0, previous)

    served()
    in_process()
    http, local = interleaved(served, in_process, rounds)
    return {
        "trades_per_request": len(batch),
        "http_trades_per_s": statistics.median(http),
        "assess_many_trades_per_s": statistics.median(local),
        **ratio_figures(http, local),
    }


def rounded(ratios: list[float]) -> str:
    return ", ".join(f"{r:.3f}" for r in ratios)


def cpu_model() -> str:
    with contextlib.suppress(OSError):
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--json", type=Path, help="write the figures to this file")
    parser.add_argument("--workers", type=int, default=4, help="the many-worker run's workers")
    parser.add_argument("--seconds", type=int, default=4, help="each round's length")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of each comparison")
    args = parser.parse_args()
    wrk_installed()

    with tempfile.TemporaryDirectory(prefix="bench-service-") as folder_name:
        folder = Path(folder_name)
        start = time.perf_counter()
        index = PopulationIndex(skewed_trades(INDEX_ENTRIES, seed=21))
        index_path = folder / "population.idx"
        index_path.write_bytes(index.to_bytes())
        print(
            f"index: {len(index):,} entries, {index.group_count:,} groups, "
            f"{index_path.stat().st_size / 2**20:.1f} MiB, built in "
            f"{time.perf_counter() - start:.1f} s"
        )
        tokens = folder / "tokens"
        tokens.write_text(TOKEN + "\n")
        tokens.chmod(0o600)

        one = trades(1, seed=5)[0]
        batch = trades(BATCH, seed=5)
        scripts = {
            "assess": folder / "assess.lua",
            "healthz": folder / "healthz.lua",
            "batch": folder / "batch.lua",
        }
        scripts["assess"].write_text(lua_script("POST", json.dumps(one)))
        scripts["healthz"].write_text(lua_script("GET", None))
        scripts["batch"].write_text(lua_script("POST", json.dumps({"trades": batch})))
        screener = Screener(index)
        screener.assess(one)

        figures: dict[str, Any] = {
            "cpu": cpu_model(),
            "cores": len(cores()),
            "index_entries": len(index),
            "connections": CONNECTIONS,
            "round_seconds": args.seconds,
            "rounds": args.rounds,
            "targets": {
                "assess_over_healthz": TARGET_ASSESS_RATIO,
                "batch_over_assess_many": TARGET_BATCH_RATIO,
            },
        }
        for workers in dict.fromkeys((1, args.workers)):
            server_cores, client_cores = split_cores(workers)
            server = Server(index_path, tokens, workers, server_cores)
            try:
                run: dict[str, Any] = {
                    "server_cores": server_cores,
                    "client_cores": client_cores,
                }
                run["single"] = http_figures(
                    server, scripts, client_cores, args.seconds, args.rounds
                )
                single = run["single"]
                print(
                    f"{workers} worker(s) on cores {cpu_list(server_cores)}, wrk on "
                    f"{cpu_list(client_cores)}: POST /v1/assess {single['assess_per_s']:,.0f}/s, "
                    f"GET /healthz {single['healthz_per_s']:,.0f}/s, ratio "
                    f"{single['ratio']:.3f} (rounds {rounded(single['round_ratios'])})"
                    f", target >= {TARGET_ASSESS_RATIO}; one trade at {CONNECTIONS} connections "
                    f"p50 {single['assess_p50_ms']:.2f} ms, p99 {single['assess_p99_ms']:.2f} ms"
                )
                if workers == 1:
                    run["latency_one_connection"] = lat = single_latency(
                        server, scripts["assess"], client_cores, args.seconds, 3
                    )
                    print(
                        f"  one trade at 1 connection: p50 {lat['p50_ms']:.3f} ms, "
                        f"p99 {lat['p99_ms']:.3f} ms ({lat['per_s']:,.0f}/s)"
                    )
                    run["batch"] = b = batch_figures(
                        server,
                        scripts["batch"],
                        batch,
                        screener,
                        server_cores,
                        client_cores,
                        args.seconds,
                        args.rounds,
                    )
                    print(
                        f"  {BATCH:,}-trade bodies: {b['http_trades_per_s']:,.0f} trades/s; "
                        f"assess_many in process {b['assess_many_trades_per_s']:,.0f} trades/s;"
                        f" ratio {b['ratio']:.3f} (rounds "
                        f"{rounded(b['round_ratios'])}), target >= "
                        f"{TARGET_BATCH_RATIO}"
                    )
                run["memory"] = m = memory_figures(server)
                print(
                    f"  memory per worker ({len(m['workers'])}): VmRSS "
                    f"{m['median_rss_mib']:.0f} MiB,"
                    f" of it shared {m['median_shared_mib']:.0f} MiB; Pss {m['median_pss_mib']:.0f}"
                    f" MiB (all workers {m['total_pss_mib']:.0f} MiB)"
                )
            finally:
                server.stop()
            figures[f"workers_{workers}"] = run

    if args.json is not None:
        args.json.parent.mkdir(parents=True, exist_ok=True)
        args.json.write_text(json.dumps(figures, indent=2) + "\n")


if __name__ == "__main__":
    main()
