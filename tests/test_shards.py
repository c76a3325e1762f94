"""An index split into shards by the grouping key: every trade gets from its shard the counts it
gets from the whole population, and the shards merged again are the index."""

from __future__ import annotations

import pytest
from _core import RiskEngineCore

import spark_data
from trade_anonymity import PopulationIndex, Screener
from trade_fields import FULL_TRADE

pa = pytest.importorskip("pyarrow")

# Texts holding "|" (ambiguous keys and their profiles), absent fields, one hot group.
HAND_MADE = [
    dict(FULL_TRADE),
    dict(FULL_TRADE),
    dict(FULL_TRADE, sector="a|b", region="c"),
    dict(FULL_TRADE, sector="a", region="b|c"),
    {"sector": "energy"},
    {},
    *[dict(FULL_TRADE, volatility_tier=tier) for tier in range(5)],
]


def without_time(result):
    return {name: value for name, value in result.items() if name != "assessed_at"}


@pytest.mark.parametrize(
    "population, trades",
    [
        (HAND_MADE, [*HAND_MADE, dict(FULL_TRADE, sector="a|b|c"), {"region": "nowhere"}]),
        (
            spark_data.table(seed=3, count=6_000).to_pylist(),
            spark_data.table(seed=4, count=1_500, novel=0.1).to_pylist(),
        ),
    ],
    ids=["hand-made", "generated"],
)
@pytest.mark.parametrize("count", [1, 2, 7, 64])
def test_each_trade_reads_its_shard_as_the_whole(population, trades, count):
    index = PopulationIndex(population)
    parts = [PopulationIndex.from_bytes(blob) for blob in index.shards(count)]
    assert len(parts) == count

    merged = PopulationIndex()
    for part in parts:
        merged.merge(part)
    assert merged.to_bytes() == index.to_bytes()
    assert sum(part.group_count for part in parts) == index.group_count

    columns = pa.Table.from_pylist(trades, schema=spark_data.SCHEMA)
    shards = PopulationIndex.shard_numbers(columns, count)
    assert len(shards) == len(trades) and all(0 <= shard < count for shard in shards)
    engine = RiskEngineCore()
    for trade, shard in zip(trades, shards, strict=True):
        got = Screener(parts[shard]).assess(trade)
        assert without_time(got) == without_time(engine.assess_risk(trade, population)), trade


def test_shard_numbers_do_not_depend_on_other_columns_or_batches():
    trades = spark_data.table(seed=5, count=800)
    numbers = PopulationIndex.shard_numbers(trades, 5)
    extra = trades.append_column("note", pa.array(["x"] * len(trades)))
    assert PopulationIndex.shard_numbers(extra.select(extra.column_names[::-1]), 5) == numbers
    rebatched = pa.Table.from_batches(trades.to_batches(max_chunksize=77))
    assert PopulationIndex.shard_numbers(rebatched, 5) == numbers


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda index: index.shards(0), ValueError),
        (lambda index: index.shards(-3), ValueError),
        (lambda index: index.shards(1 << 21), ValueError),
        (lambda index: index.shards("2"), TypeError),
        (lambda index: index.shards(), TypeError),
        (lambda index: PopulationIndex.shard_numbers(pa.table({"sector": ["x"]}), 0), ValueError),
        (lambda index: PopulationIndex.shard_numbers([{"sector": "x"}], 2), TypeError),
    ],
)
def test_argument_errors(call, error):
    with pytest.raises(error):
        call(PopulationIndex(HAND_MADE))


def test_an_empty_index_splits_into_empty_shards():
    parts = [PopulationIndex.from_bytes(blob) for blob in PopulationIndex().shards(3)]
    assert [len(part) for part in parts] == [0, 0, 0]
