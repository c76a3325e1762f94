"""The service behind a real gateway: LiteLLM's proxy, calling the guardrail before a mocked
model. The proxy lives in its own environment (build/litellm-venv, `make gateway-deps`),
from the pinned list beside this file; the test makes it when it is missing."""

import contextlib
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import httpx2 as httpx
import pytest

from test_service import SENDABLE, TOKEN, TRADES, _free_port, running_server

ROOT = Path(__file__).resolve().parent.parent
VENV = ROOT / "build" / "litellm-venv"
REQUIREMENTS = Path(__file__).resolve().parent / "gateway" / "litellm-proxy-requirements.txt"
MASTER_KEY = "sk-gateway-test-" + "0" * 32
CONFIG = """\
model_list:
  - model_name: fake
    litellm_params:
      model: openai/fake
      api_key: sk-none
      mock_response: "mocked answer"
guardrails:
  - guardrail_name: trade-gate
    litellm_params:
      guardrail: generic_guardrail_api
      mode: pre_call
      api_base: {service}
      api_key: {token}
      default_on: true
general_settings:
  master_key: {master_key}
"""

pytestmark = pytest.mark.slow


def _proxy() -> Path:
    """The proxy's program, installed into its environment where it is not there yet."""
    program = VENV / "bin" / "litellm"
    stamp = VENV / ".installed"
    if program.exists() and stamp.exists() and stamp.read_text() == REQUIREMENTS.read_text():
        return program
    try:
        subprocess.run([sys.executable, "-m", "venv", "--clear", str(VENV)], check=True)
        subprocess.run(
            [str(VENV / "bin" / "pip"), "install", "--quiet", "-r", str(REQUIREMENTS)],
            check=True,
            capture_output=True,
            timeout=1800,
        )
    except (subprocess.SubprocessError, OSError) as exc:
        detail = getattr(exc, "stderr", b"") or b""
        pytest.skip(f"LiteLLM's proxy cannot be installed here: {exc} {detail[-500:]!r}")
    stamp.write_text(REQUIREMENTS.read_text())
    return program


@contextlib.contextmanager
def _gateway(tmp_path, service, token=TOKEN):
    program = _proxy()
    config = tmp_path / "gateway.yaml"
    config.write_text(CONFIG.format(service=service, token=token, master_key=MASTER_KEY))
    port = _free_port()
    log = (tmp_path / "gateway.log").open("w")
    environment = {**os.environ, "LITELLM_LOCAL_MODEL_COST_MAP": "True"}
    command = [str(program), "--config", str(config), "--host", "127.0.0.1", "--port", str(port)]
    proxy = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, env=environment)
    base = f"http://127.0.0.1:{port}"
    try:
        for _ in range(1200):  # a hang guard, not a timing
            if proxy.poll() is not None:
                pytest.fail(f"the gateway ended: {(tmp_path / 'gateway.log').read_text()}")
            try:
                if httpx.get(f"{base}/health/liveliness", timeout=5).status_code == 200:
                    break
            except httpx.TransportError:
                time.sleep(0.1)
        else:
            pytest.fail("the gateway did not start")
        yield base
    finally:
        proxy.terminate()
        try:
            proxy.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proxy.kill()
            proxy.wait()
        log.close()


def _chat(http, content):
    body = {"model": "fake", "messages": [{"role": "user", "content": content}]}
    return http.post(
        "/v1/chat/completions", json=body, headers={"Authorization": f"Bearer {MASTER_KEY}"}
    )


def test_the_gateway_blocks_what_the_service_blocks(tmp_path):
    import _core

    from test_service import POPULATION

    blocked = next(
        t
        for t in TRADES
        if not _core.RiskEngineCore().assess_risk(t, POPULATION)["can_send_to_llm"]
    )
    uuid = _core.RiskEngineCore().assess_risk(blocked, POPULATION)["uuid"]
    with (
        running_server(tmp_path) as (service, _, _),
        _gateway(tmp_path, service) as gateway,
        httpx.Client(base_url=gateway, timeout=120) as http,
    ):
        sent = _chat(http, f"Summarise:\n```json\n{json.dumps(SENDABLE)}\n```")
        assert sent.status_code == 200, sent.text
        assert sent.json()["choices"][0]["message"]["content"] == "mocked answer"

        refused = _chat(http, f"Summarise:\n```json\n{json.dumps(blocked)}\n```")
        assert refused.status_code == 400
        assert uuid in refused.text and "may not be sent" in refused.text

        named = _chat(http, "Is US0378331005 a good buy?")
        assert named.status_code == 400
        assert "raw ISIN" in named.text and "US0378331005" not in named.text


def test_a_gateway_the_service_refuses_lets_nothing_through(tmp_path):
    with (
        running_server(tmp_path) as (service, _, _),
        _gateway(tmp_path, service, token="not-a-service-token") as gateway,
        httpx.Client(base_url=gateway, timeout=120) as http,
    ):
        answer = _chat(http, f"Summarise:\n```json\n{json.dumps(SENDABLE)}\n```")
    assert answer.status_code >= 400
    assert "mocked answer" not in answer.text
