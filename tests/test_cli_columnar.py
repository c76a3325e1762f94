"""Parquet screened column by column gives what the dictionary path gives, row for row: the
same result columns, summary, messages and status, on files with nulls, out-of-range integers,
float tiers, wrong types, near-miss column names and several row groups."""

import json
import random
import re

import pytest

from screening_runs import screen_by
from trade_anonymity import PopulationIndex, Screener
from trade_anonymity.cli import main
from trade_anonymity.screening import Strategy, columnar, job
from trade_anonymity.screening import columnar as columnar_module
from trade_anonymity.screening.messages import Messages
from trade_anonymity.screening.population import read_population

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

pytestmark = pytest.mark.skipif(
    not hasattr(Screener, "assess_arrow"), reason="the screener takes no Arrow batches yet"
)

TIMES = re.compile(rb'"(started_at|finished_at)": ?"[^"]*"')
TEXTS = ["equity", "microcap_equity", "financial", "eu_regulated", "pension_fund", "", "é|x"]


def column(rng, rows, values, kind, nulls=0.15):
    cells = [None if rng.random() < nulls else rng.choice(values) for _ in range(rows)]
    return pa.array(cells, type=kind)


def trades_table(rng, rows, variant):
    """Trades as a table: every column type the columnar reader takes, with hostile cells."""
    tiers = [1, 2, 3, 5, 2**31, -(2**31) - 1, 2**40, 0]
    columns = {
        "asset_class": column(rng, rows, TEXTS, pa.string()),
        "sector": column(rng, rows, TEXTS, pa.string()).dictionary_encode(),
        "region": column(rng, rows, TEXTS, pa.large_string()),
        "liquidity_tier": column(rng, rows, tiers, pa.int64()),
        # Float tiers, as a frame with gaps gives them: whole numbers, fractions, NaN.
        "volatility_tier": column(rng, rows, [1.0, 2.0, 2.5, float("nan"), 1e300], pa.float64()),
        "trade_size_bucket": column(rng, rows, [1, 2, 4], pa.int8()),
        "client_profile_class": column(rng, rows, TEXTS, pa.string()),
        # A number where a text belongs.
        "jurisdiction_class": column(rng, rows, [1, 7, 2**33], pa.int64()),
        "id": column(rng, rows, [f"T-{i}" for i in range(50)], pa.string(), nulls=0.3),
        "ref": column(rng, rows, list(range(9)), pa.uint64()),
    }
    if variant == "booleans":
        columns["trade_size_bucket"] = column(rng, rows, [True, False], pa.bool_())
        columns["client_profile_class"] = column(rng, rows, [True], pa.bool_())
        columns["id"] = column(rng, rows, [0.5, 1.0, float("inf")], pa.float32())
    if variant == "near miss":
        del columns["asset_class"]
        columns["Asset_class"] = column(rng, rows, TEXTS, pa.string())
        columns["settlement_category"] = pa.nulls(rows, type=pa.null())
    if variant == "coded":
        # Texts where integers belong, as a dictionary array: none is read. The first rows
        # (the first batch's) are null, so their batch's dictionary holds values in no row.
        cells = [None] * min(rows, 60) + [rng.choice(["5", "x", None]) for _ in range(rows - 60)]
        columns["liquidity_tier"] = pa.array(cells, type=pa.string()).dictionary_encode()
    if variant == "plain":
        columns = {
            "asset_class": column(rng, rows, ["equity", "fx"], pa.string(), nulls=0),
            "sector": column(rng, rows, ["financial"], pa.string(), nulls=0),
            "liquidity_tier": column(rng, rows, [1, 2], pa.int32(), nulls=0),
        }
    return pa.table(columns)


def run(monkeypatch, capsys, tmp_path, args, columnar):
    screen_by(monkeypatch, Strategy.FASTEST if columnar else Strategy.RECORDS)
    # The first batch is cut in two where it is longer than this.
    monkeypatch.setattr(columnar_module, "FIRST_BATCH_ROWS", 40)
    out = tmp_path / f"out-{columnar}.parquet"
    summary = tmp_path / f"summary-{columnar}.json"
    code = main(["assess", *args, "-o", str(out), "--summary-json", str(summary)])
    err = capsys.readouterr().err
    table = pq.read_table(out).drop_columns(["assessed_at"]) if out.exists() else None
    return code, table, err, TIMES.sub(rb'"\1": ""', summary.read_bytes())


@pytest.mark.parametrize("variant", ["mixed", "booleans", "near miss", "coded", "plain", "empty"])
@pytest.mark.parametrize(
    "options",
    [
        [],
        ["--strict"],
        ["--strict", "--id-field", "ref", "--k-threshold", "2"],
        ["--population", "POPULATION"],
        # --strict refuses a population with unreadable values: this one has none.
        ["--population", "PLAIN_POPULATION", "--strict"],
    ],
)
def test_columns_give_what_dictionaries_give(tmp_path, capsys, monkeypatch, variant, options):
    rng = random.Random(f"{variant}{options}")
    rows = 0 if variant == "empty" else 700
    trades = tmp_path / "trades.parquet"
    # Small row groups: the file is read as several batches.
    pq.write_table(trades_table(rng, rows, variant), trades, row_group_size=97)
    population = tmp_path / "population.parquet"
    pq.write_table(trades_table(rng, 3000, "mixed"), population, row_group_size=500)
    plain = tmp_path / "plain_population.parquet"
    pq.write_table(trades_table(rng, 3000, "plain"), plain, row_group_size=500)
    args = [str(trades), "--allow-empty"]
    given = {"POPULATION": str(population), "PLAIN_POPULATION": str(plain)}
    args += [given.get(o, o) for o in options]
    one = run(monkeypatch, capsys, tmp_path, args, columnar=False)
    columns = run(monkeypatch, capsys, tmp_path, args, columnar=True)
    assert columns[0] == one[0]
    assert columns[1].equals(one[1]), (columns[1].to_pylist()[:3], one[1].to_pylist()[:3])
    # The writer takes the reasons dictionary-encoded; a reader gets them as plain texts.
    assert columns[1].schema.field("blocking_reasons").type == pa.list_(pa.string())
    assert columns[2:] == one[2:]
    assert one[1].num_rows == rows


def test_a_population_of_batches_is_the_index_of_its_rows(tmp_path):
    table = trades_table(random.Random(3), 5000, "mixed")
    path = tmp_path / "population.parquet"
    pq.write_table(table, path, row_group_size=999)
    population = read_population(str(path), None, Messages(quiet=True), show_progress=False)
    assert population.index.to_bytes() == PopulationIndex(table.to_pylist()).to_bytes()


class RefusingBatches:
    """The engine's calls, with a screener whose call for a batch fails."""

    def __init__(self, real):
        self.real = real
        self.screener = self

    def __call__(self, trade):
        return self.real(trade)

    def many(self, trades):
        return self.real.many(trades)

    def assess_arrow(self, batch):
        raise MemoryError


def test_a_batch_the_screener_refuses_is_screened_row_by_row(tmp_path, capsys, monkeypatch):
    path = tmp_path / "trades.parquet"
    pq.write_table(trades_table(random.Random(5), 300, "mixed"), path, row_group_size=128)
    expected = run(monkeypatch, capsys, tmp_path, [str(path)], columnar=False)
    made = job.make_assess
    monkeypatch.setattr(job, "make_assess", lambda args, index: RefusingBatches(made(args, index)))
    got = run(monkeypatch, capsys, tmp_path, [str(path)], columnar=True)
    assert got[0] == expected[0]
    assert got[1].equals(expected[1]) and got[2:] == expected[2:]
    assert json.loads(got[3])["counts"]["trades"] == 300


@pytest.mark.parametrize(
    ("first", "count"), [(0, 0), (2**40, 5), (65_536, 65_536), (7, 100_000), (3, 2)]
)
def test_row_positions(first, count):
    from trade_anonymity import _arrow_kernels as pc

    positions = columnar._positions(first, count, pa, pc)
    assert positions.type == pa.int64() and positions.to_pylist() == list(
        range(first, first + count)
    )


def _kernel_cases():
    texts = pa.array(["b", None, "a", "b", "é"])
    coded = texts.dictionary_encode()
    lists = pa.array([["x", "y"], None, [], ["y"]], type=pa.list_(pa.string()))
    numbers = pa.array([3, None, -1, 2**40])
    return [
        ("unique", (texts,), {}),
        ("value_counts", (texts,), {}),
        ("value_counts", (coded,), {}),
        ("min_max", (texts,), {}),
        ("min_max", (pa.array([None], pa.string()),), {}),
        ("dictionary_encode", (texts,), {}),
        ("list_flatten", (lists,), {}),
        ("is_valid", (texts,), {}),
        ("is_null", (lists,), {}),
        ("is_in", (texts,), {"value_set": pa.array(["a", "é"])}),
        ("indices_nonzero", (pa.array([True, None, False, True]),), {}),
        ("drop_null", (numbers,), {}),
        ("take", (texts, pa.array([4, 0, None])), {}),
        ("add", (numbers, pa.scalar(5, pa.int64())), {}),
        ("subtract", (numbers, pa.scalar(2, pa.int64())), {}),
        ("sum", (numbers,), {}),
        ("sum", (pa.array([], pa.int64()),), {}),
        ("cast", (coded, pa.string()), {}),
        ("cast", (lists, pa.list_(pa.dictionary(pa.int32(), pa.string()))), {}),
    ]


@pytest.mark.parametrize(("name", "args", "options"), _kernel_cases())
def test_kernels_give_what_pyarrow_compute_gives(name, args, options):
    import pyarrow.compute as pc

    from trade_anonymity import _arrow_kernels

    assert getattr(_arrow_kernels, name)(*args, **options).equals(
        getattr(pc, name)(*args, **options)
    )


def test_kernels_refuse_a_lossy_cast_as_pyarrow_does():
    from trade_anonymity import _arrow_kernels

    with pytest.raises(pa.ArrowInvalid):
        _arrow_kernels.cast(pa.array([2**40]), pa.int32())
    decoded = _arrow_kernels.dictionary_decode(pa.array(["q", None, "q"]).dictionary_encode())
    assert decoded.equals(pa.array(["q", None, "q"]))


@pytest.mark.parametrize(
    ("parts", "coded"),
    [
        ([["1.0"] * 5], True),
        ([["t1", "t1"], ["t2"], [], ["t1"]], True),  # a text to each part, one part empty
        ([["1.0", "1.0", "1.1"]], False),
        ([["t1"], ["t2", "t3"]], False),
        ([["1.0", None]], False),
        ([], False),
    ],
)
def test_texts_the_same_in_each_part_go_to_the_writer_dictionary_encoded(parts, coded):
    from trade_anonymity import _arrow_kernels

    column = pa.chunked_array(parts, type=pa.string())
    got = columnar._coded_by_part(column, pa, _arrow_kernels)
    assert pa.types.is_dictionary(got.type) == coded
    plain = column.combine_chunks()
    assert (_arrow_kernels.dictionary_decode(got) if coded else got).equals(plain)
    if coded:
        assert got.dictionary.to_pylist() == list(dict.fromkeys(plain.to_pylist()))


@pytest.mark.parametrize(
    "parts",
    [
        [[["a", "b"], ["b"]]],
        [[["a"], []], [], [["c", "a"], None, ["b"]], [["c"]]],  # an empty part, a null list
        [[], []],
        [],
    ],
)
def test_reasons_go_to_the_writer_part_by_part_with_one_dictionary(parts):
    from trade_anonymity import _arrow_kernels
    from trade_anonymity.records._results import reasons_type

    lists = pa.list_(pa.string())
    # Parts as the engine's ranges of rows are, some of them slices of a longer array.
    arrays = [pa.array([["z"], *part], type=lists).slice(1) for part in parts]
    column = pa.chunked_array(arrays, type=lists)
    got = columnar._encoded_reasons(column, pa, _arrow_kernels)
    assert got.type == reasons_type(pa)
    decoded = [None if row is None else list(row) for row in got.to_pylist()]
    assert decoded == column.to_pylist()
    texts = [text for row in column.to_pylist() if row for text in row]
    for part in getattr(got, "chunks", [got]):
        assert part.values.dictionary.to_pylist() == list(dict.fromkeys(texts))
