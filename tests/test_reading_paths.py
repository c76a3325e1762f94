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


# The population is checked as the trades are --------------------------------------------------

# Four entries: a tier given as a word (unreadable), one with a gap (absent), a text field
# given a number (unreadable), and a whole-number float tier (read).
CHECKED = [
    {"sector": "financial", "region": "eu", "liquidity_tier": "five"},
    {"sector": "financial", "region": "eu"},
    {"sector": 7, "region": "eu", "liquidity_tier": 1},
    {"sector": "financial", "region": "eu", "liquidity_tier": 2.0},
]
CHECKED_COUNTS = {"sector": (0, 1), "region": (0, 0), "liquidity_tier": (1, 1)}


def _checked_counts(index):
    return {name: index.field_counts[name] for name in CHECKED_COUNTS}


def test_every_way_of_adding_entries_counts_absent_and_unreadable_fields():
    as_lines = "".join(json.dumps(entry) + "\n" for entry in CHECKED).encode()
    by_dicts = PopulationIndex(CHECKED)
    by_lines = PopulationIndex()
    by_lines.add_json_lines(as_lines)
    by_arrow = PopulationIndex()
    by_arrow.add_arrow(
        pa.table(
            {
                "sector": ["financial", "financial", "7", "financial"],
                "region": ["eu"] * 4,
                "liquidity_tier": pa.array(["five", None, "1", "2.0"]),  # texts: never a tier
            }
        )
    )
    assert _checked_counts(by_dicts) == CHECKED_COUNTS
    assert _checked_counts(by_lines) == CHECKED_COUNTS
    # A column of texts where a tier belongs: each given cell unreadable; "7" is a text.
    assert _checked_counts(by_arrow) == {
        "sector": (0, 0), "region": (0, 0), "liquidity_tier": (1, 3)
    }
    assert by_dicts.field_counts["asset_class"] == (4, 0)
    merged = PopulationIndex(CHECKED[:1])
    merged.merge(PopulationIndex(CHECKED[1:]))
    merged.merge(merged)
    assert _checked_counts(merged) == {k: (2 * a, 2 * u) for k, (a, u) in CHECKED_COUNTS.items()}


@pytest.mark.parametrize("form", ["jsonl", "json", "csv"])
def test_the_commands_report_and_under_strict_refuse_an_unreadable_population(tmp_path, form):
    path = tmp_path / f"population.{form}"
    if form == "jsonl":
        path.write_text("".join(json.dumps(e) + "\n" for e in CHECKED))
    elif form == "json":
        path.write_text(json.dumps(CHECKED))
    else:
        rows = ["sector,region,liquidity_tier"]
        rows += [f"{e['sector']},{e['region']},{e.get('liquidity_tier', '')}" for e in CHECKED]
        path.write_text("\n".join(rows) + "\n")
    # In CSV every cell is a text, so the sector 7 reads as the text "7".
    sector = (0, 0) if form == "csv" else (0, 1)
    unreadable = "liquidity_tier 1" if form == "csv" else "sector 1, liquidity_tier 1"

    indexed = _cli("index", path, "-o", tmp_path / "saved.index")
    assert indexed.returncode == 0, indexed.stderr.decode()
    err = indexed.stderr.decode()
    assert "  entries with a field absent: asset_class 4," in err
    assert f"  entries with a field present but unreadable (read as absent): {unreadable}\n" in err

    trades = tmp_path / "trades.jsonl"
    trades.write_text(json.dumps(CHECKED[1]) + "\n")
    summary = tmp_path / "summary.json"
    assessed = _cli("assess", trades, "--population", path, "--summary-json", summary)
    assert assessed.returncode == 1, assessed.stderr.decode()
    fields = json.loads(summary.read_text())["inputs"]["population"]["fields"]
    assert fields["sector"] == {"absent": sector[0], "unreadable": sector[1]}
    assert fields["liquidity_tier"] == {"absent": 1, "unreadable": 1}
    assert f"unreadable (read as absent): {unreadable}" in assessed.stderr.decode()

    refusal = f"--strict: population entries with a field present but unreadable: {unreadable}"
    for run in (
        _cli("index", path, "-o", tmp_path / "strict.index", "--strict"),
        _cli("assess", trades, "--population", path, "--strict"),
    ):
        assert run.returncode == 2
        assert refusal in run.stderr.decode()
    assert not (tmp_path / "strict.index").exists()


def test_strict_takes_a_population_whose_values_all_read(tmp_path):
    path = tmp_path / "population.jsonl"
    path.write_text("".join(json.dumps(e) + "\n" for e in [CHECKED[1], CHECKED[3]]))
    run = _cli("index", path, "-o", tmp_path / "saved.index", "--strict")
    assert run.returncode == 0, run.stderr.decode()
    assert "unreadable" not in run.stderr.decode()
