"""assess worked out a block of records at a time gives, byte for byte, what it gives one
record at a time: the same result lines, error records, messages, summary and status."""

import dataclasses
import json
import os
import random
import re
import signal
import subprocess
import sys
import threading
import time

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from screening_runs import screen_by
from trade_anonymity.cli import main
from trade_anonymity.inputs import check_fields, check_many
from trade_anonymity.records import _json
from trade_anonymity.screening import ScreeningOptions, Strategy, job, messages, status, workers
from trade_fields import FIELDS
from trade_fields import HIGH_TRADE as HIGH
from trade_fields import LOW_TRADE as LOW

# The sanitizers' runtime is not safe to fork from a process whose other threads may hold its
# locks, so worker processes are tested on the ordinary build only.
FORKS_UNDER_SANITIZERS = pytest.mark.skipif(
    os.environ.get("TRADE_ANONYMITY_SANITIZED") == "1",
    reason="worker processes are forked; the sanitizers' runtime is not fork-safe with threads",
)

TIMES = re.compile(rb'"(assessed_at|started_at|finished_at)": ?"[^"]*"')

# Values the engine reads, and values it reads past or cannot read at all.
TEXTS = ["equity", "microcap_equity", "financial", "eu_regulated", "pension_fund", "", "é|x"]
TIERS = [1, 2, 5]
HOSTILE = [None, True, 2.0, "2", 2**31, -(2**31) - 1, 2**70, [1], {"a": 1}, "\ud800", 1e308]


def hostile_line(rng):
    """One line of JSON Lines text (no line feed): mostly trades, some unusable."""
    kind = rng.random()
    if kind < 0.06:
        return rng.choice(
            [
                "not json",
                "[1, 2]",
                "42",
                '"text"',
                "",
                "   ",
                '{"asset_class": "equity"',
                '{"liquidity_tier": 1}\r',
                '{"asset_class": NaN, "id": Infinity}',
                '{"id": 123456789012345678901234567890, "liquidity_tier": 1}',
                '{"asset_class": "equity", "asset_class": "fx"}',
            ]
        )
    trade = dict(rng.choice([LOW, HIGH, {}]))
    for name in FIELDS:
        roll = rng.random()
        if roll < 0.15:
            trade.pop(name, None)
        elif roll < 0.25:
            trade[name] = rng.choice(HOSTILE)
        elif roll < 0.5:
            trade[name] = rng.choice(TIERS if name.endswith(("tier", "bucket")) else TEXTS)
    if rng.random() < 0.1:
        trade[rng.choice(["Sector", "asset-class", "regionn", "sector "])] = "equity"
    if rng.random() < 0.5:
        trade["id"] = rng.choice([f"T-{rng.randrange(10**6)}", 7, None, 1.5, [1]])
    if rng.random() < 0.3:
        trade["ref"] = rng.randrange(100)
    return json.dumps(trade, ensure_ascii=rng.random() < 0.5)


def write_lines(path, lines):
    # A byte that is not UTF-8 in one line, and a long digit run inside a string in another.
    data = "\n".join(lines).encode("utf-8", "surrogatepass")
    data += b'\n{"id": "\xff"}\n{"sector": "1234567890123456789012", "liquidity_tier": 1}\n'
    path.write_bytes(data)
    return path


def run(monkeypatch, capsys, tmp_path, args, blocks):
    # blocks: False one record at a time, True the fastest way, or a Strategy.
    if not isinstance(blocks, Strategy):
        blocks = Strategy.FASTEST if blocks else Strategy.RECORDS
    screen_by(monkeypatch, blocks)
    summary = tmp_path / f"summary-{blocks}.json"
    code = main(["assess", *args, "--summary-json", str(summary)])
    captured = capsys.readouterr()
    return (
        code,
        TIMES.sub(b"", captured.out.encode()),
        captured.err,
        TIMES.sub(b"", summary.read_bytes()),
    )


@pytest.fixture(scope="module")
def lines():
    rng = random.Random(7)
    return [hostile_line(rng) for _ in range(600)]


@pytest.mark.parametrize(
    "options",
    [
        [],
        ["--strict"],
        ["--explain"],
        ["--strict", "--explain", "--id-field", "ref"],
        # (--strict would refuse this population: its hostile lines hold unreadable values)
        ["--population", "POPULATION", "--k-threshold", "2"],
        ["--population", "POPULATION", "--explain", "--l-threshold", "0"],
    ],
)
@pytest.mark.parametrize(
    ("chunk", "jobs", "slots"),
    [
        (97, [], None),
        (_json.BLOCK_BYTES, [], None),
        pytest.param(97, ["--jobs", "3"], None, marks=FORKS_UNDER_SANITIZERS),
        # Shared room for some texts and some result lines only: the rest go through pipes.
        pytest.param(97, ["--jobs", "3"], (100, 1500), marks=FORKS_UNDER_SANITIZERS),
    ],
)
def test_blocks_give_what_one_record_at_a_time_gives(
    tmp_path, capsys, monkeypatch, lines, options, chunk, jobs, slots
):
    # Small reads cut lines, and blocks, at every place.
    monkeypatch.setattr(_json, "BLOCK_BYTES", chunk)
    if slots is not None:
        monkeypatch.setattr(job, "SLOT_TEXT_BYTES", slots[0])
        monkeypatch.setattr(job, "SLOT_LINES_BYTES", slots[1])
    monkeypatch.setattr(messages, "RECORD_LINES", 10**6)  # a line for every bad record
    trades = write_lines(tmp_path / "trades.jsonl", lines)
    population = write_lines(tmp_path / "population.jsonl", lines[::-1] * 3)
    args = [str(trades), *(str(population) if o == "POPULATION" else o for o in options)]
    one = run(monkeypatch, capsys, tmp_path, args, blocks=False)
    handed_out = []
    outcome = workers.OrderedWork._outcome

    def worked_elsewhere(self, item, future):
        # Every block was worked out by a worker, none redone here.
        handed_out.append(future is not None and future.exception() is None)
        return outcome(self, item, future)

    monkeypatch.setattr(workers.OrderedWork, "_outcome", worked_elsewhere)
    many = run(monkeypatch, capsys, tmp_path, [*args, *jobs], blocks=True)
    assert all(handed_out) and bool(handed_out) == bool(jobs)
    assert one[0] in (status.BLOCKED, status.SENDABLE)
    assert many == one
    assert one[1].count(b"\n") == 602 - sum(not line.strip() for line in lines)


def count_redone(monkeypatch):
    """A list that gets, for each block's outcome taken, whether it was worked out here."""
    redone = []
    outcome = workers.OrderedWork._outcome

    def counted(self, item, future):
        redone.append(future is None or future.exception() is not None)
        return outcome(self, item, future)

    monkeypatch.setattr(workers.OrderedWork, "_outcome", counted)
    return redone


@FORKS_UNDER_SANITIZERS
def test_blocks_of_a_worker_that_died_are_worked_out_here(tmp_path, capsys, monkeypatch, lines):
    monkeypatch.setattr(_json, "BLOCK_BYTES", 97)
    trades = write_lines(tmp_path / "trades.jsonl", lines)
    one = run(monkeypatch, capsys, tmp_path, [str(trades)], blocks=False)
    parent = os.getpid()
    screen_text = job._screen_text

    def dying(assess_call, args, first, text):
        # A worker ends part-way through its block's result lines, which are half in its slot.
        if os.getpid() != parent and first > 300:
            os._exit(9)
        return screen_text(assess_call, args, first, text)

    monkeypatch.setattr(job, "_screen_text", dying)
    redone = count_redone(monkeypatch)
    # Workers are processes.
    many = run(monkeypatch, capsys, tmp_path, [str(trades), "--jobs", "3"], Strategy.PROCESSES)
    assert any(redone) and not all(redone)
    assert many == one


@FORKS_UNDER_SANITIZERS
@pytest.mark.parametrize("started", [0, 1])
def test_workers_that_cannot_be_forked_leave_the_work_to_the_others(
    tmp_path, capsys, monkeypatch, lines, started
):
    import multiprocessing.process

    monkeypatch.setattr(_json, "BLOCK_BYTES", 97)
    trades = write_lines(tmp_path / "trades.jsonl", lines)
    one = run(monkeypatch, capsys, tmp_path, [str(trades)], blocks=False)
    start = multiprocessing.process.BaseProcess.start
    forks = []

    def limited(process):
        # As a limit on processes would: the first ``started`` forks succeed, no more.
        forks.append(process)
        if len(forks) > started:
            raise OSError(11, "Resource temporarily unavailable")
        start(process)

    monkeypatch.setattr(multiprocessing.process.BaseProcess, "start", limited)
    # Workers are processes.
    many = run(monkeypatch, capsys, tmp_path, [str(trades), "--jobs", "3"], Strategy.PROCESSES)
    assert many == one and len(forks) == started + 1


@pytest.mark.threads
@pytest.mark.parametrize("population", [False, True])
def test_blocks_that_failed_on_a_thread_are_worked_out_here(
    tmp_path, capsys, monkeypatch, lines, population
):
    # Plain trades, so that the engine writes every block's lines, on worker threads.
    monkeypatch.setattr(_json, "BLOCK_BYTES", 97)
    trades = write_lines(tmp_path / "trades.jsonl", [json.dumps(LOW), json.dumps(HIGH)] * 150)
    args = [str(trades)]
    if population:
        args += ["--population", str(write_lines(tmp_path / "population.jsonl", lines))]
    one = run(monkeypatch, capsys, tmp_path, args, blocks=False)
    main_thread = threading.main_thread()
    screen_text = job._screen_text
    worked_on = set()

    def failing(assess_call, args, first, text):
        worked_on.add(threading.current_thread())
        if threading.current_thread() is not main_thread and first % 3 == 0:
            raise MemoryError
        return screen_text(assess_call, args, first, text)

    monkeypatch.setattr(job, "_screen_text", failing)
    redone = count_redone(monkeypatch)
    many = run(monkeypatch, capsys, tmp_path, [*args, "--jobs", "3"], blocks=True)
    assert any(redone) and not all(redone)
    assert main_thread in worked_on and len(worked_on) > 1
    assert many == one


@pytest.mark.parametrize("output", ["results.csv", "results.parquet", "results.jsonl.gz"])
def test_every_output_format_is_written_the_same(tmp_path, capsys, monkeypatch, lines, output):
    pytest.importorskip("pyarrow")
    trades = write_lines(tmp_path / "trades.jsonl", lines)
    written = []
    for blocks in (False, True):
        path = tmp_path / f"{blocks}-{output}"
        code, *_ = run(
            monkeypatch, capsys, tmp_path, [str(trades), "--strict", "-o", str(path)], blocks
        )
        assert code == status.BLOCKED
        written.append(path)
    if output.endswith(".parquet"):
        import pyarrow.parquet as pq

        one, many = (pq.read_table(path).drop_columns(["assessed_at"]) for path in written)
        assert many.equals(one)
    else:
        import gzip

        def content(path):
            data = path.read_bytes()
            data = gzip.decompress(data) if output.endswith(".gz") else data
            return re.sub(rb"\d{4}-\d\d-\d\dT[0-9:.]+\+00:00", b"", data)

        assert content(written[1]) == content(written[0])


class FailingBatches:
    """The engine's calls, with the one for many trades failing and one trade failing alone."""

    def __init__(self, real, batch_fault, trade_fault):
        self.real, self.batch_fault, self.trade_fault = real, batch_fault, trade_fault
        self.batches = 0

    def __call__(self, trade):
        if trade.get("id") == "bad":
            raise self.trade_fault
        return self.real(trade)

    def many(self, trades):
        self.batches += 1
        raise self.batch_fault


@pytest.mark.parametrize("fault", [MemoryError(), RuntimeError("engine")])
def test_a_failed_batch_is_done_one_trade_at_a_time(tmp_path, capsys, monkeypatch, fault):
    made = job.make_assess
    calls = []

    def failing(args, index):
        calls.append(FailingBatches(made(args, index), fault, MemoryError("one")))
        return calls[0]

    monkeypatch.setattr(job, "make_assess", failing)
    path = tmp_path / "trades.jsonl"
    path.write_text(
        "".join(json.dumps(t) + "\n" for t in [LOW, dict(HIGH, id="bad"), LOW]), encoding="utf-8"
    )
    assert main(["assess", str(path)]) == status.BLOCKED
    records = [json.loads(line) for line in capsys.readouterr().out.splitlines()]
    assert calls[0].batches == 1
    assert records[1] == {"line": 2, "id": "bad", "error": "assessment failed: MemoryError: one"}
    assert [r["assessment"]["can_send_to_llm"] for r in (records[0], records[2])] == [True, True]


def test_an_interrupt_inside_a_batch_ends_the_run(tmp_path, capsys, monkeypatch):
    made = job.make_assess
    monkeypatch.setattr(
        job,
        "make_assess",
        lambda args, index: FailingBatches(made(args, index), KeyboardInterrupt(), None),
    )
    path = tmp_path / "trades.jsonl"
    path.write_text(json.dumps(LOW) + "\n", encoding="utf-8")
    out = tmp_path / "out.jsonl"
    assert main(["assess", str(path), "-o", str(out)]) == status.INTERRUPTED
    assert not out.exists()
    assert "interrupted (SIGINT) after 0 trades" in capsys.readouterr().err


class Subclass(dict):
    """A dict subclass: check_fields then asks the engine to read the whole trade."""


FIELD_VALUES = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=-(2**40), max_value=2**40),
    st.sampled_from([0, 1, 5, 2**31 - 1, 2**31, -(2**31), -(2**31) - 1, 2**64]),
    st.floats(allow_nan=True),
    st.text(max_size=4),
    st.sampled_from(["equity", "\ud800", "x\udfff", "1", ""]),
    st.lists(st.integers(), max_size=1),
)


@settings(max_examples=400, deadline=None)
@given(
    st.dictionaries(
        st.sampled_from([*FIELDS, "Sector", "asset-class", "id"]), FIELD_VALUES, max_size=12
    )
)
def test_check_fields_remembers_what_the_engine_reads(trade):
    # The same values in a plain dict (remembered readings) and in a subclass (the engine's
    # reading of the whole trade), each twice so that the second call is a remembered one.
    for _ in range(2):
        assert check_fields(dict(trade)) == check_fields(Subclass(trade))


class OddKey(str):
    """A str subclass as a key: the trade is no longer one of plain keys."""


@settings(max_examples=300, deadline=None)
@given(
    st.lists(
        st.tuples(
            st.dictionaries(
                st.sampled_from([*FIELDS, "Sector", "asset-class", "id"]),
                FIELD_VALUES,
                max_size=12,
            ),
            st.sampled_from(["plain", "subclass", "odd key"]),
        ),
        max_size=8,
    )
)
def test_check_many_is_check_fields_of_each_trade(items):
    trades = []
    for trade, kind in items:
        if kind == "subclass":
            trade = Subclass(trade)
        elif kind == "odd key" and trade:
            key = next(iter(trade))
            trade = {OddKey(key) if k == key else k: v for k, v in trade.items()}
        trades.append(trade)
    assert check_many(trades) == [check_fields(trade) for trade in trades]


def test_check_many_gives_what_a_trade_raised_and_checks_the_others():
    class Raising(str):
        def __eq__(self, other):
            raise ValueError("no comparing")

        __hash__ = str.__hash__

    bad = {Raising("sector"): "financial"}
    checks = check_many([dict(LOW), bad, {}])
    assert checks[0] == check_fields(dict(LOW))
    assert isinstance(checks[1], ValueError)
    assert checks[2] == check_fields({})


@FORKS_UNDER_SANITIZERS
@pytest.mark.parametrize(
    ("signum", "expected", "what"),
    [(signal.SIGINT, 130, "interrupted (SIGINT)"), (signal.SIGTERM, 143, "terminated (SIGTERM)")],
)
def test_a_signal_stops_the_workers_with_a_partial_summary_and_no_output(
    tmp_path, signum, expected, what
):
    out = tmp_path / "out.jsonl"
    summary_json = tmp_path / "summary.json"
    process = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "trade_anonymity",
            "assess",
            "-",
            "--jobs",
            "2",
            "--output",
            str(out),
            "--summary-json",
            str(summary_json),
        ],
        stdin=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    # Trades arrive and the input stays open: the workers have had blocks, and wait for more.
    process.stdin.write((json.dumps(LOW) + "\n").encode() * 20_000)
    process.stdin.flush()
    deadline = time.monotonic() + 30
    while not any(tmp_path.glob(".out.jsonl.*")) and time.monotonic() < deadline:
        time.sleep(0.02)
    time.sleep(0.5)
    process.send_signal(signum)
    err = process.stderr.read().decode()
    assert process.wait(timeout=30) == expected
    process.stdin.close()
    process.stderr.close()
    assert "Traceback" not in err
    (stop,) = [line for line in err.splitlines() if line.startswith("trade-anonymity:")]
    assert stop.startswith(f"trade-anonymity: {what} after ")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["summary.json"]
    record = json.loads(summary_json.read_text(encoding="utf-8"))
    trades = record["counts"]["trades"]
    assert (record["status"], record["exit_status"]) == ("interrupted", expected)
    assert 0 < trades <= 20_000 and trades == record["counts"]["sendable"]
    assert f"<stdin>: {trades:,} trades, {trades:,} may be sent, 0 blocked" in err


@pytest.mark.slow
@FORKS_UNDER_SANITIZERS
def test_a_signal_amid_busy_workers_ends_the_run_at_once_with_no_output(tmp_path):
    # Workers busy sending outcomes back (explanations are slow to work out): a signal may
    # find one part-way through a message, which this process must not wait to read whole.
    rng = random.Random(3)
    trades = tmp_path / "trades.jsonl"
    with trades.open("w", encoding="utf-8") as out:
        for n in range(200_000):
            trade = dict(rng.choice([LOW, HIGH]), id=n, liquidity_tier=rng.randint(1, 5))
            out.write(json.dumps(trade) + "\n")
    out = tmp_path / "out.jsonl"
    command = [sys.executable, "-m", "trade_anonymity", "assess", str(trades), "--explain"]
    command += ["--jobs", "4", "--output", str(out)]
    # The moment is a matter of chance, so the run is cut at several.
    moments = [0.0, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5, 0.7, 0.85, 1.0]
    for number, delay in enumerate(moments):
        signum, expected = (signal.SIGTERM, 143) if number % 3 == 2 else (signal.SIGINT, 130)
        process = subprocess.Popen(command, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 60
            while not any(tmp_path.glob(".out.jsonl.*")) and process.poll() is None:
                assert time.monotonic() < deadline, "the run never started its output"
                time.sleep(0.01)
            time.sleep(delay)
            process.send_signal(signum)
            _, err = process.communicate(timeout=60)  # a guard against a hang, not a timing
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()
        assert process.returncode == expected, (delay, err.decode())
        assert b"Traceback" not in err
        assert sorted(p.name for p in tmp_path.iterdir()) == ["trades.jsonl"], delay


def test_csv_and_json_arrays_give_the_same_in_blocks(tmp_path, capsys, monkeypatch, lines):
    rng = random.Random(11)
    header = [*FIELDS, "id"]
    rows = [",".join(header)]
    for _ in range(300):
        cells = [
            rng.choice(["", "1", "5", "-3", "99999999999", "equity", "x|y", "\uff11"])
            for _ in header
        ]
        rows.append(",".join(cells[: rng.choice([len(header)] * 9 + [3])]))
    rows.insert(50, '"open quote,1')
    csv_path = tmp_path / "trades.csv"
    csv_path.write_text("\n".join(rows) + "\n", encoding="utf-8")
    array = tmp_path / "trades.json"
    values = []
    for line in lines:
        try:
            values.append(json.loads(line))
        except ValueError:
            values.append(line)  # a string element: not a trade
    array.write_text(json.dumps(values), encoding="utf-8")
    for path in (csv_path, array):
        args = [str(path), "--strict"]
        one = run(monkeypatch, capsys, tmp_path, args, blocks=False)
        assert run(monkeypatch, capsys, tmp_path, args, blocks=True) == one


# Trades whose lines the engine writes itself, and some that it leaves to the command.
ENGINE_VALUES = {
    "text": st.sampled_from(["equity", "financial", "eu_regulated", "", "é|x", "a\tb"]),
    "tier": st.sampled_from([1, 2, 3, 5, 0, -1, True, 2**31 - 1]),
    "odd": st.sampled_from([None, "2", 2.0, 2**31, 7, [1]]),
    "id": st.one_of(
        st.text(max_size=6),
        st.sampled_from(["T-1", "null-7", 'a"b', "é", "x\\y", "\t"]),
        st.integers(min_value=-(2**64), max_value=2**64),
        st.sampled_from([None, True, False, 1.5, [1], {"a": 1}]),
    ),
}


PLAIN_IDS = st.one_of(
    st.text(st.characters(min_codepoint=0x20, exclude_characters='"\\'), max_size=6).filter(
        lambda text: "null" not in text
    ),
    st.integers(min_value=-(2**63), max_value=2**63 - 1),
    st.booleans(),
)


@st.composite
def engine_texts(draw):
    """A text of JSON Lines: in half the texts every line a plain trade, in the others now and
    then a line of another kind."""
    plain = draw(st.booleans())
    lines = []
    for _ in range(draw(st.integers(min_value=1, max_value=12))):
        trade = {}
        for name in FIELDS:
            kind = (
                "tier"
                if name in ("liquidity_tier", "volatility_tier", "trade_size_bucket")
                else "text"
            )
            roll = draw(st.integers(min_value=0, max_value=19))
            if roll < 15:
                trade[name] = draw(ENGINE_VALUES[kind])
            elif roll == 15:
                trade[name] = draw(st.none() if plain else ENGINE_VALUES["odd"])
        if draw(st.booleans()):
            trade["id"] = draw(PLAIN_IDS if plain else ENGINE_VALUES["id"])
        if draw(st.integers(min_value=0, max_value=9)) == 0:
            trade[draw(st.sampled_from(["ref", "notes"] if plain else ["Sector", "regionn"]))] = 1
        line = json.dumps(trade, ensure_ascii=draw(st.booleans()))
        roll = draw(st.integers(min_value=0, max_value=29))
        if roll == 0 and not plain:
            line = draw(st.sampled_from(["", "[1]", '{"id": NaN}', '{"sector": "\\ud800"}']))
        elif roll == 1:
            line = line[:-1] + ', "sector": "fx"}' if len(line) > 2 else line  # given twice
        elif roll == 2:
            line += "\r"
        lines.append(line)
    return "\n".join(lines).encode("utf-8")


@pytest.fixture(scope="module")
def engine_population():
    from trade_anonymity import PopulationIndex

    rng = random.Random(3)
    index = PopulationIndex()
    index.add(
        [
            {
                name: rng.choice(TIERS if name.endswith(("tier", "bucket")) else TEXTS[:3])
                for name in FIELDS
            }
            for _ in range(300)
        ]
    )
    return index


def summary_state(summary):
    return (
        summary.trades,
        summary.sendable,
        summary.unreadable,
        *(
            list(counts.items())
            for counts in (
                summary.levels,
                summary.reasons,
                summary.absent,
                summary.unreadable_fields,
            )
        ),
    )


@settings(max_examples=300, deadline=None)
@given(
    text=engine_texts(),
    first=st.integers(min_value=1, max_value=10**12),
    strict=st.booleans(),
    required=st.sampled_from([(), ("sector", "liquidity_tier")]),
    id_field=st.sampled_from(["id", "ref", "sector"]),
    with_population=st.booleans(),
    k_threshold=st.integers(min_value=1, max_value=8),
    l_threshold=st.floats(min_value=0, max_value=4),
    reconstruction_threshold=st.floats(min_value=0, max_value=1),
)
def test_the_engines_result_lines_are_those_the_command_writes(
    engine_population,
    text,
    first,
    strict,
    required,
    id_field,
    with_population,
    k_threshold,
    l_threshold,
    reconstruction_threshold,
):
    args = ScreeningOptions(
        "-",
        k_threshold=k_threshold,
        l_threshold=l_threshold,
        reconstruction_threshold=reconstruction_threshold,
        strict=strict,
        require_fields=required,
        id_field=id_field,
    )
    calls = job.make_assess(args, engine_population if with_population else None)
    screened = []
    for strategy in (Strategy.OWN_LINES, Strategy.FASTEST):
        lines, summary, errors = job._screen_text(
            calls, dataclasses.replace(args, strategy=strategy), first, text
        )
        screened.append((TIMES.sub(b"", lines), summary_state(summary), errors))
    assert screened[1] == screened[0]
    if job._engine_lines(calls, args, first, text) is not None:
        # Every line was a trade, and each came out of the engine as json.loads reads it.
        assert [json.loads(line)["line"] for line in lines.splitlines()] == list(
            range(first, first + text.count(b"\n") + 1)
        )


@pytest.mark.parametrize(
    "line",
    [
        "",
        "  ",
        "[1]",
        '{"asset_class": NaN}',
        '{"asset_class": "equity"',
        '{"sector": "\\ud800"}',
        '{"liquidity_tier": "2"}',
        '{"liquidity_tier": 2.5}',
        '{"liquidity_tier": 2147483648}',
        '{"sector": 5}',
        '{"id": null}',
        '{"id": 1.5}',
        '{"id": 18446744073709551615}',
        '{"id": [1]}',
        '{"id": "a\\"b"}',
        '{"id": "tab\\there"}',
        '{"id": "nullable"}',
        '{"a": ' * 40 + "1" + "}" * 40,
        "{" + ", ".join(f'"k{i}": 1' for i in range(70)) + "}",
    ],
)
def test_the_engine_leaves_a_text_with_any_other_line_to_the_command(engine_population, line):
    screener = job.make_assess(
        ScreeningOptions("-", k_threshold=5, l_threshold=3, reconstruction_threshold=0.15),
        engine_population,
    ).screener
    plain = json.dumps(LOW).encode()
    assert screener.assess_json_lines(plain + b"\n" + plain, 1) is not None
    assert screener.assess_json_lines(plain + b"\n" + line.encode() + b"\n" + plain, 1) is None


def test_a_near_miss_key_leaves_the_text_to_the_command():
    args = ScreeningOptions(
        "-", k_threshold=5, l_threshold=3, reconstruction_threshold=0.15, strict=True
    )
    calls = job.make_assess(args, None)
    text = (
        json.dumps(dict(LOW, ref=1)).encode() + b"\n" + json.dumps(dict(LOW, Sector="fx")).encode()
    )
    found = calls.screener.assess_json_lines(text, 1)
    assert found is not None and found[-1] == ("ref", "Sector")
    assert job._engine_lines(calls, args, 1, text) is None
    lines, summary, _ = job._screen_text(calls, args, 1, text)
    assert b"Near miss of field sector" in lines and summary.blocked == 1


@pytest.mark.parametrize(
    ("arguments", "error"),
    [
        (("text", 1), TypeError),
        ((b"{}", -1), ValueError),
        ((b"{}", 2**64), OverflowError),
        ((b"{}", "1"), TypeError),
        ((b"{}", 1, {"id_field": 3}), TypeError),
        ((b"{}", 1, {"input_problems": 1}), TypeError),
    ],
)
def test_assess_json_lines_refuses_arguments_of_other_kinds(arguments, error):
    from trade_anonymity import Screener

    *positional, keywords = arguments if isinstance(arguments[-1], dict) else (*arguments, {})
    with pytest.raises(error):
        Screener().assess_json_lines(*positional, **keywords)
