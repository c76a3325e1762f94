"""Columnar screening: Arrow in, Arrow out, row for row the same as assessing each dictionary.

The oracle is pyarrow's own reading of a table (`to_pylist()`) fed to `_core`'s `assess_risk`;
every generated table mixes the column types the reader handles with types it must ignore,
nulls, dictionaries, chunks and slices.
"""

from __future__ import annotations

import datetime
import decimal
import re

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

pa = pytest.importorskip("pyarrow")

from _core import RiskEngineCore  # noqa: E402

from trade_anonymity import PopulationIndex, Screener  # noqa: E402
from trade_fields import FIELDS, integer_tiers  # noqa: E402

TEXT_FIELDS = [f for f in FIELDS if not f.endswith(("_tier", "_bucket"))]
INT_FIELDS = [f for f in FIELDS if f.endswith(("_tier", "_bucket"))]

# Texts that the scoring rules single out, and some that test the reading itself.
TEXTS = [
    "equity",
    "microcap_equity",
    "alternative",
    "extractive",
    "resource",
    "oecd_resource_jurisdiction",
    "offshore_jurisdiction",
    "offshore",
    "sanctioned_adjacent",
    "Corporate",
    "corporate",
    "",
    "a|b",
    "ünïcödé €",
    'quote " and \\ and \n',
]

INT_TYPES = {
    "int8": (pa.int8(), -(2**7), 2**7 - 1),
    "int16": (pa.int16(), -(2**15), 2**15 - 1),
    "int32": (pa.int32(), -(2**31), 2**31 - 1),
    "int64": (pa.int64(), -(2**63), 2**63 - 1),
    "uint8": (pa.uint8(), 0, 2**8 - 1),
    "uint16": (pa.uint16(), 0, 2**16 - 1),
    "uint32": (pa.uint32(), 0, 2**32 - 1),
    "uint64": (pa.uint64(), 0, 2**64 - 1),
}

ENGINE = RiskEngineCore()


def assess_arrow(data, **kwargs):
    return Screener().assess_arrow(data, **kwargs)


def expected(table):
    # A float tier column reads as the screener reads a float tier (integer_tiers).
    return [ENGINE.assess_risk(integer_tiers(row)) for row in table.to_pylist()]


def results(data, screener=None, **kwargs):
    screener = screener or Screener()
    return pa.table(screener.assess_arrow(data, **kwargs)).to_pylist()


def without_time(rows):
    return [{k: v for k, v in row.items() if k != "assessed_at"} for row in rows]


def small_int(lo, hi):
    # Mostly the tiers the rules look at, sometimes the ends of the type's range.
    return st.one_of(
        st.integers(-1, 6), st.sampled_from([lo, hi, 2**31 - 1, -(2**31), 2**31])
    ).filter(lambda v: lo <= v <= hi)


@st.composite
def text_column(draw, n, texts=TEXTS):
    kind = draw(
        st.sampled_from(
            [
                "string",
                "large_string",
                "string_view",
                "dict8",
                "dict32",
                "dict_view",
                "int64",
                "float64",
                "binary",
                "list",
                "null",
            ]
        )
    )
    values = draw(st.lists(st.one_of(st.none(), st.sampled_from(texts)), min_size=n, max_size=n))
    if kind == "string":
        return pa.array(values, pa.string())
    if kind == "large_string":
        return pa.array(values, pa.large_string())
    if kind == "string_view":
        return pa.array(values, pa.string_view())
    if kind == "dict8":
        return pa.array(values, pa.dictionary(pa.int8(), pa.string()))
    if kind == "dict32":
        return pa.array(values, pa.string()).dictionary_encode()
    if kind == "dict_view":
        entries = sorted({v for v in values if v is not None})
        indices = pa.array([None if v is None else entries.index(v) for v in values], pa.uint16())
        return pa.DictionaryArray.from_arrays(indices, pa.array(entries, pa.string_view()))
    if kind == "int64":
        return pa.array([None if v is None else len(v) for v in values], pa.int64())
    if kind == "float64":
        return pa.array([None if v is None else float(len(v)) for v in values], pa.float64())
    if kind == "binary":
        return pa.array([None if v is None else v.encode() for v in values], pa.binary())
    if kind == "list":
        return pa.array([None if v is None else [v] for v in values], pa.list_(pa.string()))
    return pa.nulls(n)


@st.composite
def int_column(draw, n, small=False):
    kind = draw(
        st.sampled_from(
            [*INT_TYPES, "bool", "dict_int", "string", "float64", "decimal", "timestamp"]
        )
    )
    if kind in INT_TYPES:
        arrow_type, lo, hi = INT_TYPES[kind]
        ints = st.integers(0, 2) if small else small_int(lo, hi)
        values = draw(st.lists(st.one_of(st.none(), ints), min_size=n, max_size=n))
        return pa.array(values, arrow_type)
    if kind == "bool":
        values = draw(st.lists(st.one_of(st.none(), st.booleans()), min_size=n, max_size=n))
        return pa.array(values, pa.bool_())
    values = draw(st.lists(st.one_of(st.none(), st.integers(-1, 6)), min_size=n, max_size=n))
    if kind == "dict_int":
        return pa.array(values, pa.int64()).dictionary_encode()
    if kind == "string":
        return pa.array([None if v is None else str(v) for v in values], pa.string())
    if kind == "float64":
        return pa.array([None if v is None else float(v) for v in values], pa.float64())
    if kind == "decimal":
        return pa.array(
            [None if v is None else decimal.Decimal(v) for v in values], pa.decimal128(5, 0)
        )
    epoch = datetime.datetime(2020, 1, 1)
    return pa.array([None if v is None else epoch for v in values], pa.timestamp("s"))


@st.composite
def tables(draw, narrow=False):
    """Tables of every column kind; `narrow` draws from few values, so that rows share keys."""
    n = draw(st.integers(0, 25))
    columns = {}
    for field in FIELDS:
        if draw(st.integers(0, 5)) == 0:
            continue  # a missing column
        if field in TEXT_FIELDS:
            strategy = text_column(n, TEXTS[:3] if narrow else TEXTS)
        else:
            strategy = int_column(n, small=narrow)
        columns[field] = draw(strategy)
    if draw(st.booleans()):
        columns["unrelated"] = pa.array(range(n), pa.int64())
    names = list(columns)
    draw(st.randoms()).shuffle(names)
    table = (
        pa.table({name: columns[name] for name in names}) if names else pa.table({"x": pa.nulls(n)})
    )
    # Chunks that share buffers, each with its own offset, then a slice of the whole.
    chunk = draw(st.integers(1, max(n, 1)))
    table = pa.Table.from_batches(table.to_batches(max_chunksize=chunk), table.schema)
    start = draw(st.integers(0, n))
    return table.slice(start, draw(st.integers(0, n - start)))


@pytest.mark.threads
@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(tables(), st.sampled_from([1, 3]))
def test_every_row_assesses_as_its_dictionary(table, threads):
    assert without_time(results(table, threads=threads)) == without_time(expected(table))


@pytest.mark.threads
@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(tables(narrow=True), tables(narrow=True), st.sampled_from([1, 2]))
def test_against_an_index_every_row_assesses_as_screener_assess(population, trades, threads):
    entries = population.to_pylist()
    index = PopulationIndex(entries)
    screener = Screener(index)
    got = without_time(results(trades, threads=threads, screener=screener))
    assert got == without_time(screener.assess_many(trades.to_pylist()))
    read = [integer_tiers(entry) for entry in entries]
    assert got == without_time(
        ENGINE.assess_risk(integer_tiers(row), read) for row in trades.to_pylist()
    )


@pytest.mark.threads
@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    tables(narrow=True),
    st.lists(
        st.tuples(
            tables(narrow=True), st.sampled_from([1, 2, 3]), st.sampled_from(["", "add", "merge"])
        ),
        min_size=1,
        max_size=4,
    ),
)
def test_calls_in_turn_on_one_screener_each_assess_as_screener_assess(population, calls):
    # Each table is screened twice, the index changed between the two times or not: a
    # screener goes on from what it remembers of its last call only while that holds.
    index = PopulationIndex(population.to_pylist())
    screener = Screener(index)
    for trades, threads, change in calls:
        for turn in range(2):
            want = without_time(screener.assess_many(trades.to_pylist()))
            assert without_time(results(trades, threads=threads, screener=screener)) == want
            if turn == 0 and change == "add":
                index.add(trades.to_pylist())
            elif turn == 0 and change == "merge":
                index.merge(PopulationIndex(trades.to_pylist()))


@pytest.mark.threads
def test_a_screener_goes_on_from_small_calls_to_large_ones():
    # Rows remembered by small calls, then calls too large for what those remembered: every
    # row still assesses as its dictionary, in estimate mode and against an index.
    rows = [
        {"asset_class": f"a{i % 97}", "sector": f"s{i % 13}", "liquidity_tier": i % 7}
        for i in range(40_000)
    ]
    table = pa.Table.from_pylist(rows, schema=TWIN_SCHEMA)
    for index in (None, PopulationIndex(rows[::5])):
        screener = Screener(index)
        want = without_time(screener.assess_many(rows))
        for start, stop, threads in [(0, 10, 1), (10, 300, 1), (0, 40_000, 1), (5, 39_000, 2)]:
            got = results(table.slice(start, stop - start), screener=screener, threads=threads)
            assert without_time(got) == want[start:stop]


@pytest.mark.threads
def test_calls_at_once_on_one_screener_from_several_threads():
    # Calls in flight together take turns with what the screener remembers: each call's
    # rows still assess as their dictionaries, whichever call gets it.
    import threading

    rows = [
        {"asset_class": f"a{i % 31}", "region": f"r{i % 7}", "trade_size_bucket": i % 5}
        for i in range(5_000)
    ]
    table = pa.Table.from_pylist(rows, schema=TWIN_SCHEMA)
    screener = Screener(PopulationIndex(rows[::3]))
    want = without_time(screener.assess_many(rows))
    failures = []

    def screen(threads):
        for size in (500, 5_000, 1_200):
            got = without_time(results(table.slice(0, size), screener=screener, threads=threads))
            if got != want[:size]:
                failures.append(threads)

    workers = [threading.Thread(target=screen, args=(n % 3 + 1,)) for n in range(6)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert failures == []


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(tables(narrow=True))
def test_an_index_from_columns_is_the_index_from_rows(population):
    columnar = PopulationIndex()
    columnar.add_arrow(population)
    assert columnar.to_bytes() == PopulationIndex(population.to_pylist()).to_bytes()
    columnar.add_arrow(population.slice(1))  # added to, as add() adds
    rows = PopulationIndex(population.to_pylist())
    rows.add(population.slice(1).to_pylist())
    assert columnar.to_bytes() == rows.to_bytes()


@pytest.mark.threads
@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(tables(), st.sampled_from([2, 3, 8]))
def test_an_index_counted_on_threads_is_the_index_counted_on_one(population, threads):
    # The rows repeated into one long batch and a few shorter ones, so that each batch's rows
    # are shared among the threads and the threads' counts merged.
    long = pa.concat_tables([population] * 400).combine_chunks()
    data = pa.Table.from_batches(long.to_batches(max_chunksize=3_000), long.schema)
    one = PopulationIndex()
    one.add_arrow(data)
    counted = PopulationIndex()
    counted.add_arrow(data, threads=threads)
    assert counted.to_bytes() == one.to_bytes()
    assert counted.field_counts == one.field_counts
    counted.add_arrow(population, threads=threads)  # added to, as one thread adds
    one.add_arrow(population)
    assert counted.to_bytes() == one.to_bytes()


@pytest.mark.parametrize(
    ("threads", "error"), [(0, ValueError), (1025, ValueError), ("2", TypeError)]
)
def test_the_index_thread_count(threads, error):
    index = PopulationIndex([{"sector": "x"}])
    before = index.to_bytes()
    with pytest.raises(error, match="threads"):
        index.add_arrow(pa.table({"sector": ["x"]}), threads=threads)
    with pytest.raises(TypeError):
        index.add_arrow(pa.table({"sector": ["x"]}), 2)  # keyword only
    assert index.to_bytes() == before


def test_the_index_cannot_change_while_a_screening_reads_it():
    index = PopulationIndex([{"sector": "x"}])
    schema = pa.schema([("sector", pa.string())])
    errors = []

    def batches():
        yield pa.record_batch([pa.array(["x"])], schema=schema)
        try:
            index.add([{"sector": "x"}])
        except RuntimeError as error:
            errors.append(error)
        yield pa.record_batch([pa.array(["x"])], schema=schema)

    reader = pa.RecordBatchReader.from_batches(schema, batches())
    out = pa.table(Screener(index).assess_arrow(reader)).to_pylist()
    assert "while a screening reads it" in str(errors[0])
    assert [r["k_anonymity_score"] for r in out] == [1, 1] and len(index) == 1
    index.add([{"sector": "x"}])  # and can once it is done
    assert len(index) == 2


@settings(max_examples=40, deadline=None)
@given(tables())
def test_one_batch_through_the_array_interface(table):
    assume(table.num_rows > 0)  # pyarrow cannot make some empty dictionary columns in one piece
    try:
        columns = [c.combine_chunks() for c in table.columns]
    except pa.ArrowNotImplementedError:
        # Nor concatenate a dictionary of string views whose chunks hold no entries.
        assume(False)
    batch = pa.record_batch(columns, schema=table.schema)
    assert without_time(results(batch)) == without_time(expected(pa.Table.from_batches([batch])))


def test_texts_long_enough_to_be_streamed_into_the_digest():
    # A row's JSON is digested from a kept buffer, or streamed when it would not fit; texts
    # from a few bytes to past that bound, with escapes at either end, fingerprint the same.
    rows = []
    for length in (1, 7, 8, 31, 33, 64, *range(96, 144, 3), 300, 2000):
        for edge in ("", '"', "\x01", "\\"):
            text = edge + "é" * (length // 4) + "x" * (length - length // 4) + edge
            rows.append({"sector": text, "settlement_category": text[::-1], "liquidity_tier": 3})
    table = pa.Table.from_pylist(rows)
    assert without_time(results(table)) == without_time(expected(table))


def test_result_columns_are_what_the_dictionaries_would_make():
    table = pa.table({"asset_class": ["equity", "microcap_equity"], "liquidity_tier": [1, 5]})
    out = pa.table(assess_arrow(table))
    assert out.schema == pa.Table.from_pylist(expected(table)).schema
    assert out.num_rows == len(assess_arrow(table)) == assess_arrow(table).num_rows == 2


def test_empty_input_gives_an_empty_table_with_the_columns():
    empty = pa.table({"sector": pa.array([], pa.string())})
    out = pa.table(assess_arrow(empty))
    assert out.num_rows == 0
    assert out.column_names == list(ENGINE.assess_risk({}))


@pytest.mark.parametrize(
    "columns",
    [
        # The last column of a name wins, as it does in the row dictionaries.
        [("sector", pa.array(["extractive"])), ("sector", pa.array(["financial"]))],
        [("sector", pa.array(["extractive"])), ("sector", pa.array([1.5]))],
        [("liquidity_tier", pa.array([1.5])), ("liquidity_tier", pa.array([9]))],
    ],
)
def test_repeated_column_names(columns):
    table = pa.table([c for _, c in columns], names=[n for n, _ in columns])
    assert without_time(results(table)) == without_time(expected(table))


@pytest.mark.parametrize("arrow_type", [pa.string(), pa.large_string(), pa.string_view()])
@pytest.mark.parametrize(
    "raw",
    [
        b"plain",
        b"\xe2\x82\xac",  # euro sign
        b"\xf0\x9f\x92\xb0",  # four bytes
        b"\xff",
        b"\xc0\x80",  # overlong NUL
        b"\xe0\x80\xaf",  # overlong
        b"\xed\xa0\x80",  # surrogate half
        b"\xf4\x90\x80\x80",  # above U+10FFFF
        b"\xe2\x82",  # cut short
        b"eight ascii bytes then \xff",
        b"\x80",
    ],
)
def test_text_that_is_not_utf8_reads_as_absent(raw, arrow_type):
    storage = {pa.string(): pa.binary(), pa.large_string(): pa.large_binary()}.get(
        arrow_type, pa.binary_view()
    )
    column = pa.array([raw, b"ok"], storage).view(arrow_type)
    table = pa.table({"sector": column, "region": column.dictionary_encode()})
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        rows = [{}, {"sector": "ok", "region": "ok"}]
    else:
        rows = [{"sector": text, "region": text}, {"sector": "ok", "region": "ok"}]
    assert without_time(results(table)) == without_time(ENGINE.assess_risk(r) for r in rows)


@pytest.mark.threads
def test_threads_keep_input_order_across_many_batches():
    # Enough rows for several tasks per thread, in uneven batches, some empty.
    n = 70_000
    table = pa.table(
        {
            "asset_class": pa.array([TEXTS[i % len(TEXTS)] for i in range(n)]),
            "liquidity_tier": pa.array([i % 9 for i in range(n)], pa.int16()),
            "settlement_category": pa.array([str(i) for i in range(n)]),
        }
    )
    bounds = [(0, 0), (0, 5), (5, 40_000), (40_000, 40_000), (40_000, n)]
    chunked = pa.concat_tables([table.slice(a, b - a) for a, b in bounds])
    one = without_time(results(chunked, threads=1))
    assert without_time(results(chunked, threads=7)) == one
    assert one[::997] == without_time(expected(chunked))[::997]


@pytest.mark.threads
@pytest.mark.parametrize("threads", [1, 3])
def test_each_row_has_the_version_and_the_time_of_its_assessment(threads):
    # Batches of several sizes, some empty, so that every range of rows completes its columns.
    n = 5_000
    table = pa.table({"sector": pa.array([TEXTS[i % len(TEXTS)] for i in range(n)])})
    chunked = pa.concat_tables(
        [table.slice(a, b - a) for a, b in [(0, 0), (0, 1), (1, 3000), (3000, n)]]
    )

    def now():
        return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")

    before = now()
    out = pa.table(assess_arrow(chunked, threads=threads))
    after = now()
    out.validate(full=True)
    one = ENGINE.assess_risk({})
    assert out.column("assessment_version").to_pylist() == [one["assessment_version"]] * n
    times = out.column("assessed_at").to_pylist()
    # The timestamp rule: seconds, then 9, 6 or 3 fraction digits (trailing zero groups
    # dropped, none on a whole second), in UTC; its length varies from row to row.
    form = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{9}|\.\d{6}|\.\d{3})?\+00:00")
    stamps = [one["assessed_at"], *times]
    assert all(form.fullmatch(t) for t in stamps), [t for t in stamps if not form.fullmatch(t)]
    for t in set(stamps):
        parsed = datetime.datetime.fromisoformat(t[:26] + t[-6:] if len(t) > 32 else t)
        assert parsed.utcoffset() == datetime.timedelta(0)
    assert before <= min(t[:19] for t in times) <= max(t[:19] for t in times) <= after
    assert out.column("uuid").to_pylist() == [row["uuid"] for row in expected(chunked)]


@pytest.mark.parametrize(
    ("threads", "error"),
    [
        (0, ValueError),
        (-1, ValueError),
        (1025, ValueError),
        (2**70, OverflowError),
        (2.0, TypeError),
        ("2", TypeError),
    ],
)
def test_thread_count(threads, error):
    # As for every integer argument, only a TypeError is reworded under the parameter's name.
    with pytest.raises(error, match=None if error is OverflowError else "threads"):
        assess_arrow(pa.table({"sector": ["x"]}), threads=threads)


def test_threads_is_keyword_only():
    with pytest.raises(TypeError):
        Screener().assess_arrow(pa.table({"sector": ["x"]}), 2)


def test_polars_and_pandas_frames_in_and_out():
    pl = pytest.importorskip("polars")
    pd = pytest.importorskip("pandas")
    rows = [
        {"asset_class": "equity", "liquidity_tier": 1},
        {"asset_class": None, "liquidity_tier": None},
        {"asset_class": "microcap_equity", "liquidity_tier": 5},
    ]
    want = without_time(ENGINE.assess_risk(r) for r in rows)
    out = assess_arrow(pl.DataFrame(rows))
    assert without_time(pl.DataFrame(out).to_dicts()) == want
    frame = pd.DataFrame({"asset_class": [r["asset_class"] for r in rows]})
    assert list(pa.table(assess_arrow(frame)).to_pandas()["uuid"]) == [
        ENGINE.assess_risk({"asset_class": r["asset_class"]})["uuid"] for r in rows
    ]


@pytest.mark.parametrize("string_views", [False, True])
def test_a_duckdb_result_assesses_as_its_rows(string_views):
    duckdb = pytest.importorskip("duckdb")
    con = duckdb.connect()
    if string_views:
        con.execute("SET produce_arrow_string_view = true")
        con.execute("SET arrow_output_version = '1.5'")
    # An ENUM arrives as a dictionary; a boolean in a text field, a double and integers
    # outside 32 bits read as absent, as they would in a dictionary.
    con.execute("CREATE TYPE sector_kind AS ENUM ('extractive', 'a|b', 'Technology')")
    query = """
        SELECT * FROM (VALUES
          ('equity', 'extractive'::sector_kind, 1::TINYINT, 3::UINTEGER, 2::BIGINT,
           true, 1.5::DOUBLE, 'offshore_jurisdiction', 'T+2'),
          (NULL, NULL, NULL, NULL, 5000000000::BIGINT, false, NULL, '', NULL),
          ('microcap_equity', 'a|b'::sector_kind, -1::TINYINT, 4000000000::UINTEGER,
           -3::BIGINT, NULL, 2.0, 'ünïcödé', 'T+0'),
          ('equity', 'Technology'::sector_kind, 2::TINYINT, 2::UINTEGER, 3::BIGINT,
           NULL, NULL, 'offshore_jurisdiction', 'T+2')
        ) AS t(asset_class, sector, liquidity_tier, volatility_tier, trade_size_bucket,
               region, client_profile_class, jurisdiction_class, settlement_category)
    """
    rows = pa.table(con.sql(query)).to_pylist()
    population = rows * 3
    index = PopulationIndex(population)
    for screener, oracle in [
        (Screener(), lambda row: ENGINE.assess_risk(row)),
        (Screener(index), lambda row: ENGINE.assess_risk(row, population)),
    ]:
        got = results(con.sql(query), screener)
        assert without_time(got) == without_time(oracle(row) for row in rows)


def test_a_result_can_be_read_many_times_and_outlives_its_readers():
    out = assess_arrow(pa.table({"sector": ["extractive", "financial"]}))
    first = pa.table(out)
    second = pa.table(out)
    del out
    assert first.equals(second)
    stream = pa.RecordBatchReader.from_stream(assess_arrow(pa.table({"sector": ["x"]})))
    assert stream.read_all().num_rows == 1


def test_a_stream_capsule_can_be_dropped_unread():
    out = assess_arrow(pa.table({"sector": ["x"]}))
    out.__arrow_c_stream__()
    out.__arrow_c_schema__()
    assert pa.schema(out).names == list(ENGINE.assess_risk({}))


@pytest.mark.parametrize(
    ("data", "error", "match"),
    [
        (object(), TypeError, "PyCapsule interface"),
        ([{"sector": "x"}], TypeError, "PyCapsule interface"),
        (pa.array(["x"]), ValueError, "struct"),
        (pa.chunked_array([pa.array([1])]), ValueError, "struct"),
    ],
)
def test_data_that_is_not_a_table(data, error, match):
    with pytest.raises(error, match=match):
        assess_arrow(data)


@pytest.mark.parametrize(
    "column",
    [
        pa.RunEndEncodedArray.from_arrays(
            pa.array([2, 3], pa.int32()), pa.array(["extractive", "financial"])
        ),
        pa.UnionArray.from_sparse(
            pa.array([0, 1, 0], pa.int8()),
            [pa.array(["extractive", "x", "financial"]), pa.array([1, 2, 3])],
        ),
    ],
    ids=["run-end encoded", "union"],
)
def test_layouts_whose_values_a_dictionary_would_hold_are_refused(column):
    # Their rows hold readable values (to_pylist gives texts), so reading them as absent would
    # lower the risk; they are refused instead.
    with pytest.raises(ValueError, match="column 'sector' is"):
        assess_arrow(pa.table({"sector": column}))
    # A later column of the same name is the one read.
    table = pa.table([column, pa.array(["a", "b", "c"])], names=["sector", "sector"])
    assert without_time(results(table)) == without_time(expected(table))


def test_a_null_row_is_an_error_naming_its_batch_and_row():
    struct = pa.struct([("sector", pa.string())])
    rows = pa.chunked_array(
        [pa.array([{"sector": "x"}], struct), pa.array([{"sector": "x"}, None], struct)]
    )
    with pytest.raises(ValueError, match="batch 1, record batch: row 1 is null"):
        assess_arrow(rows)


def test_a_failing_stream_raises_its_error():
    schema = pa.schema([("sector", pa.string())])

    def batches():
        yield pa.record_batch([pa.array(["x"])], schema=schema)
        raise OSError("disk gone")

    reader = pa.RecordBatchReader.from_batches(schema, batches())
    with pytest.raises(Exception, match="disk gone"):
        assess_arrow(reader)


@pytest.mark.threads
def test_threads_that_share_what_they_remember_give_each_row_its_own_assessment():
    # Threads find rows that other threads scored, in one memo for the call, while rows are
    # still being written to it; a call goes on from what the last one remembered, whatever
    # its threads. Thousands of distinct rows with assessments of their own, repeated at
    # random, in many short ranges of rows.
    import random

    generator = random.Random(12)
    distinct = [
        {
            "asset_class": f"a{i % 41}",
            "sector": f"s{i % 53}",
            "region": f"r{i % 7}",
            "liquidity_tier": i % 5,
            "settlement_category": f"c{i}",
        }
        for i in range(6_000)
    ]
    population = [dict(row, settlement_category=f"p{i % 3}") for i, row in enumerate(distinct)]
    screener = Screener(PopulationIndex(population[::2] * 2 + population[::7]))
    by_row = without_time(screener.assess_many(distinct))
    assert len({tuple(r["blocking_reasons"]) for r in by_row}) >= 20
    for threads, size in [(8, 150_000), (3, 40_000), (8, 150_000), (1, 20_000), (6, 90_000)]:
        picks = [generator.randrange(len(distinct)) for _ in range(size)]
        table = pa.Table.from_pylist([distinct[i] for i in picks], schema=TWIN_SCHEMA)
        chunked = pa.concat_tables([table.slice(a, 3_001) for a in range(0, size, 3_001)])
        got = without_time(results(chunked, screener=screener, threads=threads))
        assert got == [by_row[i] for i in picks]


# Rows that agree in all but what a loose comparison of rows would lose: an absent field
# against an empty text or a 0, "|" moved from one field to the next, a text moved to another
# field, case, texts longer than the 255 bytes a remembered row may hold. Repeated rows take
# the assessment of an earlier equal row, so each of these must still get its own.
NEAR_TWINS = [
    ({"sector": ""}, {}),
    ({"asset_class": "a|b", "sector": "c"}, {"asset_class": "a", "sector": "b|c"}),
    ({"sector": "extractive"}, {"region": "extractive"}),
    ({"liquidity_tier": 0, "sector": "x"}, {"sector": "x"}),
    ({"liquidity_tier": 5, "volatility_tier": 0}, {"liquidity_tier": 5, "trade_size_bucket": 0}),
    ({"client_profile_class": "Corporate"}, {"client_profile_class": "corporate"}),
    ({"sector": "x" * 300, "liquidity_tier": 2**31 - 1}, {"sector": "x" * 299}),
]
TWIN_SCHEMA = pa.schema([(f, pa.int64() if f in INT_FIELDS else pa.string()) for f in FIELDS])


@pytest.mark.threads
@pytest.mark.parametrize(
    "screener_options",
    [
        {},
        {"population": True},
        # Reasons too long for a remembered row: a threshold written out in 301 digits.
        {"l_threshold": 1e300, "k_threshold": 2**31 - 1},
    ],
    ids=["estimate", "index", "long-reasons"],
)
def test_repeated_rows_get_their_own_assessment(screener_options):
    options = dict(screener_options)
    twins = [row for pair in NEAR_TWINS for row in pair]
    index = PopulationIndex(twins * 3 + twins[::2]) if options.pop("population", False) else None
    screener = Screener(index, **options)
    # Twins side by side and apart, over several ranges of rows that threads score apart.
    rows = (twins + twins[::-1] + twins[::3]) * 1500
    table = pa.Table.from_pylist(rows, schema=TWIN_SCHEMA)
    want = without_time(screener.assess_many(table.to_pylist()))
    assert len({r["uuid"] for r in want}) == len(twins)
    for threads in (1, 3, 8):
        assert without_time(results(table, screener=screener, threads=threads)) == want


def test_rows_whose_reasons_are_too_many_to_keep():
    # Forty groups of 1 to 40 entries, each entry with attributes of its own: each group
    # has its own k and l, so with thresholds that no row meets, each row has reasons of its
    # own, those of l over 300 bytes long. In a short table, a scorer can keep few of them.
    population = [
        {
            "asset_class": f"group {g}",
            "client_profile_class": f"c{e}",
            "jurisdiction_class": f"j{e}",
        }
        for g in range(40)
        for e in range(g + 1)
    ]
    screener = Screener(PopulationIndex(population), l_threshold=1e300, k_threshold=2**31 - 1)
    rows = [{"asset_class": f"group {g}"} for g in range(40)] * 3
    table = pa.Table.from_pylist(rows, schema=TWIN_SCHEMA)
    want = without_time(screener.assess_many(table.to_pylist()))
    assert len({tuple(r["blocking_reasons"]) for r in want}) == 40
    assert without_time(results(table, screener=screener)) == want
