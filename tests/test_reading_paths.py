"""One reading of a value on every path: a population and trades whose tier columns have a gap
(so pandas holds them as floats) give, through the screener's dictionaries, Arrow, a pandas
frame and the command's JSON Lines, JSON, CSV and Parquet, exactly what RiskEngineCore gives
for the trades with integer tiers over the whole population with integer tiers."""

import json
import random
import subprocess
import sys

import pytest

pd = pytest.importorskip("pandas")
pa = pytest.importorskip("pyarrow")

from _core import RiskEngineCore  # noqa: E402
from populations import strip  # noqa: E402
from trade_anonymity import PopulationIndex, Screener, assess_frame  # noqa: E402
from trade_fields import TIER_FIELDS  # noqa: E402

def _records(rng, n):
    out = []
    for _ in range(n):
        record = {
            "asset_class": "equity",
            "sector": rng.choice(["financial", "technology"]),
            "region": "developed_market",
            # Many attribute values, so that some groups are diverse enough to pass.
            "client_profile_class": f"c{rng.randrange(12)}",
            "jurisdiction_class": f"j{rng.randrange(12)}",
        }
        # Mostly small tiers so that groups are shared; one in ten a gap.
        for name, values in (
            ("liquidity_tier", [1, 1, 1, 2]),
            ("trade_size_bucket", [1, 1, 2, 3]),
            ("volatility_tier", [1, 2, 5, 7]),
        ):
            if rng.random() >= 0.1:
                record[name] = rng.choice(values)
        out.append(record)
    return out


def _frame(records):
    frame = pd.DataFrame.from_records(records)
    for name in TIER_FIELDS:
        assert frame[name].dtype == "float64"  # the gap made the column floats
    return frame


def _json_value(record):
    # NaN (a gap) as null, as a JSON writer of the frame writes it; tiers stay 2.0.
    return {k: (None if isinstance(v, float) and v != v else v) for k, v in record.items()}


def _cli(*args):
    return subprocess.run(
        [sys.executable, "-m", "trade_anonymity", *map(str, args)],
        capture_output=True,
        check=False,
        timeout=300,
    )


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    rng = random.Random(2886)
    population = _records(rng, 600)
    trades = _records(rng, 120) + population[:30]
    engine = RiskEngineCore()
    expected = [strip(engine.assess_risk(trade, population)) for trade in trades]
    # The data exercise both verdicts.
    assert {e["can_send_to_llm"] for e in expected} == {True, False}
    return population, trades, expected, tmp_path_factory.mktemp("paths")


def _library_paths(population, trades):
    pop_frame, trade_frame = _frame(population), _frame(trades)
    pop_rows = pop_frame.to_dict("records")
    trade_rows = trade_frame.to_dict("records")
    assert isinstance(trade_rows[0]["liquidity_tier"], float)
    index = PopulationIndex(pop_rows)
    arrow_index = PopulationIndex()
    arrow_index.add_arrow(pa.Table.from_pandas(pop_frame))
    assert arrow_index.to_bytes() == index.to_bytes()
    screener = Screener(index)
    table = pa.table(screener.assess_arrow(pa.Table.from_pandas(trade_frame)))
    assessed, _ = assess_frame(trade_frame, screener)
    return {
        "dict": screener.assess_many(trade_rows),
        "assess": [screener.assess(row) for row in trade_rows],
        "arrow": table.to_pylist(),
        "frame": [
            dict(row, blocking_reasons=list(row["blocking_reasons"]))
            for row in assessed.to_dict("records")
        ],
    }


def _write(directory, stem, records, form):
    frame = _frame(records)
    path = directory / f"{stem}.{form}"
    if form == "jsonl":
        text = "".join(json.dumps(_json_value(r)) + "\n" for r in frame.to_dict("records"))
        path.write_text(text, encoding="utf-8")
    elif form == "json":
        path.write_text(json.dumps([_json_value(r) for r in frame.to_dict("records")]))
    elif form == "csv":
        frame.to_csv(path, index=False)  # "2.0" for a tier, an empty cell for the gap
        assert "2.0" in path.read_text(encoding="utf-8")
    else:
        frame.to_parquet(path, index=False)
    return path


@pytest.mark.parametrize(
    ("form", "output"),
    [("jsonl", "jsonl"), ("json", "jsonl"), ("csv", "jsonl"), ("parquet", "jsonl"),
     ("parquet", "parquet")],
)
def test_the_command_reads_float_tiers_as_the_engine_reads_integers(data, form, output):
    population, trades, expected, directory = data
    pop_path = _write(directory, "population", population, form)
    trades_path = _write(directory, "trades", trades, form)
    out = directory / f"out-{form}.{output}"
    summary = directory / f"summary-{form}-{output}.json"
    run = _cli("assess", trades_path, "--population", pop_path, "-o", out,
               "--summary-json", summary)
    assert run.returncode == 1, run.stderr.decode()
    if output == "jsonl":
        rows = [json.loads(line)["assessment"] for line in out.read_text().splitlines()]
    else:
        table = pa.parquet.read_table(out)
        names = [name for name in table.column_names if name in expected[0]]
        rows = table.select(names).to_pylist()
    assert [strip(r) for r in rows] == expected
    # Nothing was read as absent that the frame holds: the only absent tiers are the gaps.
    fields = json.loads(summary.read_text())["fields"]
    for name in TIER_FIELDS:
        assert fields[name]["unreadable"] == 0
        assert fields[name]["absent"] == sum(name not in t for t in trades)


def test_the_library_reads_float_tiers_as_the_engine_reads_integers(data):
    population, trades, expected, _ = data
    for path, assessed in _library_paths(population, trades).items():
        assert [strip(a) for a in assessed] == expected, path


def test_the_population_alone_is_read_so_by_the_index_command(data):
    population, _, _, directory = data
    for form in ("jsonl", "csv", "parquet"):
        pop_path = _write(directory, "population-only", population, form)
        saved = directory / f"population-{form}.index"
        run = _cli("index", pop_path, "-o", saved)
        assert run.returncode == 0, run.stderr.decode()
        assert saved.read_bytes() == PopulationIndex(population).to_bytes(), form
