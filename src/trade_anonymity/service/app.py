"""The service's routes: health, readiness, and the assessment and explanation of trades.

Every verdict is the library's (``Screener``), the input problems applied by it as the
``assess`` command has them applied. A request that cannot be judged
in full gets an error status and no verdict: never a 200 that could be read as sendable.
"""

from __future__ import annotations

import asyncio
import contextlib
import dataclasses
import hmac
import json
import logging
import os
import re
import signal
import stat
import threading
import time
from collections import Counter
from collections.abc import AsyncIterator, Awaitable, Callable
from contextlib import asynccontextmanager
from dataclasses import dataclass, field
from datetime import UTC, datetime
from typing import Any, cast

import orjson
from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
from starlette.requests import Request
from starlette.responses import Response
from starlette.routing import Route
from starlette.types import ASGIApp, Message, Receive, Scope, Send

from trade_anonymity import PopulationIndex, Screener
from trade_anonymity.records import UnusableInput
from trade_anonymity.service import guardrail
from trade_anonymity.service.identifiers import DEFAULT_KINDS
from trade_anonymity.service.limits import DEFAULT_MAX_BATCH, DEFAULT_MAX_BODY
from trade_anonymity.service.observe import AuditLog, Metrics
from trade_anonymity.stops import ENDS_THE_RUN

LOG = logging.getLogger("trade_anonymity.service")


def read_tokens(path: str) -> tuple[bytes, ...]:
    """The tokens of a token file, one a line; refused when others than its owner may read
    it, or when it holds none."""
    try:
        with open(path, "rb") as handle:
            mode = os.fstat(handle.fileno()).st_mode
            if mode & (stat.S_IRWXG | stat.S_IRWXO):
                raise UnusableInput(
                    f"{path}: the token file is open to its group or others "
                    f"(mode {stat.filemode(mode)}): make it the owner's alone (chmod 600)"
                )
            lines = handle.read().splitlines()
    except OSError as exc:
        raise UnusableInput(f"{path}: cannot read the token file: {exc.strerror or exc}") from None
    tokens = tuple(line.strip() for line in lines if line.strip())
    if not tokens:
        raise UnusableInput(f"{path}: the token file holds no token")
    return tokens


@dataclass(frozen=True, slots=True)
class Loaded:
    """A population index in service, with what readiness reports of it."""

    index: PopulationIndex
    source: str
    sha256: str
    loaded_at: str = field(default_factory=lambda: datetime.now(UTC).isoformat())

    def describe(self) -> dict[str, Any]:
        return {
            "source": self.source,
            "entries": len(self.index),
            "groups": self.index.group_count,
            "sha256": self.sha256,
            "loaded_at": self.loaded_at,
        }


@dataclass(frozen=True, slots=True)
class Settings:
    k_threshold: int
    l_threshold: float
    reconstruction_threshold: float
    strict: bool = False
    require_fields: tuple[str, ...] = ()
    id_field: str = "id"
    # None: no authentication (only with --insecure-no-auth).
    tokens: tuple[bytes, ...] | None = field(default=(), repr=False)
    max_body: int = DEFAULT_MAX_BODY
    max_batch: int = DEFAULT_MAX_BATCH
    # The raw identifiers that block a guardrail request.
    identifiers: tuple[str, ...] = DEFAULT_KINDS


class Refused(Exception):
    """A request answered with an error status and no verdict."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status
        self.message = message


def _json(document: Any, status: int = 200) -> Response:
    return Response(orjson.dumps(document), status, media_type="application/json")


def _error(status: int, message: str) -> Response:
    return _json({"error": message}, status)


class Service:
    """The state the routes share: the settings and the index in service, swapped whole."""

    def __init__(
        self,
        settings: Settings,
        loaded: Loaded | None,
        load: Callable[[], Loaded] | None,
        audit: AuditLog | None = None,
    ) -> None:
        self.settings = settings
        self.metrics = Metrics()
        self.audit = audit
        self._load = load
        self._lock = threading.Lock()
        self._current: tuple[Loaded, Screener] | None = None
        # A screener in service and its twin under --strict, for the guardrail's trades.
        self._strict_twin: tuple[Screener, Screener] | None = None
        # The last reload's outcome, for readiness: None before any.
        self.last_reload: dict[str, Any] | None = None
        if loaded is not None:
            self._put(loaded)

    def _put(self, loaded: Loaded) -> None:
        # One assignment: a request takes the pair in service whole, old or new.
        self._current = (loaded, self._screener(loaded, self.settings.strict))
        self.metrics.index_entries.set(len(loaded.index))
        self.metrics.index_loaded.set(time.time())

    def _screener(self, loaded: Loaded, strict: bool) -> Screener:
        s = self.settings
        return Screener(
            loaded.index,
            k_threshold=s.k_threshold,
            l_threshold=s.l_threshold,
            reconstruction_threshold=s.reconstruction_threshold,
            require_fields=s.require_fields,
            strict=strict,
        )

    @property
    def current(self) -> tuple[Loaded, Screener] | None:
        return self._current

    def strict_screener(self, loaded: Loaded, screener: Screener) -> Screener:
        """The screener in service, or its twin under --strict when it is not strict."""
        if screener.strict:
            return screener
        twin = self._strict_twin
        if twin is None or twin[0] is not screener:
            twin = (screener, self._screener(loaded, True))
            self._strict_twin = twin  # one assignment: the pair is whole
        return twin[1]

    def authorized(self, request: Request) -> bool:
        tokens = self.settings.tokens
        if tokens is None:
            return True
        given = _presented_token(request)
        if given is None:
            return False
        # Every token is compared, so the time taken tells nothing of which one matched.
        found = False
        for token in tokens:
            found |= hmac.compare_digest(given, token)
        return found

    async def body(self, request: Request) -> Any:
        """The request's JSON, read no further than the size limit."""
        limit = self.settings.max_body
        declared = request.headers.get("content-length")
        if declared is not None:
            try:
                size = int(declared)
            except ValueError:
                raise Refused(400, "Content-Length is not a number") from None
            if size > limit:
                raise Refused(413, f"the body of {size:,} bytes is over the limit of {limit:,}")
        chunks = []
        total = 0
        async for chunk in request.stream():
            total += len(chunk)
            if total > limit:
                raise Refused(413, f"the body is over the limit of {limit:,} bytes")
            chunks.append(chunk)
        return parse_json(b"".join(chunks))

    def trades(self, document: Any) -> tuple[list[dict[str, Any]], bool]:
        """The trades a body holds, and whether it held a list of them."""
        if isinstance(document, dict) and "trades" in document:
            trades = document["trades"]
            if not isinstance(trades, list):
                raise Refused(422, '"trades" must be a list of trade objects')
            if len(trades) > self.settings.max_batch:
                raise Refused(
                    413,
                    f"{len(trades):,} trades are over the limit of "
                    f"{self.settings.max_batch:,} a request",
                )
            for place, trade in enumerate(trades):
                if not isinstance(trade, dict):
                    raise Refused(422, f"trades[{place}] is not a trade object")
            return trades, True
        if not isinstance(document, dict):
            raise Refused(422, 'the body must be a trade object or {"trades": [trade, ...]}')
        return [document], False

    def judge_many(
        self, trades: list[dict[str, Any]], screener: Screener, explain: bool
    ) -> list[dict[str, Any]]:
        """Each trade's result as ``_judge`` gives it, the engine called once for them all."""
        s = self.settings
        answers = cast(
            list[tuple[dict[str, Any], list[str] | None]],
            screener.explain_many(trades, input_problems=True)
            if explain
            else screener.assess_many(trades, input_problems=True),
        )
        return [
            _result(s, trade, answer, problems, explain=explain)
            for trade, (answer, problems) in zip(trades, answers, strict=True)
        ]

    def guard(self, request: Any) -> tuple[list[str], list[dict[str, Any]], list[str], str]:
        """The reasons a guardrail request is blocked; none when it may pass. Its trades are
        judged as under --strict whatever the service's setting: a field the engine could not
        read or a near-miss key blocks the request."""
        if not isinstance(request, dict):
            raise guardrail.Unjudgeable("the request is not an object")
        current = self.current
        if current is None:
            raise guardrail.Unjudgeable("no index loaded")
        loaded, screener = current
        strict = dataclasses.replace(self.settings, strict=True)
        judging: Screener | None = None
        reasons = []
        judged = []
        kinds = []
        for text in guardrail.message_texts(request):
            for found in guardrail.find_identifiers(text, self.settings.identifiers):
                kinds.append(found.kind)
                reasons.append(f"raw {found.kind.upper()} in the prompt ({found.masked})")
            for trade in guardrail.json_objects(text):
                if not guardrail.is_trade(trade):
                    continue
                if judging is None:
                    judging = self.strict_screener(loaded, screener)
                result = _judge(strict, trade, judging, explain=False)
                judged.append(result)
                assessment = result["assessment"]
                if assessment["can_send_to_llm"] is not True or result["input_problems"]:
                    blocking = [*assessment["blocking_reasons"]]
                    blocking += [p for p in result["input_problems"] if p not in blocking]
                    reasons.append(
                        f"trade {assessment['uuid']} may not be sent: "
                        + "; ".join(blocking or ["blocked"])
                    )
        # The gateway sends a message's text in texts and again in the messages.
        return list(dict.fromkeys(reasons)), judged, kinds, loaded.sha256

    def reload(self) -> Loaded:
        """The index loaded again and put in service whole; on failure the old one stays."""
        at = datetime.now(UTC).isoformat()
        with self._lock:
            try:
                if self._load is None:
                    raise UnusableInput("no index file to load again")
                loaded = self._load()
                self._put(loaded)
            except ENDS_THE_RUN:
                raise
            except BaseException as exc:
                message = str(exc) if isinstance(exc, UnusableInput) else repr(exc)
                LOG.error("reload failed, the index in service stays: %s", message)
                self.last_reload = {"ok": False, "at": at, "error": message}
                self.metrics.reload_failures.inc()
                self.metrics.last_reload_ok.set(0)
                raise UnusableInput(message) from None
        LOG.info("reloaded %s: %s entries", loaded.source, len(loaded.index))
        self.last_reload = {"ok": True, "at": at}
        self.metrics.last_reload_ok.set(1)
        return loaded

    def decided(
        self, request: Request, endpoint: str, results: list[dict[str, Any]], sha256: str
    ) -> None:
        """Counts the verdicts and writes them to the audit log (before they are answered)."""
        counts: Counter[tuple[str, bool]] = Counter(
            (
                str(result["assessment"].get("overall_risk_level")),
                result["assessment"].get("can_send_to_llm") is True,
            )
            for result in results
        )
        for (level, sendable), n in counts.items():
            self.metrics.verdicts.labels(level, str(sendable).lower()).inc(n)
        if self.audit is None:
            return
        records = []
        for result in results:
            assessment = result["assessment"]
            sendable = assessment.get("can_send_to_llm") is True
            records.append(
                {
                    "request_id": request.state.request_id,
                    "endpoint": endpoint,
                    "uuid": assessment.get("uuid"),
                    "verdict": "sendable" if sendable else "blocked",
                    "level": str(assessment.get("overall_risk_level")),
                    "reasons": assessment.get("blocking_reasons"),
                    "index_sha256": sha256,
                }
            )
        self.audit.write(records)


def _judge(
    s: Settings, trade: dict[str, Any], screener: Screener, *, explain: bool
) -> dict[str, Any]:
    """One trade's result: its id, the assessment (or explanation), its input problems."""
    answer, problems = cast(
        tuple[dict[str, Any], list[str] | None],
        screener.explain(trade, input_problems=True)
        if explain
        else screener.assess(trade, input_problems=True),
    )
    return _result(s, trade, answer, problems, explain=explain)


def _result(
    s: Settings,
    trade: dict[str, Any],
    answer: dict[str, Any],
    problems: list[str] | None,
    *,
    explain: bool,
) -> dict[str, Any]:
    """A trade's result from the engine's answer (an explanation, or an assessment) and the
    trade's input problems (None where the screener lists none)."""
    out: dict[str, Any] = {}
    if s.id_field in trade:
        out["id"] = trade[s.id_field]
    if explain:
        out.update(answer)
    else:
        out["assessment"] = answer
    if problems is not None:
        out["input_problems"] = problems
    return out


# A run of digits this long may be an integer beyond 64 bits, which orjson reads as a float.
# The run is found by mapping every digit to "0" and every other byte to " ": one pass in C,
# where a pattern search tries each position.
_LONG_NUMBER = b"0" * 20
_DIGITS_AS_ZERO = bytes(0x30 if 0x30 <= b <= 0x39 else 0x20 for b in range(256))


def parse_json(data: bytes) -> Any:
    """Strict JSON: no NaN or Infinity. A body with an integer beyond 64 bits is read by the
    standard library, which keeps it an integer, so the engine judges it as the command does."""
    if data.translate(_DIGITS_AS_ZERO).find(_LONG_NUMBER) < 0:
        try:
            return orjson.loads(data)
        except orjson.JSONDecodeError as exc:
            raise Refused(400, f"the body is not JSON: {exc}") from None
    try:
        return json.loads(data, parse_constant=_refuse_constant)
    except (ValueError, RecursionError) as exc:
        raise Refused(400, f"the body is not JSON: {exc}") from None


def _refuse_constant(name: str) -> Any:
    raise ValueError(f"{name} is not JSON")


def _presented_token(request: Request) -> bytes | None:
    header = request.headers.get("authorization")
    if header is not None:
        scheme, _, token = header.partition(" ")
        if scheme.lower() == "bearer" and token.strip():
            return token.strip().encode("latin-1")
    key = request.headers.get("x-api-key")
    if key is not None and key.strip():
        return key.strip().encode("latin-1")
    return None


Endpoint = Callable[[Request], Awaitable[Response]]

# The routes' paths, the only endpoint labels of the metrics (any other path is "other").
PATHS = (
    "/healthz",
    "/readyz",
    "/metrics",
    "/v1/assess",
    "/v1/explain",
    "/admin/reload",
    "/beta/litellm_basic_guardrail_api",
)
# Requests of no more trades than this are assessed on the event loop.
_INLINE_TRADES = 8
# A caller's request id is kept when it is this plain; else one is made.
_REQUEST_ID = re.compile(r"[A-Za-z0-9._:-]{1,128}")


class Observed:
    """Each request's id (the caller's x-request-id, or a new one, given back in the answer),
    and its count and time in the metrics."""

    def __init__(self, app: ASGIApp, metrics: Metrics) -> None:
        self.app = app
        self.metrics = metrics
        # The metrics' children by label: labels() takes a lock and builds a key each time.
        self._counted: dict[tuple[str, int], Any] = {}
        self._timed: dict[str, Any] = {}

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        request_id = None
        for name, value in scope["headers"]:
            if name == b"x-request-id":
                given = value.decode("latin-1")
                request_id = given if _REQUEST_ID.fullmatch(given) else None
        if request_id is None:
            request_id = os.urandom(16).hex()
        scope.setdefault("state", {})["request_id"] = request_id
        path = scope["path"] if scope["path"] in PATHS else "other"
        status = 500
        started = time.perf_counter()
        header = (b"x-request-id", request_id.encode())

        async def sending(message: Message) -> None:
            nonlocal status
            if message["type"] == "http.response.start":
                status = message["status"]
                message["headers"] = [*message.get("headers", []), header]
            await send(message)

        try:
            await self.app(scope, receive, sending)
        finally:
            elapsed = time.perf_counter() - started
            counted = self._counted.get((path, status))
            if counted is None:
                counted = self.metrics.requests.labels(path, str(status))
                self._counted[path, status] = counted
            counted.inc()
            timed = self._timed.get(path)
            if timed is None:
                timed = self._timed[path] = self.metrics.latency.labels(path)
            timed.observe(elapsed)


def _guarded(service: Service, handler: Callable[[Request], Awaitable[Response]]) -> Endpoint:
    """The handler behind authentication, with every failure an error status."""

    async def endpoint(request: Request) -> Response:
        if not service.authorized(request):
            return Response(
                orjson.dumps(
                    {"error": "a valid token is needed (Authorization: Bearer, or x-api-key)"}
                ),
                401,
                media_type="application/json",
                headers={"WWW-Authenticate": "Bearer"},
            )
        try:
            return await handler(request)
        except Refused as exc:
            return _error(exc.status, exc.message)
        except ENDS_THE_RUN:
            raise
        except BaseException as exc:
            # Also an engine fault (PanicException, a BaseException): no verdict is given.
            LOG.exception("internal error on %s", request.url.path)
            return _error(500, f"internal error: {type(exc).__name__}")

    return endpoint


def create_app(
    settings: Settings,
    loaded: Loaded | None = None,
    load: Callable[[], Loaded] | None = None,
    *,
    audit: AuditLog | None = None,
    reload_on_sighup: bool = False,
) -> ASGIApp:
    """The application over ``loaded`` (None: not ready until a reload); ``load`` loads the
    index again for a reload (POST /admin/reload, and SIGHUP with ``reload_on_sighup``)."""
    service = Service(settings, loaded, load, audit)

    async def healthz(request: Request) -> Response:
        return _json({"status": "ok"})

    async def readyz(request: Request) -> Response:
        current = service.current
        if current is None:
            return _json(
                {"status": "not ready: no index loaded", "last_reload": service.last_reload}, 503
            )
        document = {"status": "ready", "index": current[0].describe()}
        return _json({**document, "last_reload": service.last_reload})

    async def metrics(request: Request) -> Response:
        return Response(service.metrics.exposition(), media_type="text/plain; version=0.0.4")

    def judging(explain: bool) -> Endpoint:
        endpoint = "explain" if explain else "assess"

        def judge_all(trades: list[dict[str, Any]]) -> tuple[list[dict[str, Any]], str]:
            current = service.current
            if current is None:
                raise Refused(503, "not ready: no index loaded")
            loaded, screener = current
            return service.judge_many(trades, screener, explain), loaded.sha256

        async def handler(request: Request) -> Response:
            document = await service.body(request)
            trades, many = service.trades(document)
            if len(trades) <= _INLINE_TRADES and not explain:
                # Assessing a few trades takes less than handing them to a thread and back.
                results, sha256 = judge_all(trades)
            else:
                results, sha256 = await run_in_threadpool(judge_all, trades)
            service.decided(request, endpoint, results, sha256)
            return _json({"results": results} if many else results[0])

        return _guarded(service, handler)

    async def reload(request: Request) -> Response:
        try:
            loaded = await run_in_threadpool(service.reload)
        except UnusableInput as exc:
            raise Refused(409, f"reload failed, the index in service stays: {exc}") from None
        return _json({"status": "reloaded", "index": loaded.describe()})

    async def guard(request: Request) -> Response:
        def blocked(reason: str) -> Response:
            service.metrics.guardrail.labels("BLOCKED").inc()
            return _json({"action": "BLOCKED", "blocked_reason": reason})

        try:
            document = await service.body(request)
            reasons, judged, kinds, sha256 = await run_in_threadpool(service.guard, document)
            service.decided(request, "guardrail", judged, sha256)
            if kinds and service.audit is not None:
                service.audit.write(
                    [
                        {
                            "request_id": request.state.request_id,
                            "endpoint": "guardrail",
                            "verdict": "blocked",
                            "reasons": [f"raw {kind.upper()} in the prompt" for kind in kinds],
                            "index_sha256": sha256,
                        }
                    ]
                )
        except ENDS_THE_RUN:
            raise
        except (Refused, guardrail.Unjudgeable) as exc:
            LOG.warning("guardrail request blocked unjudged: %s", exc)
            return blocked(f"guardrail error: {exc}")
        except BaseException:
            LOG.exception("guardrail request blocked on an internal error")
            return blocked("guardrail error")
        if reasons:
            return blocked(" | ".join(reasons))
        service.metrics.guardrail.labels("NONE").inc()
        return _json({"action": "NONE"})

    @asynccontextmanager
    async def lifespan(app: Starlette) -> AsyncIterator[None]:
        if reload_on_sighup:
            loop = asyncio.get_running_loop()

            def reload_in_background() -> None:
                loop.run_in_executor(None, _reload_quietly, service)

            loop.add_signal_handler(signal.SIGHUP, reload_in_background)
        try:
            yield
        finally:
            if reload_on_sighup:
                asyncio.get_running_loop().remove_signal_handler(signal.SIGHUP)
            if audit is not None:
                audit.close()

    routes = [
        Route("/healthz", healthz, methods=["GET"]),
        Route("/readyz", readyz, methods=["GET"]),
        Route("/metrics", _guarded(service, metrics), methods=["GET"]),
        Route("/v1/assess", judging(False), methods=["POST"]),
        Route("/v1/explain", judging(True), methods=["POST"]),
        Route("/admin/reload", _guarded(service, reload), methods=["POST"]),
        Route("/beta/litellm_basic_guardrail_api", _guarded(service, guard), methods=["POST"]),
    ]
    app = Starlette(routes=routes, lifespan=lifespan)
    app.state.service = service
    observed = Observed(app, service.metrics)
    observed.state = app.state  # type: ignore[attr-defined]
    return observed


def _reload_quietly(service: Service) -> None:
    """A reload on SIGHUP: its failure is logged and shown in readiness and the metrics."""
    with contextlib.suppress(UnusableInput):
        service.reload()
