"""A screening job run from the library, without the command line: every strategy gives the
engine's own assessment of each trade over the whole population, and the same record."""

import json
import os
import random

import _core
import pytest

from trade_anonymity.records import UnusableInput
from trade_anonymity.screening import ScreeningOptions, Strategy, run, status
from trade_fields import FIELDS
from trade_fields import HIGH_TRADE as HIGH
from trade_fields import LOW_TRADE as LOW

K, L = 3, 1.5

# The sanitizers' runtime is not safe to fork from a process with other threads.
FORKS = os.environ.get("TRADE_ANONYMITY_SANITIZED") != "1"
STRATEGIES = [s for s in Strategy if FORKS or s in (Strategy.FASTEST, Strategy.RECORDS)]


def trade(rng):
    """A trade of small vocabularies, so that groups are shared and some trades may be sent;
    some fields left out."""
    out = dict(rng.choice([LOW, LOW, LOW, HIGH]))
    out["jurisdiction_class"] = rng.choice(["eu", "us", "apac"])
    out["client_profile_class"] = rng.choice(["pension_fund", "hedge_fund", "retail"])
    for name in rng.sample(list(out), 2):
        if rng.random() < 0.3:
            del out[name]
    return out


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    rng = random.Random(11)
    folder = tmp_path_factory.mktemp("job")
    population = [trade(rng) for _ in range(600)]
    trades = [dict(trade(rng), id=f"T-{i}") for i in range(400)]
    paths = {"population": folder / "population.jsonl", "trades": folder / "trades.jsonl"}
    for name, values in (("population", population), ("trades", trades)):
        paths[name].write_text("".join(json.dumps(v) + "\n" for v in values), encoding="utf-8")
    pa = pytest.importorskip("pyarrow")
    import pyarrow.parquet as pq

    paths["parquet"] = folder / "trades.parquet"
    columns = {name: [t.get(name) for t in trades] for name in ["id", *FIELDS]}
    pq.write_table(pa.table(columns), paths["parquet"])
    return paths, population, trades


def expected(population, trades):
    engine = _core.RiskEngineCore(k_threshold=K, l_threshold=L)
    return [without_time(engine.assess_risk(t, population)) for t in trades]


def without_time(assessment):
    return {key: value for key, value in assessment.items() if key != "assessed_at"}


def results(path):
    if path.suffix == ".parquet":
        import pyarrow.parquet as pq

        return pq.read_table(path).to_pylist()
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]


@pytest.mark.parametrize("source", ["trades", "parquet"])
def test_every_strategy_gives_the_engines_assessments_and_one_record(tmp_path, files, source):
    paths, population, trades = files
    output = tmp_path / ("out.parquet" if source == "parquet" else "out.jsonl")
    records = set()
    want = expected(population, trades)
    for strategy in STRATEGIES:
        summary = tmp_path / f"{strategy.name}.json"
        job = ScreeningOptions(
            str(paths[source]),
            population=str(paths["population"]),
            k_threshold=K,
            l_threshold=L,
            output=str(output),
            summary_json=str(summary),
            jobs=3,  # workers even for a small file, where the strategy has them
            quiet=True,
            strategy=strategy,
        )
        assert run(job) == status.BLOCKED, strategy
        rows = results(output)
        assert [row["id"] for row in rows] == [t["id"] for t in trades], strategy
        if source == "parquet":
            got = [without_time({k: row[k] for k in want[0]}) for row in rows]
        else:
            got = [without_time(row["assessment"]) for row in rows]
        assert got == want, strategy
        record = json.loads(summary.read_text(encoding="utf-8"))
        del record["started_at"], record["finished_at"]
        records.add(json.dumps(record))
    assert len(records) == 1
    counts = json.loads(records.pop())["counts"]
    assert counts["trades"] == len(trades)
    assert counts["sendable"] == sum(a["can_send_to_llm"] for a in want)
    assert 0 < counts["sendable"] < len(trades)


def test_a_job_that_cannot_run_leaves_its_record_and_no_output(tmp_path, files):
    paths, _, _ = files
    output, summary = tmp_path / "out.jsonl", tmp_path / "summary.json"
    job = ScreeningOptions(
        str(paths["trades"]),
        population=str(tmp_path / "missing.jsonl"),
        output=str(output),
        summary_json=str(summary),
        quiet=True,
    )
    with pytest.raises(UnusableInput, match=r"missing\.jsonl"):
        run(job)
    assert not output.exists()
    record = json.loads(summary.read_text(encoding="utf-8"))
    assert (record["status"], record["exit_status"]) == ("interrupted", status.UNUSABLE)
