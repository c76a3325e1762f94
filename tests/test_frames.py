"""assess_frame: pandas and polars frames screened row for row as their trade dictionaries.

A float tier column (what pandas makes of integers with a gap) would read as absent in every
row; the frame helper screens its whole numbers as integers and reports what it converted and
what it could not read.
"""

from __future__ import annotations

import math

import pytest

pytest.importorskip("pyarrow")

from trade_anonymity import FrameReport, PopulationIndex, Screener, assess_frame

SCREENER = Screener(
    PopulationIndex(
        [{"asset_class": "equity", "liquidity_tier": 5, "client_profile_class": "C"}] * 3
    )
)


def without_time(rows):
    return [{k: v for k, v in row.items() if k != "assessed_at"} for row in rows]


# Each tier cell, and what a trade dictionary holding the integer would read (None: absent).
TIER_CELLS = [
    (5.0, 5),
    (float("nan"), None),
    (2.5, None),
    (math.inf, None),
    (3e9, None),
    (-1.0, -1),
    (0.0, 0),
]


def expected(readings):
    return without_time(
        SCREENER.assess(
            {"asset_class": "equity", "liquidity_tier": v}
            if v is not None
            else {"asset_class": "equity"}
        )
        for v in readings
    )


def test_pandas_float_tiers_are_screened_as_integers():
    pd = pytest.importorskip("pandas")
    cells = [c for c, _ in TIER_CELLS]
    frame = pd.DataFrame(
        {"asset_class": ["equity"] * len(cells), "liquidity_tier": cells, "other": 1},
        index=[f"t{i}" for i in range(len(cells))],
    )
    result, report = assess_frame(frame, SCREENER)
    assert list(result.index) == list(frame.index)
    rows = result.to_dict("records")
    for row in rows:
        row["blocking_reasons"] = list(row["blocking_reasons"])
    assert without_time(rows) == expected(r for _, r in TIER_CELLS)
    assert report == FrameReport(converted={"liquidity_tier": 3}, unreadable={"liquidity_tier": 3})


def test_pandas_mixed_columns_read_as_dictionaries_would():
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame(
        {
            "asset_class": ["equity", 7, None, "equity", "equity", "equity"],
            "liquidity_tier": [5, 5.0, None, "5", 2.5, True],
        }
    )
    result, report = assess_frame(frame, SCREENER)
    want = without_time(
        SCREENER.assess(row)
        for row in [
            {"asset_class": "equity", "liquidity_tier": 5},
            {"liquidity_tier": 5},
            {},
            {"asset_class": "equity"},
            {"asset_class": "equity"},
            {"asset_class": "equity", "liquidity_tier": 1},
        ]
    )
    assert list(result["uuid"]) == [w["uuid"] for w in want]
    assert list(result["k_anonymity_score"]) == [w["k_anonymity_score"] for w in want]
    assert report == FrameReport(converted={"liquidity_tier": 1}, unreadable={"liquidity_tier": 2})


def test_polars_float_tiers_are_screened_as_integers():
    pl = pytest.importorskip("polars")
    cells = [c for c, _ in TIER_CELLS] + [None]
    frame = pl.DataFrame(
        {"asset_class": ["equity"] * len(cells), "liquidity_tier": cells},
        schema={"asset_class": pl.String, "liquidity_tier": pl.Float64},
    )
    result, report = assess_frame(frame, SCREENER, threads=2)
    assert isinstance(result, pl.DataFrame)
    assert without_time(result.to_dicts()) == expected([r for _, r in TIER_CELLS] + [None])
    assert report == FrameReport(converted={"liquidity_tier": 3}, unreadable={"liquidity_tier": 3})


def test_integer_columns_need_no_conversion_and_empty_frames_work():
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame({"liquidity_tier": pd.array([5, None], dtype="Int64")})
    result, report = assess_frame(frame, SCREENER)
    assert report == FrameReport({}, {})
    assert list(result["uuid"]) == [
        SCREENER.assess({"liquidity_tier": 5})["uuid"],
        SCREENER.assess({})["uuid"],
    ]
    empty, _ = assess_frame(pd.DataFrame({"sector": pd.Series([], dtype=object)}), SCREENER)
    assert len(empty) == 0 and "blocking_reasons" in empty.columns


def test_other_objects_are_refused():
    with pytest.raises(TypeError, match="pandas or polars"):
        assess_frame([{"sector": "x"}], SCREENER)
