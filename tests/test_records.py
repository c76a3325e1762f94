import bz2
import contextlib
import csv
import gc
import gzip
import hashlib
import io
import json
import lzma
import math
import os
import random
import sys
import tempfile

import _core
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
import zstandard
from hypothesis import given, settings
from hypothesis import strategies as st

from trade_anonymity import records
from trade_anonymity.records import (
    UnusableInput,
    iter_arrow_batches,
    open_records,
    open_results,
)
from trade_anonymity.records import _json as json_reader
from trade_anonymity.records._json import parse_line, parse_lines
from trade_anonymity.records._results import json_line, json_lines
from trade_fields import ASSESSMENT_KEYS, FIELDS
from trade_fields import TIER_FIELDS as TIERS

COMPRESSORS = {
    None: lambda data: data,
    "gzip": gzip.compress,
    "bzip2": bz2.compress,
    "xz": lzma.compress,
    "zstd": lambda data: zstandard.ZstdCompressor().compress(data),
}
ENDINGS = {None: "", "gzip": ".gz", "bzip2": ".bz2", "xz": ".xz", "zstd": ".zst"}


def make_trades(count, seed=7):
    """Trades with every field, as every format can hold them, ids with non-ASCII text."""
    rng = random.Random(seed)
    trades = []
    for number in range(count):
        trade = {"id": f"T-{number}-é"}
        for name in FIELDS:
            trade[name] = rng.randint(1, 5) if name in TIERS else rng.choice(["a", "b", 'ü,"c'])
        trades.append(trade)
    return trades


def encode(trades, format):
    if format == "jsonl":
        return "".join(json.dumps(trade) + "\n" for trade in trades).encode()
    if format == "json":
        return json.dumps(trades, indent=2).encode()
    if format == "csv":
        text = io.StringIO(newline="")
        writer = csv.DictWriter(text, list(trades[0]))
        writer.writeheader()
        writer.writerows(trades)
        return text.getvalue().encode()
    sink = io.BytesIO()
    pq.write_table(pa.Table.from_pylist(trades), sink, row_group_size=700)
    return sink.getvalue()


def values(path, input_format=None):
    with open_records(str(path), input_format) as source:
        return [record.value for record in source]


def read_all(path, input_format=None):
    with open_records(str(path), input_format) as source:
        return list(source)


# Formats and compression -------------------------------------------------------------------


@pytest.mark.parametrize("compression", list(COMPRESSORS))
@pytest.mark.parametrize("format", ["jsonl", "json", "csv", "parquet"])
def test_every_format_and_compression_gives_the_trades(tmp_path, format, compression):
    trades = make_trades(2500)
    data = COMPRESSORS[compression](encode(trades, format))
    named = tmp_path / f"trades.{format}{ENDINGS[compression]}"
    named.write_bytes(data)
    # Compression from the magic bytes alone, the format from the option.
    unnamed = tmp_path / "trades.data"
    unnamed.write_bytes(data)
    for path, option in ((named, None), (unnamed, format)):
        with open_records(str(path), option) as source:
            got = list(source)
            assert (source.format, source.compression) == (format, compression)
            assert source.sha256 == hashlib.sha256(data).hexdigest()
        assert [record.value for record in got] == trades
        key = {"json": "index", "parquet": "row"}.get(format, "line")
        first = {"index": 0, "row": 0, "line": 2 if format == "csv" else 1}[key]
        assert [(r.key, r.position) for r in got[:2]] == [(key, first), (key, first + 1)]


def test_hash_is_given_only_once_the_input_is_read(tmp_path):
    path = tmp_path / "t.jsonl"
    path.write_bytes(encode(make_trades(20_000), "jsonl"))  # several reads long
    with open_records(str(path)) as source:
        next(iter(source))
        assert source.sha256 is None
        list(source)
        assert source.sha256 == hashlib.sha256(path.read_bytes()).hexdigest()


@pytest.mark.parametrize("format", ["jsonl", "csv", "parquet"])
def test_an_input_opened_without_a_digest_gives_the_trades_and_no_hash(tmp_path, format):
    trades = make_trades(2500)
    path = tmp_path / f"trades.{format}"
    path.write_bytes(encode(trades, format))
    with open_records(str(path), digest=False) as source:
        assert [record.value for record in source] == trades
        assert source.sha256 is None


@pytest.mark.parametrize("digest", [True, False])
def test_a_file_read_in_ranges_that_changed_meanwhile_is_unusable(tmp_path, digest):
    path = tmp_path / "t.jsonl"
    path.write_bytes(encode(make_trades(2000), "jsonl"))
    with open_records(str(path), digest=digest) as source:
        assert len(source.line_ranges(3)) == 3
        with open(path, "ab") as more:
            more.write(b'{"asset_class": "fx"}\n')
        with pytest.raises(UnusableInput, match="the file changed while it was read"):
            source.drain()


@settings(max_examples=150, deadline=None)
@given(
    lines=st.lists(st.sampled_from([b"", b"{}", b'{"a": 1}', b"x\r", b"\xff"]), max_size=12),
    ends_with_line_feed=st.booleans(),
    cut=st.integers(0, 12),
    size=st.sampled_from([1, 3, 8, 64, None]),
)
def test_a_range_reads_as_the_same_texts_as_its_bytes(lines, ends_with_line_feed, cut, size):
    # A range starts a line and ends where one starts, or at the end of the file.
    data = b"\n".join(lines) + (b"\n" if ends_with_line_feed and lines else b"")
    starts = [0] + [i + 1 for i, byte in enumerate(data) if byte == 0x0A]
    start = starts[min(cut, len(starts) - 1)]
    with tempfile.NamedTemporaryFile(suffix=".jsonl") as handle:
        handle.write(data)
        handle.flush()
        for end in sorted({*starts, len(data)}):
            if end < start:
                continue
            expected = list(json_reader.line_texts(io.BytesIO(data[start:end]), size))
            got = list(json_reader.range_texts(handle.name, start, end, size))
            assert got == expected, (start, end)


@pytest.mark.parametrize(
    ("text", "format"),
    [
        (b'  \n [{"a": 1}]', "json"),
        (b'{"a": 1}\n', "jsonl"),
        (b"", "jsonl"),
        (b'\xef\xbb\xbf[{"a": 1}]', "json"),
    ],
)
def test_content_decides_the_format_without_a_known_ending(tmp_path, text, format):
    for name in ("trades.txt", "trades.json"):
        path = tmp_path / name
        path.write_bytes(text)
        with open_records(str(path)) as source:
            assert source.format == format
            assert all(record.value == {"a": 1} for record in source)


def test_standard_input_is_streamed_compressed_or_not(monkeypatch):
    trades = make_trades(50)
    inputs = (encode(trades, "jsonl"), gzip.compress(encode(trades, "json")))
    for data in (*inputs, encode(trades, "parquet")):
        monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(data)))
        with open_records("-") as source:
            assert source.name == "<stdin>"
            assert [record.value for record in source] == trades
            assert source.sha256 == hashlib.sha256(data).hexdigest()


@pytest.mark.parametrize(
    ("name", "data", "message"),
    [
        ("missing.jsonl", None, "missing.jsonl: cannot read: No such file or directory"),
        ("utf16.jsonl", '{"a": 1}\n'.encode("utf-16"), "UTF-16 text"),
        ("utf16.csv", "asset_class\nequity\n".encode("utf-16-le"), "UTF-16 text"),
        ("utf16be.jsonl", '{"a": 1}\n'.encode("utf-16-be"), "UTF-16 text"),
        ("binary.jsonl", bytes(range(256)) * 4, "binary data"),
        ("plain.jsonl.gz", b'{"a": 1}\n', "not gzip data"),
        ("none.csv", b"equity,technology,1\nequity,financial,2\n", "none of the trade fields"),
        ("twice.csv", b"sector,region,sector\na,b,c\n", "names column 'sector' twice"),
        ("nul.csv", b"sector\x00,region\na,b\n", "binary data, not CSV text"),
        ("object.json", b'{"a": 1}', None),
    ],
)
def test_unusable_inputs(tmp_path, name, data, message):
    path = tmp_path / name
    if data is not None:
        path.write_bytes(data)
    if message is None:  # a named ".json" that is not an array is JSON Lines
        assert values(path) == [{"a": 1}]
        with pytest.raises(UnusableInput, match="not a JSON array"):
            open_records(str(path), "json")
        return
    with pytest.raises(UnusableInput, match=message):
        open_records(str(path))


@pytest.mark.parametrize("format", ["jsonl", "json", "csv"])
@pytest.mark.parametrize("compression", ["gzip", "bzip2", "xz", "zstd"])
def test_cut_compressed_data_is_unusable(tmp_path, compression, format):
    data = encode(make_trades(20_000), format)
    packed = COMPRESSORS[compression](data)
    path = tmp_path / f"cut.{format}{ENDINGS[compression]}"
    path.write_bytes(packed[: len(packed) * 2 // 3])
    with (
        pytest.raises(UnusableInput, match=f"corrupt {compression} data"),
        open_records(str(path)) as source,
    ):
        list(source)


def test_several_zstd_frames_are_read_in_turn(tmp_path):
    trades = make_trades(10)
    path = tmp_path / "frames.jsonl.zst"
    path.write_bytes(b"".join(COMPRESSORS["zstd"](encode([t], "jsonl")) for t in trades))
    assert values(path) == trades


# JSON Lines ---------------------------------------------------------------------------------


def test_json_lines_numbering_blank_lines_bom_and_line_breaks(tmp_path):
    path = tmp_path / "t.jsonl"
    path.write_bytes(
        b'\xef\xbb\xbf{"a": 1}\r\n'  # a byte order mark, a CRLF ending
        b"\n   \n"  # blank lines are no records but count
        b'{"s": "x\xe2\x80\xa8y\xc2\x85z"}\n'  # U+2028 and U+0085 do not end a line
        b"[1]\n"
        b"\xff\n"
        b'{"a": \n'
        b'{"last": true}'  # no final line feed
    )
    got = [(r.position, r.value, r.error) for r in read_all(path)]
    assert got == [
        (1, {"a": 1}, None),
        (4, {"s": "x\u2028y\x85z"}, None),
        (5, None, "not a JSON object (found an array)"),
        (6, None, "not valid UTF-8"),
        (7, None, "invalid JSON: Expecting value (column 7)"),
        (8, {"last": True}, None),
    ]


def assert_same_as_json_loads(raw):
    try:
        expected = json.loads(raw.decode("utf-8"))
    except (ValueError, RecursionError):
        expected = None
    record = parse_line(1, raw)
    if not isinstance(expected, dict):
        assert record is not None
        assert record.value is None
        assert record.error
    else:
        assert record is not None
        assert record.error is None
        # repr tells 1 from 1.0 and True from 1, shows key order and compares NaN.
        assert repr(record.value) == repr(expected)
    # Read among other lines, a block at a time, the line is read the same.
    assert_block_reads_its_lines(b'{"k": 1}\n' + raw + b'\n{"k": 2}')


def assert_block_reads_its_lines(text, first=7):
    block = parse_lines(text, first)
    lines = [parse_line(n, raw) for n, raw in enumerate(text.split(b"\n"), first)]
    records = [record for record in lines if record is not None]
    assert block.positions == [record.position for record in records]
    assert repr(block.values) == repr([record.value for record in records])
    assert block.errors == {i: r.error for i, r in enumerate(records) if r.error is not None}


@pytest.mark.parametrize(
    "text",
    [
        b'{"a": 1}\n{"b": 2}',
        b'{"a": 1}\n\n{"b": 2}\n',
        b'{"a": 1}\n[1]\n{"b": 2}',
        b'{"a": 1}\nnot json',
        b'{"a": 1}\r\n{"b": 2}',
        b'{"a": 12345678901234567890}\n{"b": 2}',
        b"",
    ],
)
def test_json_lines_block_reads_each_line_as_alone(text):
    assert_block_reads_its_lines(text)


@pytest.mark.parametrize(
    "value",
    [
        "NaN",
        "-Infinity",
        "1e400",
        "-1e400",
        "1e-400",
        "-0.0",
        "-0",
        "9223372036854775807",
        "9223372036854775808",
        "18446744073709551615",
        "18446744073709551616",
        "-9223372036854775809",
        "123456789012345678901234567890",
        "1" * 5000,
        '"\\ud800"',
        '"\\udc00\\ud83d\\ude00"',
        '{"a": 1, "a": 2.0}',
        '"\\u0000"',
        "[1,]",
        "01",
        '"tab\tinside"',
        "[" * 5000 + "]" * 5000,
    ],
)
def test_json_lines_accepts_what_json_loads_accepts_with_its_values(value):
    assert_same_as_json_loads(f'{{"v": {value}, "k": 1}}'.encode())


json_values = st.recursive(
    st.none()
    | st.booleans()
    | st.integers()
    | st.integers(min_value=2**62, max_value=2**70)
    | st.floats()
    | st.text(),
    lambda children: st.lists(children) | st.dictionaries(st.text(), children),
    max_leaves=20,
)


@settings(max_examples=300, deadline=None)
@given(st.dictionaries(st.text(), json_values), st.booleans())
def test_json_lines_agrees_with_json_loads(value, ascii_only):
    try:
        raw = json.dumps(value, ensure_ascii=ascii_only).encode()
    except UnicodeEncodeError:  # a lone surrogate has no UTF-8 form
        return
    assert_same_as_json_loads(raw)


# JSON array ---------------------------------------------------------------------------------


@settings(max_examples=150, deadline=None)
@given(elements=st.lists(json_values, max_size=12), space=st.sampled_from(["", " \n", "\n\t"]))
def test_json_array_elements_cut_at_every_read(tmp_path_factory, elements, space):
    text = "[" + space + ("," + space).join(json.dumps(e) for e in elements) + space + "]"
    path = tmp_path_factory.mktemp("array") / "a.json"
    path.write_text(space + text + space, encoding="utf-8")
    with pytest.MonkeyPatch.context() as patch:
        # Reads of a few characters cut numbers, literals, strings and escapes everywhere.
        patch.setattr(json_reader, "CHUNK_SIZE", 3)
        got = read_all(path, "json")
    assert [record.position for record in got] == list(range(len(elements)))
    for record, element in zip(got, json.loads(text), strict=True):
        if isinstance(element, dict):
            assert repr(record.value) == repr(element)
        else:
            assert record.value is None
            assert record.error.startswith("not a JSON object")


@pytest.mark.parametrize(
    ("text", "where"),
    [
        ('[{"a": 1},\n{"a": 2}', r":2: .*Expecting ',' delimiter \(column 9\)"),
        ('[{"a": 1},\n', r":2: .*Expecting value \(column 1\)"),
        (
            '[{"a": 1}\n {"a": 2}]',
            r":2: not a valid JSON array: Expecting ',' delimiter \(column 2",
        ),
        ('[{"a": 1}, {"a": }]', r":1: .* \(column 18\)"),
        ('[{"a": 1}]\n{"b": 1}', ":2: not a valid JSON array: Extra data after the array"),
        ('[{"a": "x\ny"}]', ":1: .*Invalid control character"),
    ],
)
def test_broken_json_array_is_unusable_with_line_and_column(tmp_path, text, where):
    path = tmp_path / "broken.json"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(UnusableInput, match=where), open_records(str(path)) as source:
        list(source)


def test_json_array_is_read_as_it_goes(tmp_path):
    # 200,000 elements on one line: one index each, and no rereading of the document
    # (which took twenty minutes before); `make bench` measures the speed.
    count = 200_000
    path = tmp_path / "big.json"
    path.write_text(json.dumps([{"n": n} for n in range(count)]), encoding="utf-8")
    with open_records(str(path)) as source:
        last = None
        for record in source:
            last = record
    assert last is not None
    assert (last.key, last.position, last.value) == ("index", count - 1, {"n": count - 1})


# CSV ----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("cell", "expected"),
    [
        ("2", 2),
        ("02", 2),
        ("-1", -1),
        ("+3", 3),
        ("2.0", 2),  # as a float column with a gap is written
        ("2.5", "2.5"),
        ("nan", "nan"),
        ("1e10", "1e10"),
        ("x", "x"),
        (" 2", " 2"),
    ],
)
def test_csv_tiers_are_decimal_integers_or_whole_numbers(tmp_path, cell, expected):
    path = tmp_path / "t.csv"
    path.write_text(f"liquidity_tier,sector\n{cell},{cell}\n", encoding="utf-8")
    assert values(path) == [{"liquidity_tier": expected, "sector": cell}]


def test_csv_empty_cells_are_absent_and_malformed_rows_are_errors(tmp_path):
    path = tmp_path / "t.csv"
    path.write_bytes(
        b"\xef\xbb\xbfsector,region,volatility_tier\r\n"
        b"tech,,\r\n"
        b'"multi\nline",eu,1\n'
        b"\n"
        b"too,few\n"
        b"nul\x00,eu,1\n"
        b"bad\xff,eu,1\n"
        b'"open"quote,eu,1\n'
        b"after,eu,2\n"
    )
    got = [(r.position, r.value, r.error) for r in read_all(path)]
    assert got == [
        (2, {"sector": "tech"}, None),
        (3, {"sector": "multi\nline", "region": "eu", "volatility_tier": 1}, None),
        (6, None, "expected 3 cells as in the header, found 2"),
        (7, None, "malformed CSV row: a cell holds a NUL byte"),
        (8, None, "not valid UTF-8"),
        (9, None, "malformed CSV row: ',' expected after '\"'"),
        (10, {"sector": "after", "region": "eu", "volatility_tier": 2}, None),
    ]


def test_empty_csv_has_no_records(tmp_path):
    path = tmp_path / "empty.csv"
    path.write_bytes(b"")
    assert values(path) == []


# Parquet ------------------------------------------------------------------------------------


def test_parquet_rows_are_as_pyarrow_gives_them(tmp_path):
    table = pa.table(
        {
            "sector": pa.array(["a", None, "c"]).dictionary_encode(),
            "liquidity_tier": pa.array([1, None, 3], pa.int8()),
            "extra": pa.array([1.5, 2.5, None]),
        }
    )
    path = tmp_path / "t.parquet"
    pq.write_table(table, path)
    got = read_all(path)
    assert [r.value for r in got] == pq.read_table(path).to_pylist()
    assert [(r.key, r.position) for r in got] == [("row", 0), ("row", 1), ("row", 2)]
    batches = list(iter_arrow_batches(str(path)))
    assert pa.Table.from_batches(batches).equals(pq.read_table(path))


@pytest.mark.parametrize(
    "damage",
    [
        lambda data: data[:-20],  # cut in the footer
        lambda data: data[: len(data) // 2],  # no footer at all
        lambda data: data[:8] + b"\xa5" * (len(data) // 2) + data[len(data) // 2 + 8 :],  # pages
        lambda data: data[:-40] + b"\x17" * 32 + data[-8:],  # footer overwritten
    ],
)
def test_corrupt_parquet_is_unusable_never_a_crash(tmp_path, damage):
    path = tmp_path / "bad.parquet"
    path.write_bytes(damage(encode(make_trades(3000), "parquet")))
    with (
        pytest.raises(UnusableInput, match=r"bad\.parquet: .*Parquet"),
        open_records(str(path)) as source,
    ):
        for record in source:
            assert record.value is not None


def test_columnar_reading_needs_parquet(tmp_path):
    path = tmp_path / "t.jsonl"
    path.write_bytes(b"{}\n")
    with open_records(str(path)) as source, pytest.raises(UnusableInput, match="Parquet"):
        source.arrow_batches()


# Results ------------------------------------------------------------------------------------


@pytest.fixture
def results():
    engine = _core.RiskEngineCore()
    out = []
    for number, trade in enumerate(make_trades(40), 1):
        out.append({"line": number, "id": trade["id"], "assessment": engine.assess_risk(trade)})
    out.append({"line": 41, "error": "invalid JSON: Expecting value (column 1)"})
    problems = ["p", "q"]
    out.append(
        {"line": 42, "id": 7, "assessment": engine.assess_risk({}), "input_problems": problems}
    )
    return out


result_values = st.recursive(
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**80), max_value=2**80)
    | st.floats()
    | st.text(),
    lambda children: st.lists(children) | st.dictionaries(st.text(), children),
    max_leaves=10,
)


@settings(max_examples=300, deadline=None)
@given(st.dictionaries(st.text(), result_values))
def test_json_lines_output_has_the_content_json_dumps_gives(result):
    line = json_line(result)
    assert line.endswith(b"\n")
    assert b"\n" not in line[:-1]
    assert repr(json.loads(line)) == repr(json.loads(json.dumps(result)))


@settings(max_examples=200, deadline=None)
@given(st.lists(st.dictionaries(st.text(max_size=3), result_values, max_size=3), max_size=6))
def test_json_lines_of_many_results_are_their_lines(results):
    # Lines orjson writes, lines it writes "null" in and lines it refuses, side by side.
    assert json_lines(results) == b"".join(json_line(result) for result in results)


@pytest.mark.parametrize("format", ["jsonl", "csv", "parquet"])
def test_nothing_is_left_behind_without_commit(tmp_path, results, format, capfd):
    path = tmp_path / f"out.{format}"
    path.write_bytes(b"old")
    with pytest.raises(KeyboardInterrupt), open_results(str(path)) as writer:
        for result in results:
            writer.write(result)
        raise KeyboardInterrupt
    with open_results(str(path)) as writer:
        writer.write(results[0])
        writer.abort()
    assert os.listdir(tmp_path) == ["out." + format]
    assert path.read_bytes() == b"old"
    with open_results(str(path)) as writer:
        writer.write(results[0])
        assert path.read_bytes() == b"old"
        writer.commit()
    assert os.listdir(tmp_path) == ["out." + format]
    assert path.read_bytes() != b"old"
    # What the dropped writers left behind is let go of quietly.
    gc.collect()
    assert capfd.readouterr().err == ""


def test_json_lines_output_file_and_standard_output(tmp_path, results, capsysbinary):
    path = tmp_path / "out.jsonl.gz"
    with open_results(str(path)) as writer:
        for result in results:
            writer.write(result)
        writer.commit()
    lines = gzip.decompress(path.read_bytes()).decode().splitlines()
    assert [json.loads(line) for line in lines] == results
    with open_results("-") as writer:
        writer.write(results[0])
        writer.commit()
    assert json.loads(capsysbinary.readouterr().out) == results[0]


def expected_flat(result):
    assessment = result.get("assessment", {})
    row = {"line": result["line"], "id": result.get("id")}
    row.update({key: assessment.get(key) for key in ASSESSMENT_KEYS})
    row["error"] = result.get("error")
    row["input_problems"] = result.get("input_problems")
    return row


def test_csv_output_reads_back(tmp_path, results):
    path = tmp_path / "out.csv"
    with open_results(str(path)) as writer:
        for result in results:
            writer.write(result)
        writer.commit()
    with open(path, newline="", encoding="utf-8") as handle:
        rows = list(csv.DictReader(handle))
    assert list(rows[0]) == list(expected_flat(results[0]))
    for row, result in zip(rows, results, strict=True):
        expected = expected_flat(result)
        for key, value in expected.items():
            if value is None:
                assert row[key] == ""
            elif isinstance(value, list):
                assert row[key] == "; ".join(value)
            elif isinstance(value, bool):
                assert row[key] == str(value).lower()
            elif isinstance(value, float):
                assert math.isclose(float(row[key]), value, rel_tol=0, abs_tol=0)
            else:
                assert row[key] == str(value)


@pytest.mark.parametrize("target", ["file", "stdout"])
def test_parquet_output_reads_back(tmp_path, results, monkeypatch, capsysbinary, target):
    # Into a file pyarrow writes it itself; onto standard output it goes through a spool.
    monkeypatch.setattr(records._results, "PARQUET_BATCH_ROWS", 16)
    monkeypatch.setattr(records._results, "PARQUET_SINK_BUFFER_BYTES", 64)
    path = tmp_path / "out.parquet"
    with open_results(str(path) if target == "file" else "-", "parquet") as writer:
        for result in results:
            writer.write(result)
        writer.commit()
    if target == "stdout":
        path.write_bytes(capsysbinary.readouterr().out)
    table = pq.read_table(path)
    # Positions never repeat, and fingerprints only with whole trades; every other column's
    # values but the booleans (which Parquet packs as bits), lists' included, are in a
    # dictionary.
    chunks = pq.ParquetFile(path).metadata.row_group(0)
    encoded = {
        chunks.column(i).path_in_schema: "RLE_DICTIONARY" in chunks.column(i).encodings
        for i in range(chunks.num_columns)
    }
    assert encoded.pop("line") is False
    assert encoded.pop("can_send_to_llm") is False
    assert encoded.pop("uuid") is False
    assert encoded["blocking_reasons.list.element"] is True
    assert all(encoded.values())
    # Statistics for the positions alone, by which a reader finds a range of rows.
    with_statistics = [
        chunks.column(i).path_in_schema
        for i in range(chunks.num_columns)
        if chunks.column(i).is_stats_set
    ]
    assert with_statistics == ["line"]
    assert chunks.column(0).statistics.min == results[0]["line"]
    assert table.column_names == list(expected_flat(results[0]))
    assert table.schema.field("blocking_reasons").type == pa.list_(pa.string())
    for row, result in zip(table.to_pylist(), results, strict=True):
        expected = expected_flat(result)
        if expected["id"] is not None:
            expected["id"] = str(expected["id"])
        assert row == expected


@pytest.mark.parametrize("format", ["csv", "parquet"])
def test_flat_output_names_the_position_of_its_results(tmp_path, format):
    path = tmp_path / f"out.{format}"
    with open_results(str(path)) as writer:
        writer.write({"index": 3, "error": "x"})
        writer.commit()
    if format == "csv":
        header = path.read_text().splitlines()[0]
        assert header.startswith("index,id,uuid,")
    else:
        assert pq.read_table(path).to_pylist()[0]["index"] == 3


def test_broken_pipe_on_standard_output_reaches_the_caller(monkeypatch, results):
    read_end, write_end = os.pipe()
    os.close(read_end)
    stdout = io.TextIOWrapper(io.BufferedWriter(io.FileIO(write_end, "w")))
    monkeypatch.setattr(sys, "stdout", stdout)
    with pytest.raises(BrokenPipeError), open_results(None) as writer:
        for _ in range(2000):
            for result in results:
                writer.write(result)
        writer.commit()
    monkeypatch.undo()
    with contextlib.suppress(BrokenPipeError):
        stdout.close()


def test_unwritable_output_is_unusable(tmp_path):
    with pytest.raises(UnusableInput, match="cannot write"):
        open_results(str(tmp_path / "missing" / "out.jsonl"))
    with pytest.raises(UnusableInput, match="Is a directory"):
        open_results(str(tmp_path))
