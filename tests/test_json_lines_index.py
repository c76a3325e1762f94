"""A population's JSON Lines counted by the engine's own JSON reader: exactly the index that
reading each line with json.loads and counting the dictionaries gives, with the same records
left out."""

import json

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from trade_anonymity import PopulationIndex
from trade_anonymity.screening.population import _add_json_lines
from trade_anonymity.records._json import parse_line
from trade_fields import FIELDS

TIERS = ("liquidity_tier", "volatility_tier", "trade_size_bucket")


def by_json_loads(text, first=1):
    """The index and error records of the lines as the dictionary path reads them."""
    entries, errors = [], []
    for number, raw in enumerate(text.split(b"\n"), first):
        record = parse_line(number, raw)
        if record is None:
            continue
        if record.value is None:
            errors.append((number, record.error))
        else:
            entries.append(record.value)
    return PopulationIndex(entries).to_bytes(), errors


def assert_read_alike(text):
    index = PopulationIndex()
    errors, lines = _add_json_lines(index, [text])
    assert lines == text.count(b"\n") + 1
    assert (index.to_bytes(), errors) == by_json_loads(text)
    # In two texts, cut at a line feed, the second's lines are numbered on from the first's.
    cut = text.find(b"\n", len(text) // 2)
    if cut >= 0:
        index = PopulationIndex()
        errors, _ = _add_json_lines(index, [text[:cut], text[cut + 1 :]])
        assert (index.to_bytes(), errors) == by_json_loads(text)


RAW_VALUES = [
    "-0", "-0.0", "0", "1.0", "1e2", "1E0", "true", "false", "null",
    "2147483647", "2147483648", "-2147483648", "-2147483649",
    "9223372036854775807", "18446744073709551615", "99999999999999999999", "-99999999999999999999",
    "NaN", "-Infinity", "1e400",
    '"3"', '"equity"', '""', '"\\ud800"', '"\\udc00"', '"\\ud83d\\ude00"', '"\\u0000"',
    '"\\u00e9"', '"é"', '"a\\"b\\\\c\\/d\\n"', "[1]", '{"a": 1}', "[[[[[[[[1]]]]]]]]",
]  # fmt: skip


@pytest.mark.parametrize("field", ["liquidity_tier", "sector"])
def test_each_kind_of_value_reads_as_json_loads_reads_it(field):
    lines = [f'{{"asset_class": "fx", "{field}": {value}}}' for value in RAW_VALUES]
    assert_read_alike("\n".join(lines).encode())


@pytest.mark.parametrize(
    "line",
    [
        b'{"sector": "energy", "sector": 3}',
        b'{"liquidity_tier": 2, "liquidity_tier": "2"}',
        b'{"liquidity_tier": "x", "liquidity_tier": 4}',
        b'{"sec\\u0074or": "energy", "region": "eu"}',
        b'\xef\xbb\xbf{"sector": "energy"}',
        b'{"sector": "energy"}\r',
        b'{"sector": "ener\xffgy"}',
        b'{"sector": "tab\tinside"}',
        b'{"sector": "energy"} {"region": "eu"}',
        b'{"sector": "energy",}',
        b"  \t ",
        b"",
        b"[1, 2]",
        b'"text"',
        b'{"sector": ' + b"[" * 40 + b"]" * 40 + b"}",
        b'{"sector": "' + b"x" * 70_000 + b'"}',
        b'{"sector": "\xe2\x80\xa8"}',
        b'{"sector": "energy"}\x00',
        b'{"sector": "ener\x00gy"}',
        b'{"sector": "energy"}\x0b',
        b'{"sector": "\xe9"}',
    ],
)
def test_lines_a_strict_reader_may_read_otherwise_are_read_alike(line):
    assert_read_alike(b'{"region": "eu"}\n' + line + b'\n{"region": "us"}')


json_values = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-(2**70), 2**70),
    st.sampled_from([0, 1, 5, 2**31 - 1, 2**31, -(2**31), -(2**31) - 1, 2**63, 2**64]),
    st.floats(allow_nan=True),
    st.sampled_from(["equity", "eu_regulated", "pension_fund", "", "é|x", "\ud800", "\x00"]),
    st.text(max_size=3),
    st.lists(st.integers(), max_size=2),
    st.dictionaries(st.sampled_from(FIELDS), st.integers(), max_size=1),
)
entries = st.lists(
    st.tuples(st.sampled_from([*FIELDS, "id", "Sector"]), json_values), max_size=12
)


def line_of(pairs, ascii_only):
    # Pairs rather than a dictionary, so that a key may come twice.
    members = [
        f"{json.dumps(key)}: {json.dumps(value, ensure_ascii=ascii_only)}" for key, value in pairs
    ]
    return ("{" + ", ".join(members) + "}").encode("utf-8", "surrogatepass")


@settings(max_examples=300, deadline=None)
@given(st.lists(st.tuples(entries, st.booleans()), max_size=8))
def test_generated_lines_are_indexed_as_json_loads_reads_them(lines):
    assert_read_alike(b"\n".join(line_of(pairs, ascii_only) for pairs, ascii_only in lines))


def test_refused_lines_are_numbered_from_zero_and_the_index_is_kept_on_failure():
    index = PopulationIndex()
    text = b'{"sector": "energy"}\n\nnot json\n{"region": NaN}'
    assert index.add_json_lines(text) == (4, [1, 2, 3])
    assert len(index) == 1
    with pytest.raises(TypeError, match="'data'"):
        index.add_json_lines('{"sector": "energy"}')
    assert len(index) == 1
