"""What the service shows of its work: Prometheus metrics, and the audit log of its decisions.

The audit log holds one JSON line per decision, appended and flushed before the answer goes
out: when, which request, the endpoint, the trade's uuid, the verdict with its level and
reasons, and the SHA-256 of the index it was judged against. Never a prompt's text, a trade's
own fields or id, or an identifier found in a prompt (only its kind).
"""

from __future__ import annotations

import threading
from datetime import UTC, datetime
from typing import IO, Any

import orjson
from prometheus_client import CollectorRegistry, Counter, Gauge, Histogram, generate_latest


class Metrics:
    """The service's metrics, in a registry of its own (one per application)."""

    def __init__(self) -> None:
        self.registry = CollectorRegistry()
        r = self.registry
        self.requests = Counter(
            "trade_anonymity_requests", "Requests answered", ["endpoint", "status"], registry=r
        )
        self.latency = Histogram(
            "trade_anonymity_request_seconds", "Time to answer a request", ["endpoint"], registry=r
        )
        self.verdicts = Counter(
            "trade_anonymity_verdicts",
            "Trades judged, by risk level and whether they may be sent",
            ["level", "sendable"],
            registry=r,
        )
        self.guardrail = Counter(
            "trade_anonymity_guardrail_actions", "Guardrail answers", ["action"], registry=r
        )
        self.index_entries = Gauge(
            "trade_anonymity_index_entries", "Entries of the index in service", registry=r
        )
        self.index_loaded = Gauge(
            "trade_anonymity_index_loaded_timestamp_seconds",
            "When the index in service was loaded",
            registry=r,
        )
        self.reload_failures = Counter(
            "trade_anonymity_index_reload_failures",
            "Reloads that failed, the index in service kept",
            registry=r,
        )
        self.last_reload_ok = Gauge(
            "trade_anonymity_index_last_reload_ok",
            "Whether the last reload put its index in service (1) or failed (0)",
            registry=r,
        )
        self.last_reload_ok.set(1)

    def exposition(self) -> bytes:
        return generate_latest(self.registry)


class AuditLog:
    """Decisions appended to a JSON Lines file, each flushed before its answer is sent."""

    def __init__(self, path: str) -> None:
        self._handle: IO[bytes] = open(path, "ab")  # noqa: SIM115 (open for the service's life)
        self._lock = threading.Lock()

    def write(self, records: list[dict[str, Any]]) -> None:
        if not records:
            return
        at = datetime.now(UTC).isoformat()
        data = b"".join(orjson.dumps({"time": at, **record}) + b"\n" for record in records)
        with self._lock:
            self._handle.write(data)
            self._handle.flush()

    def close(self) -> None:
        self._handle.close()
