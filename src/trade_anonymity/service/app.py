"""The service's routes: health, readiness, and the assessment and explanation of trades.

Every verdict is the library's (``Screener``) with the input problems applied as the
``assess`` command applies them (``trade_anonymity.inputs``). A request that cannot be judged
in full gets an error status and no verdict: never a 200 that could be read as sendable.
"""

from __future__ import annotations

import dataclasses
import hmac
import json
import logging
import os
import stat
import threading
from collections.abc import Awaitable, Callable, Sequence
from dataclasses import dataclass, field
from datetime import UTC, datetime
from typing import Any

import orjson
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import Response
from starlette.routing import Route

from trade_anonymity import PopulationIndex, Screener
from trade_anonymity.inputs import apply_input_problems, check_fields
from trade_anonymity.records import UnusableInput
from trade_anonymity.service import guardrail
from trade_anonymity.service.identifiers import DEFAULT_KINDS
from trade_anonymity.service.limits import DEFAULT_MAX_BATCH, DEFAULT_MAX_BODY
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
    tokens: tuple[bytes, ...] | None = ()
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
        self, settings: Settings, loaded: Loaded | None, load: Callable[[], Loaded] | None
    ) -> None:
        self.settings = settings
        self._load = load
        self._lock = threading.Lock()
        self._current: tuple[Loaded, Screener] | None = None
        if loaded is not None:
            self._current = (loaded, self._screener(loaded))

    def _screener(self, loaded: Loaded) -> Screener:
        s = self.settings
        return Screener(
            loaded.index,
            k_threshold=s.k_threshold,
            l_threshold=s.l_threshold,
            reconstruction_threshold=s.reconstruction_threshold,
            require_fields=s.require_fields,
        )

    @property
    def current(self) -> tuple[Loaded, Screener] | None:
        return self._current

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

    def judge(self, trade: dict[str, Any], screener: Screener, explain: bool) -> dict[str, Any]:
        return _judge(self.settings, trade, screener, explain=explain)

    def guard(self, request: Any) -> list[str]:
        """The reasons a guardrail request is blocked; none when it may pass. Its trades are
        judged as under --strict whatever the service's setting: a field the engine could not
        read or a near-miss key blocks the request."""
        if not isinstance(request, dict):
            raise guardrail.Unjudgeable("the request is not an object")
        current = self.current
        if current is None:
            raise guardrail.Unjudgeable("no index loaded")
        screener = current[1]
        strict = dataclasses.replace(self.settings, strict=True)
        reasons = []
        for text in guardrail.message_texts(request):
            reasons += guardrail.identifier_reasons(text, self.settings.identifiers)
            for trade in guardrail.json_objects(text):
                if not guardrail.is_trade(trade):
                    continue
                result = _judge(strict, trade, screener, explain=False)
                assessment = result["assessment"]
                if assessment["can_send_to_llm"] is not True or result["input_problems"]:
                    blocking = [*assessment["blocking_reasons"]]
                    blocking += [p for p in result["input_problems"] if p not in blocking]
                    reasons.append(
                        f"trade {assessment['uuid']} may not be sent: "
                        + "; ".join(blocking or ["blocked"])
                    )
        # The gateway sends a message's text in texts and again in the messages.
        return list(dict.fromkeys(reasons))

    def reload(self) -> Loaded:
        """The index loaded again and put in service whole; on failure the old one stays."""
        if self._load is None:
            raise UnusableInput("no index file to load again")
        with self._lock:
            loaded = self._load()
            self._current = (loaded, self._screener(loaded))
        return loaded


def _judge(
    s: Settings, trade: dict[str, Any], screener: Screener, *, explain: bool
) -> dict[str, Any]:
    """One trade's result: its id, the assessment (or explanation), its input problems."""
    out: dict[str, Any] = {}
    if s.id_field in trade:
        out["id"] = trade[s.id_field]
    fields = check_fields(trade)
    if explain:
        answer: dict[str, Any] = dict(screener.explain(trade))
        assessment = answer["assessment"] = dict(answer["assessment"])
        explanation: dict[str, Any] | None = answer
    else:
        assessment = dict(screener.assess(trade))
        explanation = None
    problems = apply_input_problems(
        assessment, explanation, fields, strict=s.strict, require_fields=s.require_fields
    )
    if explanation is None:
        out["assessment"] = assessment
    else:
        out.update(explanation)
    if problems is not None:
        out["input_problems"] = problems
    return out


def parse_json(data: bytes) -> Any:
    """Strict JSON: no NaN or Infinity. An integer beyond 64 bits, which orjson refuses, is
    read by the standard library so that the engine judges it as the command would."""
    try:
        return orjson.loads(data)
    except orjson.JSONDecodeError as exc:
        first = exc
    try:
        return json.loads(data, parse_constant=_refuse_constant)
    except (ValueError, RecursionError):
        raise Refused(400, f"the body is not JSON: {first}") from None


def _refuse_constant(name: str) -> Any:
    raise ValueError(f"{name} is not JSON")


def _presented_token(request: Request) -> bytes | None:
    header = request.headers.get("authorization")
    if header is not None:
        scheme, _, token = header.partition(" ")
        if scheme.lower() == "bearer" and token.strip():
            return token.strip().encode("utf-8", "surrogateescape")
    key = request.headers.get("x-api-key")
    if key is not None and key.strip():
        return key.strip().encode("utf-8", "surrogateescape")
    return None


Endpoint = Callable[[Request], Awaitable[Response]]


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
    extra_routes: Sequence[Callable[[Service], Route]] = (),
) -> Starlette:
    """The application over ``loaded`` (None: not ready until a reload); ``load`` loads the
    index again for a reload."""
    service = Service(settings, loaded, load)

    async def healthz(request: Request) -> Response:
        return _json({"status": "ok"})

    async def readyz(request: Request) -> Response:
        current = service.current
        if current is None:
            return _json({"status": "not ready: no index loaded"}, 503)
        return _json({"status": "ready", "index": current[0].describe()})

    def judging(explain: bool) -> Endpoint:
        async def handler(request: Request) -> Response:
            document = await service.body(request)
            trades, many = service.trades(document)
            current = service.current
            if current is None:
                raise Refused(503, "not ready: no index loaded")
            screener = current[1]
            results = [service.judge(trade, screener, explain) for trade in trades]
            return _json({"results": results} if many else results[0])

        return _guarded(service, handler)

    async def reload(request: Request) -> Response:
        try:
            loaded = service.reload()
        except UnusableInput as exc:
            LOG.error("reload failed, the index in service stays: %s", exc)
            raise Refused(409, f"reload failed, the index in service stays: {exc}") from None
        return _json({"status": "reloaded", "index": loaded.describe()})

    async def guard(request: Request) -> Response:
        try:
            reasons = service.guard(await service.body(request))
        except ENDS_THE_RUN:
            raise
        except (Refused, guardrail.Unjudgeable) as exc:
            LOG.warning("guardrail request blocked unjudged: %s", exc)
            return _json({"action": "BLOCKED", "blocked_reason": f"guardrail error: {exc}"})
        except BaseException:
            LOG.exception("guardrail request blocked on an internal error")
            return _json({"action": "BLOCKED", "blocked_reason": "guardrail error"})
        if reasons:
            return _json({"action": "BLOCKED", "blocked_reason": " | ".join(reasons)})
        return _json({"action": "NONE"})

    routes = [
        Route("/healthz", healthz, methods=["GET"]),
        Route("/readyz", readyz, methods=["GET"]),
        Route("/v1/assess", judging(False), methods=["POST"]),
        Route("/v1/explain", judging(True), methods=["POST"]),
        Route("/admin/reload", _guarded(service, reload), methods=["POST"]),
        Route("/beta/litellm_basic_guardrail_api", _guarded(service, guard), methods=["POST"]),
        *(make(service) for make in extra_routes),
    ]
    app = Starlette(routes=routes)
    app.state.service = service
    return app
