"""Required fields: a trade that leaves one absent (or gives it a value the engine cannot read)
is blocked by the engine on every path, the fields named; any other trade is assessed exactly
as without the option."""

import json
import subprocess
import sys

import pytest
from _core import RiskEngineCore

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

from populations import strip  # noqa: E402
from trade_anonymity import PopulationIndex, Screener  # noqa: E402
from trade_fields import FIELDS, LOW_TRADE  # noqa: E402

POPULATION = [dict(LOW_TRADE, client_profile_class=f"c{i}", jurisdiction_class=f"j{i % 9}")
              for i in range(40)]
REQUIRED = ("sector", "liquidity_tier")
# Each trade with the required fields it leaves out.
TRADES = [
    (LOW_TRADE, []),
    ({k: v for k, v in LOW_TRADE.items() if k != "liquidity_tier"}, ["liquidity_tier"]),
    (dict(LOW_TRADE, liquidity_tier=None), ["liquidity_tier"]),
    (dict(LOW_TRADE, liquidity_tier="one"), ["liquidity_tier"]),  # unreadable: read as absent
    (dict(LOW_TRADE, liquidity_tier=1.0), []),  # a whole-number float reads as 1
    ({"asset_class": "equity"}, ["sector", "liquidity_tier"]),
]


def _expected(trade, missing):
    """_core's assessment of the trade, blocked for its missing required fields."""
    read = dict(trade, liquidity_tier=1) if trade.get("liquidity_tier") == 1.0 else trade
    assessment = strip(RiskEngineCore().assess_risk(read, POPULATION))
    if missing:
        noun = "field" if len(missing) == 1 else "fields"
        assessment["can_send_to_llm"] = False
        assessment["blocking_reasons"] = [
            *assessment["blocking_reasons"],
            f"Required {noun} absent: {', '.join(missing)}",
        ]
    return assessment


def test_every_screener_path_blocks_a_trade_missing_a_required_field():
    screener = Screener(PopulationIndex(POPULATION), require_fields=reversed(REQUIRED))
    assert screener.require_fields == REQUIRED  # in field order
    expected = [_expected(trade, missing) for trade, missing in TRADES]
    trades = [trade for trade, _ in TRADES]
    assert [strip(screener.assess(t)) for t in trades] == expected
    assert [strip(a) for a in screener.assess_many(trades)] == expected
    assert [strip(screener.explain(t)["assessment"]) for t in trades] == expected
    # Arrow: every trade but the one whose tier is a word, tiers as a float column.
    kept = [i for i, t in enumerate(trades) if t.get("liquidity_tier") != "one"]
    columns = {name: [trades[i].get(name) for i in kept] for name in FIELDS}
    schema = pa.schema([(n, pa.float64() if n in ("liquidity_tier", "trade_size_bucket")
                         else pa.string()) for n in FIELDS if any(columns[n])])
    table = pa.table({n: columns[n] for n in schema.names}, schema=schema)
    arrow = [strip(row) for row in pa.table(screener.assess_arrow(table)).to_pylist()]
    assert arrow == [expected[i] for i in kept]


def test_no_remedy_withholds_a_required_field_and_a_trade_missing_one_has_none():
    rare = dict(LOW_TRADE, asset_class="microcap_equity", sector="extractive")
    free = Screener(PopulationIndex(POPULATION)).explain(rare)["remedies"]
    assert any("sector" in remedy["withhold"] for remedy in free)
    required = Screener(PopulationIndex(POPULATION), require_fields=["sector"])
    remedies = required.explain(rare)["remedies"]
    assert all("sector" not in remedy["withhold"] for remedy in remedies)
    assert all(remedy["assessment"]["can_send_to_llm"] for remedy in remedies)
    assert required.explain({"asset_class": "equity"})["remedies"] == []


@pytest.mark.parametrize(
    ("names", "error"),
    [(["sector", "nope"], ValueError), ("sector", TypeError), ([3], TypeError)],
)
def test_the_screener_refuses_what_names_no_field(names, error):
    with pytest.raises(error):
        Screener(require_fields=names)


def _cli(*args):
    return subprocess.run(
        [sys.executable, "-m", "trade_anonymity", *map(str, args)],
        capture_output=True,
        check=False,
        timeout=120,
    )


@pytest.mark.parametrize("form", ["jsonl", "jsonl-engine", "csv", "parquet"])
def test_the_command_names_the_missing_required_fields(tmp_path, form):
    trades = [trade for trade, _ in TRADES if trade.get("liquidity_tier") != "one" or form != "parquet"]
    missing = [m for trade, m in TRADES if trade.get("liquidity_tier") != "one" or form != "parquet"]
    if form == "jsonl-engine":
        # Plain lines only, which the engine writes itself unless a required field is absent.
        trades, missing = [LOW_TRADE, LOW_TRADE, {"asset_class": "equity"}], [[], [], REQUIRED]
    path = tmp_path / f"trades.{form.split('-')[0]}"
    if form.startswith("jsonl"):
        path.write_text("".join(json.dumps(t) + "\n" for t in trades))
    elif form == "csv":
        rows = [",".join(FIELDS)]
        rows += [",".join("" if t.get(n) is None else str(t[n]) for n in FIELDS) for t in trades]
        path.write_text("\n".join(rows) + "\n")
    else:
        pq.write_table(pa.Table.from_pylist([{n: t.get(n) for n in FIELDS} for t in trades]), path)
    out = tmp_path / ("out.parquet" if form == "parquet" else "out.jsonl")
    population = tmp_path / "population.jsonl"
    population.write_text("".join(json.dumps(e) + "\n" for e in POPULATION))
    run = _cli("assess", path, "--population", population, "--require-fields",
               ",".join(REQUIRED), "-o", out)
    assert run.returncode == 1, run.stderr.decode()
    if form == "parquet":
        rows = pq.read_table(out).to_pylist()
        problems = [r["input_problems"] for r in rows]
        sendable = [r["can_send_to_llm"] for r in rows]
    else:
        rows = [json.loads(line) for line in out.read_text().splitlines()]
        problems = [r["input_problems"] for r in rows]
        sendable = [r["assessment"]["can_send_to_llm"] for r in rows]
    assert problems == [[f"Required field absent: {name}" for name in m] for m in missing]
    assert all(not s for s, m in zip(sendable, missing, strict=True) if m)


def test_all_requires_every_field_and_an_unknown_name_is_refused(tmp_path):
    path = tmp_path / "trades.jsonl"
    full = {name: 1 if name.endswith(("tier", "bucket")) else "x" for name in FIELDS}
    path.write_text(json.dumps(full) + "\n" + json.dumps(LOW_TRADE) + "\n")
    run = _cli("assess", path, "--require-fields", "all")
    first, second = (json.loads(line) for line in run.stdout.decode().splitlines())
    assert first["input_problems"] == []
    absent = [name for name in FIELDS if name not in LOW_TRADE]
    assert second["input_problems"] == [f"Required field absent: {n}" for n in absent]
    assert second["assessment"]["blocking_reasons"][-1] == (
        f"Required fields absent: {', '.join(absent)}"
    )
    refused = _cli("assess", path, "--require-fields", "sector,secotr")
    assert refused.returncode == 2
    assert "not a field name: 'secotr'" in refused.stderr.decode()
