"""What the command says when a run cannot go ahead: each message names what to do instead."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from trade_anonymity import PopulationIndex
from trade_anonymity.extras import install_line, source_tree
from trade_fields import LOW_TRADE as LOW

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
TREE = Path(__file__).resolve().parent.parent


def run_cli(*args, cwd=None, env=None, stdin=b""):
    return subprocess.run(
        [sys.executable, "-m", "trade_anonymity", *map(str, args)],
        input=stdin, capture_output=True, check=False, timeout=120, cwd=cwd, env=env,
    )


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("guidance")
    population = folder / "population.jsonl"
    population.write_bytes((EXAMPLES / "population.jsonl").read_bytes())
    index = folder / "pop.idx"
    index.write_bytes(PopulationIndex(
        json.loads(line) for line in population.read_text().splitlines() if line.strip()
    ).to_bytes())
    data = index.read_bytes()
    (folder / "truncated.idx").write_bytes(data[: len(data) // 2])
    versioned = bytearray(data)
    versioned[8:12] = (7).to_bytes(4, "little")
    (folder / "v7.idx").write_bytes(bytes(versioned))
    (folder / "trade.txt").write_text(json.dumps(LOW) + "\n")
    (folder / "trades.jsonl").write_text(json.dumps(LOW) + "\n" + json.dumps(LOW) + "\n")
    return folder


REBUILD = "rebuild it with `trade-anonymity index POPULATION -o FILE`"


@pytest.mark.parametrize(
    ("args", "said"),
    [
        (["assess", "trades.jsonl", "--population", "pop.idx"],
         "pop.idx is a population index; use --index pop.idx"),
        (["index", "pop.idx", "-o", "again.idx"],
         "pop.idx is a population index; use assess --index pop.idx"),
        (["assess", "trades.jsonl", "--index", "population.jsonl"],
         "population.jsonl: not a population index: it looks like a population file; use "
         "--population population.jsonl, or build an index with "
         "`trade-anonymity index population.jsonl -o FILE`"),
        (["assess", "trades.jsonl", "--index", "truncated.idx"],
         f"truncated.idx: this index is truncated; {REBUILD}"),
        (["explain", "trade.txt", "--index", "v7.idx"],
         "v7.idx: this index is of format version 7, and this version of trade-anonymity "
         f"reads version 1; {REBUILD}"),
        (["explain", "trades.jsonl"],
         "trades.jsonl: explain takes one trade, and this file holds more than one; "
         "use assess --explain for a file of trades"),
        (["assess", "trade.txt", "--strict"],
         "trade.txt: the name ends in none of .jsonl, .ndjson, .json, .csv, .parquet, and "
         "--strict does not guess a format from the content: give --input-format FORMAT"),
        (["assess", "trades.jsonl", "--population", "trade.txt", "--strict"],
         "give --population-format FORMAT"),
    ],
    ids=["population-is-index", "index-of-index", "index-is-population", "truncated",
         "version", "explain-many", "strict-unnamed", "strict-unnamed-population"],
)
def test_unusable_input_says_what_to_do(files, args, said):
    done = run_cli(*args, cwd=files)
    assert done.returncode == 2, done.stderr
    assert said in done.stderr.decode()
    assert not (files / "again.idx").exists()


def test_a_name_without_a_format_is_read_as_json_lines_with_a_warning(files):
    done = run_cli("assess", "trade.txt", cwd=files)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["assessment"]["can_send_to_llm"] is True
    warnings = [line for line in done.stderr.decode().splitlines() if "warning" in line]
    assert warnings == [
        "trade-anonymity: warning: trade.txt: the name ends in none of .jsonl, .ndjson, .json, "
        ".csv, .parquet: read as JSON Lines, from its content"
    ]
    # Told the format, --strict reads it, and nothing is guessed.
    told = run_cli("assess", "trade.txt", "--strict", "--input-format", "jsonl", cwd=files)
    assert told.returncode == 0, told.stderr
    assert b"warning" not in told.stderr


# A module that any import of it finds missing, as when an extra is not installed.
MISSING = 'raise ImportError("No module named {name}")\n'


@pytest.mark.parametrize(
    ("missing", "args", "extra"),
    [
        ("jinja2", ["--report", "r.html", "-o", "out.jsonl"], "report"),
        ("matplotlib", ["--report", "r.html", "-o", "out.jsonl"], "report"),
        ("pyarrow", ["-o", "out.parquet"], "parquet"),
        ("zstandard", ["-o", "out.jsonl.zst"], "zstd"),
        ("pyarrow", ["--population", "pop.parquet", "-o", "out.jsonl"], "parquet"),
    ],
)
def test_a_missing_extra_ends_the_run_before_any_work(tmp_path, missing, args, extra):
    shim = tmp_path / "shim"
    shim.mkdir()
    (shim / f"{missing}.py").write_text(MISSING.format(name=missing))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(shim), os.environ.get("PYTHONPATH", "")]))
    done = run_cli("assess", EXAMPLES / "trades.jsonl", *args, "--summary-json", "s.json",
                   cwd=tmp_path, env=env)
    stderr = done.stderr.decode()
    assert done.returncode == 2, stderr
    assert "Traceback" not in stderr and "trades," not in stderr  # nothing was screened
    assert f"needs the '{extra}' extra ({missing} is not installed)" in stderr
    # This package was installed from its source tree, which the hint names.
    assert f"pip install '{TREE}[{extra}]'" in stderr
    # Refused up front, as a usage error is: no results, no report, no record.
    assert [p.name for p in tmp_path.iterdir()] == ["shim"]


@pytest.mark.parametrize(
    ("direct_url", "here", "line"),
    [
        ('{"url": "file:///src/ta", "dir_info": {}}', "/src/ta", "pip install '.[report]'"),
        ('{"url": "file:///src/ta", "dir_info": {"editable": true}}', "/elsewhere",
         "pip install '/src/ta[report]'"),
        ('{"url": "file:///src/my%20ta", "dir_info": {}}', "/x", "pip install '/src/my ta[report]'"),
        ('{"url": "file:///w/ta-1.0.whl", "archive_info": {}}', "/w",
         "pip install 'trade-anonymity[report]'"),
        ('{"url": "https://example.org/ta", "vcs_info": {"vcs": "git"}}', "/",
         "pip install 'trade-anonymity[report]'"),
        ("not json", "/", "pip install 'trade-anonymity[report]'"),
        ("", "/", "pip install 'trade-anonymity[report]'"),
    ],
    ids=["tree-here", "tree-elsewhere", "quoted-path", "wheel", "vcs", "broken", "none"],
)
def test_install_line_fits_how_the_package_was_installed(direct_url, here, line):
    assert install_line("report", direct_url, here=here) == line


def test_this_installation_is_recorded_as_from_its_tree():
    from importlib import metadata

    recorded = metadata.distribution("trade-anonymity").read_text("direct_url.json")
    assert source_tree(recorded) == str(TREE)
    assert install_line("zstd", here=str(TREE)) == "pip install '.[zstd]'"


def test_progress_of_a_regular_file_is_of_its_bytes_and_of_a_pipe_a_count(tmp_path, monkeypatch):
    import io

    from trade_anonymity.screening import population as cli_population
    from trade_anonymity.records import open_records

    monkeypatch.setattr(sys, "stderr", io.StringIO())
    path = tmp_path / "trades.jsonl"
    path.write_text("".join(json.dumps(dict(LOW, id=i)) + "\n" for i in range(5000)))
    with open_records(str(path)) as source:
        bar = cli_population._Bar(source, "assessing", " records")
        assert bar.bar.total == path.stat().st_size
        for block in source.blocks():
            bar.update(len(block))
        assert (bar.bar.n, bar.count) == (path.stat().st_size, 5000)
        bar.close()
    read, write = os.pipe()
    os.write(write, path.read_bytes()[:4096])
    os.close(write)
    try:
        with open_records(f"/dev/fd/{read}", "jsonl") as source:
            bar = cli_population.progress_bar(source, "assessing", " records")
            assert bar.total is None
            bar.close()
    finally:
        os.close(read)
