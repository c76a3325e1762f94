"""validate_enrichment: the population table, the verdict against k_minimum
and the result dictionary."""

import pytest

import _core

from trade_fields import ENRICHMENT_KEYS, Boom, Index

# (sector, sub-sector or None, k in EU, US, APAC); None where the key is not
# in the table and the default of 5 applies.
TABLE = [
    ("Communication Services", None, 15, 20, None),
    ("Communication Services", "Entertainment", None, 10, None),
    ("Communication Services", "Streaming", None, 5, None),
    ("Communication Services", "Telecom", 8, None, None),
    ("Consumer Discretionary", None, 30, 40, None),
    ("Consumer Discretionary", "Apparel", 6, 10, None),
    ("Consumer Discretionary", "Automobiles", 8, 7, None),
    ("Consumer Discretionary", "E-Commerce", 5, 8, None),
    ("Consumer Discretionary", "Luxury Goods", 4, 6, None),
    ("Consumer Staples", None, 25, 35, None),
    ("Consumer Staples", "Food & Beverage", 10, 15, None),
    ("Consumer Staples", "Household Products", 6, None, None),
    ("Consumer Staples", "Retail", None, 12, None),
    ("Energy", None, 15, 20, None),
    ("Energy", "Oil & Gas", 8, 12, None),
    ("Financials", None, 40, 45, None),
    ("Financials", "Asset Management", 6, 10, None),
    ("Financials", "Banking", 20, 18, None),
    ("Financials", "Conglomerate", None, 3, None),
    ("Financials", "Insurance", 14, None, None),
    ("Financials", "Investment Banking", None, 8, None),
    ("Financials", "Payments", None, 6, None),
    ("Healthcare", None, 35, 50, None),
    ("Healthcare", "Biotechnology", 6, 12, None),
    ("Healthcare", "Life Sciences", 4, None, None),
    ("Healthcare", "Medical Devices", 5, 10, None),
    ("Healthcare", "Pharmaceuticals", 12, 15, None),
    ("Industrials", None, 30, 40, None),
    ("Industrials", "Aerospace", 4, 8, None),
    ("Industrials", "Building Products", 4, None, None),
    ("Industrials", "Conglomerate", 4, 6, None),
    ("Industrials", "Electrical Equipment", 5, None, None),
    ("Industrials", "Machinery", 6, None, None),
    ("Industrials", "Testing & Inspection", 3, None, None),
    ("Materials", None, 20, 25, None),
    ("Materials", "Chemicals", 8, 10, None),
    ("Materials", "Construction Materials", 5, None, None),
    ("Materials", "Mining", None, None, 6),
    ("Materials", "Mining & Commodities", 5, None, None),
    ("Materials", "Specialty Chemicals", 4, None, None),
    ("Technology", None, 25, 60, None),
    ("Technology", "Consumer Electronics", 4, 8, None),
    ("Technology", "Enterprise Software", 5, 15, None),
    ("Technology", "Financial Software", 3, None, None),
    ("Technology", "Internet Services", None, 6, None),
    ("Technology", "Semiconductors", 4, 18, None),
    ("Technology", "Social Media", None, 4, None),
    ("Technology", "Software", None, 25, None),
]
REGIONS = ("EU", "US", "APAC")
CELLS = [
    (sector, sub, region, k)
    for sector, sub, *ks in TABLE
    for region, k in zip(REGIONS, ks)
]
ENTRIES = [cell for cell in CELLS if cell[3] is not None]
MISSING = [cell[:3] for cell in CELLS if cell[3] is None]


def cell_id(cell):
    return "|".join(str(part) for part in cell[:3])


def test_table_encoding_is_complete():
    assert len(ENTRIES) == 74
    assert sum(sub is None for _, sub, _, _ in ENTRIES) == 18
    assert [region for _, _, region, _ in ENTRIES].count("EU") == 38
    assert [region for _, _, region, _ in ENTRIES].count("US") == 35
    assert sum(k == 5 for *_, k in ENTRIES) == 7


@pytest.mark.parametrize("sector, sub, region, k", ENTRIES, ids=[cell_id(c) for c in ENTRIES])
def test_every_table_entry(engine, sector, sub, region, k):
    r = engine.validate_enrichment(sector, sub, region)
    assert r["k_score"] == k
    assert r["safe"] is (k >= 5)
    # Just above and at the count decide the verdict.
    assert engine.validate_enrichment(sector, sub, region, k)["safe"] is True
    assert engine.validate_enrichment(sector, sub, region, k + 1)["safe"] is False
    if sub is None:
        assert engine.validate_enrichment(sector, "", region)["k_score"] == k


@pytest.mark.parametrize("sector, sub, region", MISSING, ids=[cell_id(c) for c in MISSING])
def test_cells_not_in_the_table_default_to_5(engine, sector, sub, region):
    assert engine.validate_enrichment(sector, sub, region)["k_score"] == 5


@pytest.mark.parametrize(
    "sector, sub, region",
    [
        ("technology", "Software", "US"),
        ("Technology", "software", "US"),
        ("Technology", "Software", "us"),
        ("Technology", "Software", "US "),
        (" Technology", "Software", "US"),
        ("Technology", "Software ", "US"),
        ("Technology", None, "US "),
        ("Technology", " ", "US"),
        ("Technology", "Software", "APAC"),
        ("Materials", "Mining", "EU"),
        ("Materials", "Mining", "US"),
        ("Technology|Software", None, "US"),
        ("Technology", "Software|US", ""),
        ("Technology", "Software\x00", "US"),
        ("", None, ""),
        ("Energy", "Oil and Gas", "EU"),
    ],
)
def test_misses_get_the_default(engine, sector, sub, region):
    r = engine.validate_enrichment(sector, sub, region)
    assert r["k_score"] == 5
    assert r["safe"] is True
    assert r["recommendation"] == "Safe to include sub-sector: k=5 >= 5"


@pytest.mark.parametrize(
    "args, safe, k, recommendation",
    [
        (("Technology", "Software", "US"), True, 25, "Safe to include sub-sector: k=25 >= 5"),
        (("Financials", "Conglomerate", "US"), False, 3, "Do NOT include sub-sector: k=3 < 5"),
        (("Technology", "Software", "EU", 6), False, 5, "Do NOT include sub-sector: k=5 < 6"),
        (("Technology", None, "US", 60), True, 60, "Safe to include sub-sector: k=60 >= 60"),
        (("Technology", None, "US", 61), False, 60, "Do NOT include sub-sector: k=60 < 61"),
        (("Financials", "Conglomerate", "US", 3), True, 3, "Safe to include sub-sector: k=3 >= 3"),
        (("Financials", "Conglomerate", "US", -1), True, 3, "Safe to include sub-sector: k=3 >= -1"),
        (("Energy", None, "EU", -2147483648), True, 15,
         "Safe to include sub-sector: k=15 >= -2147483648"),
        (("Energy", None, "EU", 2147483647), False, 15,
         "Do NOT include sub-sector: k=15 < 2147483647"),
        (("Energy", None, "EU", True), True, 15, "Safe to include sub-sector: k=15 >= 1"),
        (("Energy", None, "EU", False), True, 15, "Safe to include sub-sector: k=15 >= 0"),
        (("Energy", None, "EU", 0), True, 15, "Safe to include sub-sector: k=15 >= 0"),
    ],
)
def test_verdict_and_recommendation(engine, args, safe, k, recommendation):
    r = engine.validate_enrichment(*args)
    assert r["safe"] is safe
    assert r["k_score"] == k
    assert r["recommendation"] == recommendation


def test_k_minimum_61_is_unsafe_and_3_safe_everywhere(engine):
    for sector, sub, region, _ in CELLS:
        assert engine.validate_enrichment(sector, sub, region, 61)["safe"] is False
        assert engine.validate_enrichment(sector, sub, region, 3)["safe"] is True
        assert engine.validate_enrichment(sector, sub, region, -5)["safe"] is True


class RaisingIndex:
    def __index__(self):
        raise Boom("index exploded")


def test_k_minimum_conversions(engine):
    r = engine.validate_enrichment("Energy", None, "EU", Index(16))
    assert r["safe"] is False
    assert r["recommendation"] == "Do NOT include sub-sector: k=15 < 16"
    r = engine.validate_enrichment("Energy", None, "EU", k_minimum=Index(-7))
    assert r["recommendation"] == "Safe to include sub-sector: k=15 >= -7"


@pytest.mark.parametrize(
    "k_minimum, error, message",
    [
        (2147483648, OverflowError, "out of range integral type conversion attempted"),
        (-2147483649, OverflowError, "out of range integral type conversion attempted"),
        (Index(2**40), OverflowError, "out of range integral type conversion attempted"),
        (2**63, OverflowError, "Python int too large to convert to C long"),
        (5.0, TypeError,
         "argument 'k_minimum': 'float' object cannot be interpreted as an integer"),
        ("5", TypeError, "argument 'k_minimum': 'str' object cannot be interpreted as an integer"),
        (None, TypeError,
         "argument 'k_minimum': 'NoneType' object cannot be interpreted as an integer"),
        (RaisingIndex(), Boom, "index exploded"),
    ],
)
def test_k_minimum_refused(engine, k_minimum, error, message):
    with pytest.raises(error) as info:
        engine.validate_enrichment("Energy", None, "EU", k_minimum)
    assert type(info.value) is error
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args, message",
    [
        ((None, None, "EU"), "argument 'sector': 'NoneType' object cannot be converted to 'PyString'"),
        (("Energy", None, 5), "argument 'region': 'int' object cannot be converted to 'PyString'"),
        (("Energy", b"Oil", "EU"),
         "argument 'sub_sector': 'bytes' object cannot be converted to 'PyString'"),
        (("Energy", None, None),
         "argument 'region': 'NoneType' object cannot be converted to 'PyString'"),
        # The first argument in parameter order is the one named.
        ((1, 2, 3, 5.0), "argument 'sector': 'int' object cannot be converted to 'PyString'"),
        (("Energy", 2, 3, 5.0), "argument 'sub_sector': 'int' object cannot be converted to 'PyString'"),
        (("Energy", None, "EU", 5.0),
         "argument 'k_minimum': 'float' object cannot be interpreted as an integer"),
    ],
)
def test_text_arguments_refused(engine, args, message):
    with pytest.raises(TypeError) as info:
        engine.validate_enrichment(*args)
    assert str(info.value) == message


def test_unencodable_text_raises_unicode_error_unchanged(engine):
    with pytest.raises(UnicodeEncodeError):
        engine.validate_enrichment("Energy", "\ud800", "EU")
    with pytest.raises(UnicodeEncodeError):
        engine.validate_enrichment("Energy", None, "EU\udfff", 2**40)


class Text(str):
    def __str__(self):
        return "not this"


def test_result_keys_types_and_fresh_texts(engine):
    sector, sub, region = Text("Technology"), Text("Software"), Text("US")
    r = engine.validate_enrichment(sector, sub, region)
    assert type(r) is dict
    assert tuple(r) == ENRICHMENT_KEYS
    assert r == {"safe": True, "k_score": 25,
                 "recommendation": "Safe to include sub-sector: k=25 >= 5",
                 "sector": "Technology", "sub_sector": "Software", "region": "US"}
    assert type(r["k_score"]) is int
    for key, arg in (("sector", sector), ("sub_sector", sub), ("region", region)):
        assert type(r[key]) is str
        assert r[key] is not arg
    plain = "Energy and more " * 3
    assert engine.validate_enrichment(plain, None, "EU")["sector"] is not plain


def test_none_and_empty_sub_sector_differ_only_in_the_echo(engine):
    with_none = engine.validate_enrichment("Technology", None, "US")
    with_empty = engine.validate_enrichment("Technology", "", "US")
    assert with_none["sub_sector"] is None
    assert with_empty["sub_sector"] == ""
    with_empty["sub_sector"] = None
    assert with_none == with_empty
    assert with_none["k_score"] == 60


def test_non_ascii_texts_round_trip(engine):
    r = engine.validate_enrichment("Énergie", "Öl & Gas \U0001f6e2", "EU")
    assert (r["sector"], r["sub_sector"], r["region"]) == ("Énergie", "Öl & Gas \U0001f6e2", "EU")
    assert r["k_score"] == 5


def test_engine_thresholds_play_no_part():
    engines = [_core.RiskEngineCore(), _core.RiskEngineCore(100, float("nan"), -1.0),
               _core.RiskEngineCore(k_threshold=-2147483648)]
    for args in (("Technology", "Software", "US"), ("Financials", "Conglomerate", "US", 3),
                 ("Materials", "Mining", "APAC", 7), ("x", None, "y")):
        results = [e.validate_enrichment(*args) for e in engines]
        assert results[0] == results[1] == results[2]
