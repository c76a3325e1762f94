"""Malformed Arrow structures built by hand: each is a ValueError, never a read out of bounds.

A two-row batch {sector: string, liquidity_tier: int64} is built through the C data interface
directly; each case breaks one promise of the interface.  The sanitizer run turns any read
outside the buffers into a failure.
"""

from __future__ import annotations

import pytest

pa = pytest.importorskip("pyarrow")

from _core import RiskEngineCore  # noqa: E402

from arrow_c import (  # noqa: E402
    CArray,
    CSchema,
    HandBuilt,
    bits,
    int32s,
    int64s,
    string_column,
    struct_of,
    view,
)
from trade_anonymity import PopulationIndex, Screener  # noqa: E402


def assess_arrow(data, threads=1):
    return Screener().assess_arrow(data, threads=threads)


def batch(sector=None, tier=None, *, schema=None, rows=2, **struct_fields):
    sector = sector or string_column(b"extractive", b"financial")
    tier = tier or CArray(2, [None, int64s(5, 1)])
    schema = schema or struct_of({"sector": CSchema("u"), "liquidity_tier": CSchema("l")})
    array = CArray(rows, [None], children=[sector, tier], **struct_fields)
    return HandBuilt(schema, array)


def test_the_hand_built_batch_reads_like_pyarrows():
    engine = RiskEngineCore()
    got = pa.table(assess_arrow(batch())).to_pylist()
    want = [
        engine.assess_risk({"sector": "extractive", "liquidity_tier": 5}),
        engine.assess_risk({"sector": "financial", "liquidity_tier": 1}),
    ]
    assert [r["uuid"] for r in got] == [r["uuid"] for r in want]


def views_column(elements, data_buffers, sizes, *, n_buffers=None):
    buffers = [None, b"".join(elements), *data_buffers, int64s(*sizes)]
    if n_buffers is not None:
        buffers = buffers[:n_buffers]
    return CArray(len(elements), buffers)


def view_schema():
    return struct_of({"sector": CSchema("vu"), "liquidity_tier": CSchema("l")})


def dict_schema():
    return struct_of(
        {"sector": CSchema("c", dictionary=CSchema("u")), "liquidity_tier": CSchema("l")}
    )


LONG = b"a text longer than twelve bytes"


def dictionary_column(*indices):
    return CArray(
        len(indices),
        [None, bytes(i & 0xFF for i in indices)],
        dictionary=string_column(b"extractive", b"financial"),
    )


CASES = {
    # The batch itself.
    "negative length": lambda: batch(rows=-1),
    "negative offset": lambda: batch(offset=-1),
    "offset plus length overflows": lambda: batch(rows=2**62, offset=2**62),
    "more rows than its columns": lambda: batch(rows=3),
    "a null row without a validity buffer": lambda: batch(null_count=1),
    "schema with a column the batch lacks": lambda: HandBuilt(
        struct_of({"sector": CSchema("u"), "liquidity_tier": CSchema("l"), "region": CSchema("u")}),
        CArray(2, [None], children=[string_column(b"a", b"b"), CArray(2, [None, int64s(1, 2)])]),
    ),
    "batch without its buffer": lambda: HandBuilt(
        struct_of({"sector": CSchema("u")}), CArray(2, [], children=[string_column(b"a", b"b")])
    ),
    # A string column.
    "decreasing offsets": lambda: batch(string_column(b"", offsets=[0, 5, 2])),
    "negative first offset": lambda: batch(string_column(b"xxxxx", offsets=[-4, 1, 5])),
    "negative column length": lambda: batch(CArray(-2, [None, int32s(0, 1, 2), b"ab"])),
    "missing offsets buffer": lambda: batch(CArray(2, [None, None, b"ab"])),
    "missing data buffer": lambda: batch(CArray(2, [None, int32s(0, 1, 2), None])),
    "two buffers for a string": lambda: batch(CArray(2, [None, int32s(0, 1, 2)])),
    "four buffers for a string": lambda: batch(CArray(2, [None, int32s(0, 1, 2), b"ab", b""])),
    "nulls counted without a validity buffer": lambda: batch(
        CArray(2, [None, int32s(0, 1, 2), b"ab"], null_count=1)
    ),
    "column shorter than the batch": lambda: batch(string_column(b"a")),
    "a child of a string": lambda: batch(
        CArray(2, [None, int32s(0, 1, 2), b"ab"], children=[string_column(b"a", b"b")])
    ),
    # An integer column.
    "missing integer data": lambda: batch(tier=CArray(2, [None, None])),
    "one buffer for an integer": lambda: batch(tier=CArray(2, [None])),
    # A string_view column.
    "view into a buffer that does not exist": lambda: batch(
        views_column([view(len(LONG), buffer=1), view(2, inline=b"ok")], [LONG], [len(LONG)]),
        schema=view_schema(),
    ),
    "view past the end of its buffer": lambda: batch(
        views_column([view(len(LONG), offset=1), view(2, inline=b"ok")], [LONG], [len(LONG)]),
        schema=view_schema(),
    ),
    "view with a negative offset": lambda: batch(
        views_column([view(len(LONG), offset=-1), view(2, inline=b"ok")], [LONG], [len(LONG)]),
        schema=view_schema(),
    ),
    "view with a negative size": lambda: batch(
        views_column([view(-5), view(2, inline=b"ok")], [LONG], [len(LONG)]),
        schema=view_schema(),
    ),
    "views without the sizes buffer": lambda: batch(
        views_column([view(2, inline=b"ok"), view(2, inline=b"ok")], [], [], n_buffers=1),
        schema=view_schema(),
    ),
    # A dictionary column.
    "dictionary index past the end": lambda: batch(dictionary_column(0, 2), schema=dict_schema()),
    "negative dictionary index": lambda: batch(dictionary_column(0, -1), schema=dict_schema()),
    "dictionary missing": lambda: batch(CArray(2, [None, bytes([0, 1])]), schema=dict_schema()),
    "dictionary with bad offsets": lambda: batch(
        CArray(2, [None, bytes([0, 1])], dictionary=string_column(b"", offsets=[0, 9, 1])),
        schema=dict_schema(),
    ),
    "a dictionary where none is declared": lambda: batch(
        CArray(2, [None, int32s(0, 1, 2), b"ab"], dictionary=string_column(b"a"))
    ),
}


@pytest.mark.threads
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("case", CASES)
def test_malformed_arrow_is_a_value_error(case, threads):
    # On 8 threads a lone batch's columns are checked on threads of their own.
    with pytest.raises(ValueError, match="invalid Arrow data"):
        assess_arrow(CASES[case](), threads)


@pytest.mark.threads
def test_the_first_malformed_column_is_reported_whatever_the_threads():
    def two_bad_columns():
        return batch(string_column(b"", offsets=[0, 5, 2]), CArray(2, [None, None]))

    messages = set()
    for threads in (1, 8, 1, 8):
        with pytest.raises(ValueError, match="invalid Arrow data") as raised:
            assess_arrow(two_bad_columns(), threads)
        messages.add(str(raised.value))
    assert len(messages) == 1
    assert "sector" in messages.pop()


def test_a_malformed_batch_leaves_the_index_unchanged():
    index = PopulationIndex([{"sector": "extractive"}])
    before = index.to_bytes()
    with pytest.raises(ValueError, match="invalid Arrow data"):
        index.add_arrow(CASES["decreasing offsets"]())
    assert index.to_bytes() == before


def test_a_released_array_is_refused():
    data = batch()
    data.array.struct.release = type(data.array.struct.release)()
    with pytest.raises(ValueError, match="already consumed"):
        assess_arrow(data)


def test_a_null_row_marked_in_the_validity_buffer():
    data = batch(null_count=1)
    data.array = CArray(2, [bits(True, False)], null_count=1, children=data.array.children)
    with pytest.raises(ValueError, match="row 1 is null"):
        assess_arrow(data)


@pytest.mark.parametrize("fmt", ["g", "z", "+l", "tss:", "d:5,2", "an unknown format", "+w:3"])
def test_columns_of_other_types_are_never_read(fmt):
    # Garbage in a column of a type the fields do not read is never looked at.
    schema = struct_of({"sector": CSchema(fmt), "liquidity_tier": CSchema("l")})
    garbage = CArray(-7, [None, None], offset=-3)
    out = pa.table(assess_arrow(batch(garbage, schema=schema))).to_pylist()
    engine = RiskEngineCore()
    assert [r["uuid"] for r in out] == [
        engine.assess_risk({"liquidity_tier": 5})["uuid"],
        engine.assess_risk({"liquidity_tier": 1})["uuid"],
    ]
    # Counting such a column's values for the population's check does not look into it
    # either: its structure does not let its nulls be read, so each row gives it a value.
    index = PopulationIndex()
    fresh = struct_of({"sector": CSchema(fmt), "liquidity_tier": CSchema("l")})
    index.add_arrow(batch(CArray(-7, [None, None], offset=-3), schema=fresh))
    assert len(index) == 2
    assert index.field_counts["sector"] == (0, 2)


def test_a_schema_that_is_not_a_struct():
    with pytest.raises(ValueError, match="struct"):
        assess_arrow(HandBuilt(CSchema("u"), string_column(b"a")))
