"""The screening service: its verdicts against the engine over the whole population, through
the application and through a real server, and the requests it refuses."""

import contextlib
import hashlib
import json
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import _core
import httpx2 as httpx
import pytest
from starlette.testclient import TestClient

from populations import strip
from trade_anonymity import PopulationIndex
from trade_anonymity.cli import main
from trade_anonymity.cli.options import ENGINE_DEFAULTS
from trade_anonymity.service.app import Loaded, Settings, create_app

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
TOKEN = "s3cret-token"
AUTH = {"Authorization": f"Bearer {TOKEN}"}


def _lines(name):
    """The file's JSON objects; the examples' trades also hold lines that are none."""
    found = []
    for line in (EXAMPLES / name).read_text().splitlines():
        with contextlib.suppress(ValueError):
            found.append(json.loads(line))
    return [value for value in found if isinstance(value, dict)]


POPULATION = _lines("population.jsonl")
TRADES = _lines("trades.jsonl")


def _settings(**changes):
    base = {
        "k_threshold": ENGINE_DEFAULTS["k_threshold"],
        "l_threshold": ENGINE_DEFAULTS["l_threshold"],
        "reconstruction_threshold": ENGINE_DEFAULTS["reconstruction_threshold"],
        "tokens": (TOKEN.encode(),),
    }
    return Settings(**{**base, **changes})


@pytest.fixture(scope="module")
def loaded():
    return Loaded(PopulationIndex(POPULATION), "examples/population.jsonl", "0" * 64)


def _client(loaded, **changes):
    return TestClient(create_app(_settings(**changes), loaded))


@pytest.fixture(scope="module")
def expected():
    engine = _core.RiskEngineCore()
    return [strip(engine.assess_risk(trade, POPULATION)) for trade in TRADES]


def _verdicts(results):
    return [strip(result["assessment"]) for result in results]


def test_assessments_are_the_engines_one_by_one_and_in_a_batch(loaded, expected):
    client = _client(loaded)
    singles = [client.post("/v1/assess", json=trade, headers=AUTH) for trade in TRADES]
    assert {answer.status_code for answer in singles} == {200}
    assert _verdicts(answer.json() for answer in singles) == expected
    batch = client.post("/v1/assess", json={"trades": TRADES}, headers=AUTH)
    assert batch.status_code == 200
    results = batch.json()["results"]
    assert _verdicts(results) == expected
    assert [result["id"] for result in results] == [trade["id"] for trade in TRADES]
    # Both kinds of verdict are among the examples.
    assert {verdict["can_send_to_llm"] for verdict in expected} == {True, False}


def test_explanation_is_the_screeners(loaded, expected):
    from trade_anonymity import Screener

    screener = Screener(loaded.index)
    answer = _client(loaded).post("/v1/explain", json=TRADES[0], headers=AUTH)
    assert answer.status_code == 200
    body = answer.json()
    wanted = json.loads(json.dumps(dict(screener.explain(TRADES[0])), default=str))
    assert strip(body.pop("assessment")) == expected[0]
    assert body.pop("id") == TRADES[0]["id"]
    wanted.pop("assessment")
    assert body == wanted


# A trade the engine would let through, but for its input.
SENDABLE = next(
    trade
    for trade in TRADES
    if _core.RiskEngineCore().assess_risk(trade, POPULATION)["can_send_to_llm"]
)


@pytest.mark.parametrize(
    ("change", "reason"),
    [
        ({"liquidity_tier": "1"}, "Unreadable field liquidity_tier (a string)"),
        ({"Sector": "energy"}, 'Near miss of field sector (key "Sector")'),
    ],
)
def test_strict_blocks_a_trade_with_an_input_problem_as_assess_does(loaded, change, reason):
    trade = {**SENDABLE, **change}
    lenient = _client(loaded).post("/v1/assess", json=trade, headers=AUTH).json()
    assert "input_problems" not in lenient
    strict = _client(loaded, strict=True).post("/v1/assess", json=trade, headers=AUTH).json()
    assert strict["input_problems"] == [reason]
    assert strict["assessment"]["can_send_to_llm"] is False
    assert strict["assessment"]["blocking_reasons"][-1] == reason
    # The command's answer for the same trade.
    strict["assessment"].pop("assessed_at")
    assert strict == _command_result(trade, "--strict")


def _command_result(trade, *options):
    with tempfile.TemporaryDirectory() as folder:
        trades = Path(folder, "t.jsonl")
        trades.write_text(json.dumps(trade) + "\n")
        out = Path(folder, "out.jsonl")
        code = main(
            [
                "assess",
                str(trades),
                "--population",
                str(EXAMPLES / "population.jsonl"),
                "-o",
                str(out),
                "-q",
                *options,
            ]
        )
        assert code in (0, 1)
        result = json.loads(out.read_text())
    result.pop("line")
    result["assessment"].pop("assessed_at")
    return result


def test_required_fields_are_named_and_block(loaded):
    trade = {k: v for k, v in SENDABLE.items() if k != "sector"}
    client = _client(loaded, require_fields=("sector",))
    body = client.post("/v1/assess", json=trade, headers=AUTH).json()
    assert body["assessment"]["can_send_to_llm"] is False
    assert body["input_problems"] == ["Required field absent: sector"]


@pytest.mark.parametrize("path", ["/v1/assess", "/v1/explain"])
def test_a_batch_is_judged_as_its_trades_one_by_one(loaded, path):
    # Input problems of every kind, so that each trade's own are applied to its own result.
    trades = [
        SENDABLE,
        {**SENDABLE, "liquidity_tier": "1"},
        {k: v for k, v in SENDABLE.items() if k != "sector"},
        {**SENDABLE, "Sector": "energy"},
        *TRADES[:4],
    ]
    client = _client(loaded, strict=True, require_fields=("sector",))

    def plain(result):
        for judged in [result, *result.get("remedies", [])]:
            judged["assessment"].pop("assessed_at")
            judged["assessment"].pop("uuid", None)
        return result

    singles = [plain(client.post(path, json=trade, headers=AUTH).json()) for trade in trades]
    batch = client.post(path, json={"trades": trades}, headers=AUTH).json()["results"]
    assert [plain(result) for result in batch] == singles
    assert {bool(result["input_problems"]) for result in singles} == {True, False}


@pytest.mark.parametrize(
    "body",
    [
        b'{"a": 123456789012345678901}',
        b'{"a": -18446744073709551616, "b": 18446744073709551615}',
        b'{"a": "12345678901234567890123", "b": 1.5}',
        b'{"a": 0.123456789012345678901234}',
        b'{"a": 1234567890123456789}',
    ],
)
def test_bodies_are_read_as_the_standard_library_reads_them(body):
    from trade_anonymity.service.app import parse_json

    assert parse_json(body) == json.loads(body)


def _refusals():
    trade = json.dumps(SENDABLE).encode()
    bearer = {"content-type": "application/json", **AUTH}
    return [
        ("no token", {}, trade, 401),
        ("wrong bearer", {"Authorization": "Bearer nope"}, trade, 401),
        ("bearer of a prefix", {"Authorization": f"Bearer {TOKEN[:-1]}"}, trade, 401),
        ("wrong scheme", {"Authorization": f"Basic {TOKEN}"}, trade, 401),
        ("wrong api key", {"x-api-key": "nope"}, trade, 401),
        ("malformed JSON", bearer, trade[:-1], 400),
        ("NaN", bearer, b'{"liquidity_tier": NaN}', 400),
        ("not UTF-8", bearer, b'{"sector": "\xff"}', 400),
        ("empty body", bearer, b"", 400),
        ("a list", bearer, b"[" + trade + b"]", 422),
        ("a number", bearer, b"5", 422),
        ("trades not a list", bearer, b'{"trades": {}}', 422),
        ("a trade not an object", bearer, b'{"trades": [' + trade + b", 3]}", 422),
        ("body over the limit", bearer, b" " * 2048 + trade, 413),
        ("batch over the limit", bearer, b'{"trades": [' + b",".join([trade] * 4) + b"]}", 413),
    ]


REFUSALS = _refusals()


def _check_refusal(answer, status):
    assert answer.status_code == status, answer.text
    body = answer.json()
    assert set(body) == {"error"} and body["error"]


@pytest.mark.parametrize(
    ("case", "headers", "body", "status"), REFUSALS, ids=[r[0] for r in REFUSALS]
)
def test_refusals(loaded, case, headers, body, status):
    client = _client(loaded, max_body=2048, max_batch=3)
    for path in ("/v1/assess", "/v1/explain"):
        _check_refusal(client.post(path, content=body, headers=headers), status)


def test_api_key_header_and_health_checks_need_no_bearer(loaded):
    client = _client(loaded)
    answer = client.post("/v1/assess", json=SENDABLE, headers={"x-api-key": TOKEN})
    assert answer.status_code == 200
    assert client.get("/healthz").status_code == 200
    ready = client.get("/readyz").json()
    assert ready["index"]["entries"] == len(POPULATION)
    assert ready["index"]["groups"] == loaded.index.group_count


def test_not_ready_without_an_index(loaded):
    client = TestClient(create_app(_settings()))
    assert client.get("/healthz").status_code == 200
    assert client.get("/readyz").status_code == 503
    _check_refusal(client.post("/v1/assess", json=SENDABLE, headers=AUTH), 503)


def test_a_chunked_body_over_the_limit_is_refused_while_read(loaded):
    client = _client(loaded, max_body=1024)

    def chunks():
        yield b'{"sector": "'
        for _ in range(64):
            yield b"x" * 64

    _check_refusal(client.post("/v1/assess", content=chunks(), headers=AUTH), 413)


def test_an_engine_failure_gives_no_verdict(loaded, monkeypatch):
    app = create_app(_settings(), loaded)

    class Broken:
        def assess(self, trade):
            raise MemoryError

        def assess_many(self, trades):
            raise MemoryError

    monkeypatch.setattr(app.state.service, "_current", (loaded, Broken()))
    answer = TestClient(app).post("/v1/assess", json={"trades": [SENDABLE]}, headers=AUTH)
    _check_refusal(answer, 500)


@pytest.mark.parametrize(
    ("options", "mode"),
    [
        ((), None),
        (("--host", "0.0.0.0"), None),
        (("--token-file", "{tokens}"), 0o644),
        (("--token-file", "{tokens}"), 0o640),
        (("--token-file", "{tokens}", "--insecure-no-auth"), 0o600),
    ],
)
def test_serve_refuses_to_start_without_safe_authentication(tmp_path, capsys, options, mode):
    tokens = tmp_path / "tokens"
    tokens.write_text(TOKEN + "\n")
    if mode is not None:
        tokens.chmod(mode)
    index = tmp_path / "index.bin"
    index.write_bytes(PopulationIndex(POPULATION).to_bytes())
    argv = [o.format(tokens=tokens) for o in options]
    assert main(["serve", "--index", str(index), *argv]) == 2
    assert "error" in capsys.readouterr().err


def _free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


@contextlib.contextmanager
def running_server(tmp_path, *options):
    """`trade-anonymity serve` in its own process, on a free port, answering when yielded."""
    tokens = tmp_path / "tokens"
    tokens.write_text(f"another\n{TOKEN}\n")
    tokens.chmod(0o600)
    port = _free_port()
    index = tmp_path / "index.bin"
    index.write_bytes(PopulationIndex(POPULATION).to_bytes())
    command = [
        sys.executable,
        "-m",
        "trade_anonymity",
        "serve",
        "--index",
        str(index),
        "--port",
        str(port),
        "--token-file",
        str(tokens),
        *options,
    ]
    server = subprocess.Popen(command, stderr=subprocess.PIPE, text=True)
    base = f"http://127.0.0.1:{port}"
    try:
        for _ in range(600):  # a hang guard, not a timing
            if server.poll() is not None:
                pytest.fail(f"the server ended: {server.stderr.read()}")
            try:
                if httpx.get(f"{base}/readyz", timeout=5).status_code == 200:
                    break
            except httpx.TransportError:
                time.sleep(0.1)
        else:
            pytest.fail("the server did not become ready")
        yield base, server, index
    finally:
        if server.poll() is None:
            server.terminate()
            server.wait(timeout=60)
        server.stderr.close()


@pytest.mark.slow
def test_real_server_agrees_with_the_engine_and_refuses_as_the_application(tmp_path, expected):
    options = ("--max-body", "2048", "--max-batch", "3")
    with running_server(tmp_path, *options) as (base, server, index):
        with httpx.Client(base_url=base, timeout=60) as http:
            ready = http.get("/readyz").json()["index"]
            assert ready["sha256"] == hashlib.sha256(index.read_bytes()).hexdigest()
            verdicts = []
            for first in range(0, len(TRADES), 3):
                batch = {"trades": TRADES[first : first + 3]}
                verdicts += _verdicts(
                    http.post("/v1/assess", json=batch, headers=AUTH).json()["results"]
                )
            assert verdicts == expected
            for trade, verdict in zip(TRADES, expected, strict=True):
                answer = http.post("/v1/assess", json=trade, headers={"x-api-key": TOKEN})
                assert strip(answer.json()["assessment"]) == verdict
            for _, headers, body, status in REFUSALS:
                _check_refusal(http.post("/v1/assess", content=body, headers=headers), status)
        server.terminate()
        assert server.wait(timeout=60) == 0


def _samples(client):
    from prometheus_client.parser import text_string_to_metric_families

    answer = client.get("/metrics", headers=AUTH)
    assert answer.status_code == 200
    found = {}
    for family in text_string_to_metric_families(answer.text):
        for sample in family.samples:
            found[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return found


def test_metrics_count_requests_verdicts_and_the_index(loaded, expected):
    client = _client(loaded)
    client.post("/v1/assess", json={"trades": TRADES}, headers=AUTH)
    client.post("/v1/assess", content=b"{", headers=AUTH)
    client.post("/v1/assess", json=SENDABLE)
    samples = _samples(client)

    def requests(status):
        key = ("endpoint", "/v1/assess"), ("status", status)
        return samples[("trade_anonymity_requests_total", key)]

    assert (requests("200"), requests("400"), requests("401")) == (1, 1, 1)
    blocked = sum(not verdict["can_send_to_llm"] for verdict in expected)
    counted = {
        labels: value
        for (name, labels), value in samples.items()
        if name == "trade_anonymity_verdicts_total"
    }
    assert sum(v for labels, v in counted.items() if ("sendable", "false") in labels) == blocked
    assert sum(counted.values()) == len(TRADES)
    assert samples[("trade_anonymity_index_entries", ())] == len(POPULATION)
    latency = ("trade_anonymity_request_seconds_count", (("endpoint", "/v1/assess"),))
    assert samples[latency] == 3


def test_audit_log_records_each_decision_and_no_prompt(loaded, tmp_path, expected):
    from trade_anonymity.service.observe import AuditLog

    path = tmp_path / "audit.jsonl"
    audit = AuditLog(str(path))
    client = TestClient(create_app(_settings(), loaded, audit=audit))
    client.post("/v1/assess", json={"trades": TRADES[:5]}, headers=AUTH)
    prompt = f"trade {json.dumps(TRADES[0])} and US0378331005"
    client.post("/beta/litellm_basic_guardrail_api", json={"texts": [prompt]}, headers=AUTH)
    # Flushed with each decision: read while still open.
    text = path.read_text()
    audit.close()
    records = [json.loads(line) for line in text.splitlines()]
    assert [r["uuid"] for r in records[:5]] == [v["uuid"] for v in expected[:5]]
    assert [r["verdict"] == "sendable" for r in records[:5]] == [
        v["can_send_to_llm"] for v in expected[:5]
    ]
    assert [r["endpoint"] for r in records] == ["assess"] * 5 + ["guardrail"] * 2
    assert records[6]["reasons"] == ["raw ISIN in the prompt"]
    assert len({r["request_id"] for r in records}) == 2
    assert {r["index_sha256"] for r in records} == {loaded.sha256}
    assert "US0378331005" not in text and TRADES[0]["id"] not in text
    assert TRADES[0]["client_profile_class"] not in text


def test_reload_swaps_the_index_and_a_damaged_one_keeps_the_old(loaded):
    from trade_anonymity.records import UnusableInput

    smaller = Loaded(PopulationIndex(POPULATION[:100]), "smaller", "1" * 64)
    answers = iter([smaller, UnusableInput("index.bin: this index is damaged")])

    def load():
        found = next(answers)
        if isinstance(found, Exception):
            raise found
        return found

    client = TestClient(create_app(_settings(), loaded, load))
    assert client.post("/admin/reload").status_code == 401
    assert client.post("/admin/reload", headers=AUTH).status_code == 200
    assert client.get("/readyz").json()["index"]["entries"] == 100
    failed = client.post("/admin/reload", headers=AUTH)
    assert failed.status_code == 409 and "damaged" in failed.json()["error"]
    ready = client.get("/readyz").json()
    assert ready["index"]["sha256"] == "1" * 64
    assert ready["last_reload"]["ok"] is False and "damaged" in ready["last_reload"]["error"]
    samples = _samples(client)
    assert samples[("trade_anonymity_index_reload_failures_total", ())] == 1
    assert samples[("trade_anonymity_index_last_reload_ok", ())] == 0
    # Verdicts come from the index kept.
    engine = _core.RiskEngineCore()
    answer = client.post("/v1/assess", json=TRADES[0], headers=AUTH).json()
    assert strip(answer["assessment"]) == strip(engine.assess_risk(TRADES[0], POPULATION[:100]))


def _wait_for(http, check):
    for _ in range(600):  # a hang guard, not a timing
        ready = http.get("/readyz").json()
        if check(ready):
            return ready
        time.sleep(0.1)
    pytest.fail(f"not reached: {ready}")


@pytest.mark.slow
def test_sighup_reloads_the_real_server(tmp_path):
    import signal

    with (
        running_server(tmp_path) as (base, server, index),
        httpx.Client(base_url=base, timeout=60) as http,
    ):
        index.write_bytes(PopulationIndex(POPULATION[:100]).to_bytes())
        server.send_signal(signal.SIGHUP)
        ready = _wait_for(http, lambda r: r["index"]["entries"] == 100)
        assert ready["index"]["sha256"] == hashlib.sha256(index.read_bytes()).hexdigest()
        index.write_bytes(index.read_bytes()[:50])
        server.send_signal(signal.SIGHUP)
        ready = _wait_for(http, lambda r: r["last_reload"]["ok"] is False)
        assert ready["index"]["entries"] == 100 and "truncated" in ready["last_reload"]["error"]
        assert http.post("/v1/assess", json=SENDABLE, headers=AUTH).status_code == 200


@pytest.mark.slow
def test_forked_workers_share_the_port_and_stop_cleanly_on_sigterm(tmp_path, expected):
    with (
        running_server(tmp_path, "--workers", "2") as (base, server, _),
        httpx.Client(base_url=base, timeout=60) as http,
    ):
        children = Path(f"/proc/{server.pid}/task/{server.pid}/children").read_text().split()
        assert len(children) == 2
        for trade, verdict in zip(TRADES, expected, strict=True):
            answer = http.post("/v1/assess", json=trade, headers=AUTH)
            assert strip(answer.json()["assessment"]) == verdict
        server.terminate()
        assert server.wait(timeout=60) == 0
        for child in children:
            assert not Path(f"/proc/{child}").exists()


def test_forked_workers_answer_without_waiting_for_acks():
    # The workers' shared socket must be one that asyncio sets TCP_NODELAY on for each
    # connection, as it does on the sockets uvicorn opens itself.
    import asyncio

    from trade_anonymity.cli.serve import _listening_socket

    async def accepted_nodelay() -> int:
        sock = _listening_socket("127.0.0.1", 0)
        seen: asyncio.Future[int] = asyncio.get_running_loop().create_future()

        async def handle(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
            connection = writer.get_extra_info("socket")
            seen.set_result(connection.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY))
            writer.close()

        server = await asyncio.start_server(handle, sock=sock)
        async with server:
            _, writer = await asyncio.open_connection(*sock.getsockname())
            value = await asyncio.wait_for(seen, timeout=60)
            writer.close()
        return value

    assert asyncio.run(accepted_nodelay()) != 0


def test_the_service_does_without_the_command_line():
    # Its verdicts must not hang on the command line's modules: only `serve` joins the two.
    code = (
        "import sys, trade_anonymity.service.app; "
        "print(sorted(m for m in sys.modules if m.startswith('trade_anonymity.cli')))"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.stdout == "[]\n", done.stderr


@pytest.mark.slow
def test_real_server_under_strict_blocks_input_problems_as_assess_does(tmp_path):
    trades = [
        {**SENDABLE, "liquidity_tier": "1"},
        {**SENDABLE, "Sector": "energy"},
        {**SENDABLE, "volatility_tier": 2**70},  # beyond 64 bits: read past orjson
    ]
    with (
        running_server(tmp_path, "--strict") as (base, _, _),
        httpx.Client(base_url=base, timeout=60) as http,
    ):
        answer = http.post("/v1/assess", json={"trades": [SENDABLE, *trades]}, headers=AUTH)
        results = answer.json()["results"]
    assert results[0]["assessment"]["can_send_to_llm"] is True
    assert results[0]["input_problems"] == []
    for trade, result in zip(trades, results[1:], strict=True):
        assert result["assessment"]["can_send_to_llm"] is False
        result["assessment"].pop("assessed_at")
        assert result == _command_result(trade, "--strict")


@pytest.mark.threads
def test_requests_at_once_from_several_threads_get_the_engines_verdicts(loaded, expected):
    """Callers at once on one application: each answer is the engine's, whichever thread of the
    server's pool judged it."""
    import threading

    app = create_app(_settings(), loaded)
    failures: list[str] = []

    def caller(turn):
        with TestClient(app) as client:
            for i in range(8):
                if (turn + i) % 2:
                    answer = client.post("/v1/assess", json={"trades": TRADES}, headers=AUTH)
                    got = _verdicts(answer.json()["results"])
                    if got != expected:
                        failures.append(f"batch of caller {turn}")
                else:
                    n = (turn * 8 + i) % len(TRADES)
                    answer = client.post("/v1/explain", json=TRADES[n], headers=AUTH)
                    if strip(answer.json()["assessment"]) != expected[n]:
                        failures.append(f"explanation {n} of caller {turn}")

    threads = [threading.Thread(target=caller, args=(turn,)) for turn in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads)
    assert failures == []
