"""``serve``: the screening service over HTTP, for a language-model gateway to call."""

from __future__ import annotations

import argparse
import contextlib
import ipaddress
import os
import signal
import socket
from typing import Any

from trade_anonymity.cli import options
from trade_anonymity.records import UnusableInput
from trade_anonymity.screening import status
from trade_anonymity.screening.messages import Messages
from trade_anonymity.screening.population import load_index, read_population
from trade_anonymity.service.identifiers import DEFAULT_KINDS, KINDS
from trade_anonymity.service.limits import DEFAULT_MAX_BATCH, DEFAULT_MAX_BODY
from trade_anonymity.stops import Terminated


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text}")
    return value


def _port(text: str) -> int:
    value = _positive(text)
    if value > 65535:
        raise argparse.ArgumentTypeError(f"not a port number: {text}")
    return value


def _identifier_kinds(text: str) -> tuple[str, ...]:
    names = [name.strip().lower() for name in text.split(",") if name.strip()]
    unknown = [name for name in names if name not in KINDS]
    if unknown or not names:
        raise argparse.ArgumentTypeError(
            f"not an identifier kind: {', '.join(map(repr, unknown))} (kinds: {', '.join(KINDS)})"
        )
    return tuple(kind for kind in KINDS if kind in names)


def add_parser(commands: Any) -> None:
    parser = commands.add_parser(
        "serve",
        help="serve assessments over HTTP (needs the service extra)",
        description="Serve the assessment of trades over HTTP, for a language-model gateway: "
        "POST /v1/assess, /v1/explain, /beta/litellm_basic_guardrail_api (the gateway's "
        "guardrail), /admin/reload (as SIGHUP: the index file read again); GET /healthz, "
        "/readyz, /metrics. Every request but the health checks needs a token from "
        "--token-file. Exit status "
        f"{status.UNUSABLE} when the index or the settings cannot be used.",
    )
    population = parser.add_mutually_exclusive_group(required=True)
    population.add_argument(
        "--index", metavar="FILE", help="a population index saved by the index command"
    )
    population.add_argument(
        "--population", metavar="FILE", help="a reference population, indexed at start"
    )
    options.add_input_format(parser, "--population-format", "the population")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (%(default)s)")
    parser.add_argument("--port", type=_port, default=8080, help="port (%(default)s)")
    parser.add_argument(
        "--token-file",
        metavar="FILE",
        help="the accepted tokens, one a line, in a file only its owner may read; a request "
        "gives one as Authorization: Bearer TOKEN or x-api-key: TOKEN",
    )
    parser.add_argument(
        "--insecure-no-auth",
        action="store_true",
        help="serve without a token file: every caller that reaches the port is answered",
    )
    parser.add_argument(
        "--max-body",
        metavar="BYTES",
        type=_positive,
        default=DEFAULT_MAX_BODY,
        help="largest request body (default %(default)s)",
    )
    parser.add_argument(
        "--max-batch",
        metavar="N",
        type=_positive,
        default=DEFAULT_MAX_BATCH,
        help="most trades in one request (default %(default)s)",
    )
    parser.add_argument(
        "--identifiers",
        metavar="KIND[,KIND...]",
        type=_identifier_kinds,
        default=DEFAULT_KINDS,
        help="raw identifiers whose presence in a prompt blocks it at the guardrail: "
        f"{', '.join(KINDS)} (default {','.join(DEFAULT_KINDS)})",
    )
    parser.add_argument(
        "--workers",
        metavar="N",
        type=_positive,
        default=1,
        help="worker processes, forked once the index is loaded so that they share its "
        "memory; each counts its own metrics and reloads on SIGHUP (default %(default)s)",
    )
    parser.add_argument(
        "--audit-log",
        metavar="FILE",
        help="append each decision to this JSON Lines file (time, request id, endpoint, "
        "trade uuid, verdict, level, reasons, index SHA-256; never a prompt's text)",
    )
    options.add_thresholds(parser)
    parser.add_argument(
        "--strict",
        action="store_true",
        help="block every trade with a field that is present but unreadable, or with a key "
        "that is a near miss of a field name, as assess --strict does",
    )
    options.add_require_fields(parser)
    parser.add_argument(
        "--id-field",
        metavar="NAME",
        default="id",
        help='trade key copied to its result as "id" (default %(default)s)',
    )
    options.add_messages(parser)
    parser.set_defaults(run=run)


def is_loopback(host: str) -> bool:
    """Whether every address ``host`` names is the machine's own (unresolvable: not)."""
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        pass
    try:
        found = socket.getaddrinfo(host, None)
    except OSError:
        return False
    return bool(found) and all(ipaddress.ip_address(a[4][0]).is_loopback for a in found)


def _tokens(args: argparse.Namespace) -> tuple[bytes, ...] | None:
    from trade_anonymity.service.app import read_tokens

    if args.token_file is not None:
        if args.insecure_no_auth:
            raise UnusableInput("--token-file and --insecure-no-auth contradict each other")
        return read_tokens(args.token_file)
    if args.insecure_no_auth:
        return None
    where = "on the machine's own address" if is_loopback(args.host) else f"on {args.host}"
    raise UnusableInput(
        f"serving {where} needs --token-file FILE (or --insecure-no-auth, to answer every caller)"
    )


def loader(args: argparse.Namespace, messages: Messages) -> Any:
    """The function that loads the index the service screens against, again at each reload."""
    from trade_anonymity.service.app import Loaded

    def load() -> Loaded:
        if args.index is not None:
            index, audit = load_index(args.index)
            return Loaded(index, audit["name"], audit["sha256"])
        population = read_population(
            args.population, args.population_format, messages, show_progress=False
        )
        if args.strict:
            population.refuse_unreadable()
        sha256 = population.sha256
        assert sha256 is not None  # hashed: digest is on
        return Loaded(population.index, population.name, sha256)

    return load


def settings(args: argparse.Namespace) -> Any:
    from trade_anonymity.service.app import Settings

    return Settings(
        k_threshold=args.k_threshold,
        l_threshold=args.l_threshold,
        reconstruction_threshold=args.reconstruction_threshold,
        strict=bool(args.strict),
        require_fields=tuple(args.require_fields),
        id_field=args.id_field,
        tokens=_tokens(args),
        max_body=args.max_body,
        max_batch=args.max_batch,
        identifiers=args.identifiers,
    )


def run(args: argparse.Namespace) -> int:
    options.require_extras([("serve", "service")])
    messages = Messages(quiet=args.quiet)
    for warning in options.disabled_tests(args):
        messages.warning(warning)
    config = settings(args)
    if config.tokens is None:
        messages.warning("--insecure-no-auth: every caller that reaches the port is answered")
    load = loader(args, messages)
    loaded = load()
    messages.info(
        f"population index: {loaded.source}, {len(loaded.index):,} entries in "
        f"{loaded.index.group_count:,} groups; serving on http://{args.host}:{args.port}"
    )
    import uvicorn

    from trade_anonymity.service.app import create_app
    from trade_anonymity.service.observe import AuditLog

    audit = None
    if args.audit_log is not None:
        try:
            audit = AuditLog(args.audit_log)
        except OSError as exc:
            raise UnusableInput(
                f"{args.audit_log}: cannot open the audit log: {exc.strerror or exc}"
            ) from None
    app = create_app(config, loaded, load, audit=audit, reload_on_sighup=True)
    config = uvicorn.Config(
        app,
        host=args.host,
        port=args.port,
        log_level="warning" if args.quiet else "info",
        server_header=False,
    )
    if args.workers > 1:
        return _serve_forked(config, args.workers)
    # uvicorn finishes the requests in hand on SIGTERM, then passes the signal on (raised
    # here as Terminated): a clean stop.
    with contextlib.suppress(Terminated):
        uvicorn.Server(config).run()
    return status.SENDABLE


def _listening_socket(host: str, port: int) -> socket.socket:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    # Named TCP, not left to the default protocol: asyncio turns Nagle's algorithm off only on
    # connections whose socket says TCP, and with it on each small answer waits for an ACK.
    sock = socket.socket(family, socket.SOCK_STREAM, socket.IPPROTO_TCP)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((host, port))
        sock.listen(2048)
    except OSError as exc:
        sock.close()
        raise UnusableInput(f"cannot listen on {host}:{port}: {exc.strerror or exc}") from None
    sock.set_inheritable(True)
    return sock


def _serve_forked(config: Any, workers: int) -> int:
    """The service on ``workers`` forked processes sharing one listening socket and the index
    loaded before the fork. SIGTERM and SIGINT are passed to every worker, which finishes its
    requests in hand; SIGHUP too, each worker reloading. 0 once all have stopped cleanly."""
    import uvicorn

    sock = _listening_socket(config.host, config.port)
    children: list[int] = []
    for _ in range(workers):
        pid = os.fork()
        if pid == 0:  # a worker
            code = status.INTERNAL
            try:
                # uvicorn passes the stop signal on once it has drained: nothing more to do.
                for signum in (signal.SIGTERM, signal.SIGINT):
                    signal.signal(signum, lambda signum, frame: None)
                signal.signal(signal.SIGHUP, signal.SIG_DFL)
                uvicorn.Server(config).run(sockets=[sock])
                code = status.SENDABLE
            finally:
                os._exit(code)
        children.append(pid)
    sock.close()

    def forward(signum: int, frame: Any) -> None:
        for child in children:
            with contextlib.suppress(ProcessLookupError):
                os.kill(child, signum)

    previous = {
        s: signal.signal(s, forward) for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
    }
    try:
        codes = []
        for child in children:
            while True:
                try:
                    _, wait_status = os.waitpid(child, 0)
                    break
                except InterruptedError:
                    continue
            codes.append(os.waitstatus_to_exitcode(wait_status))
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
    return status.SENDABLE if all(code == 0 for code in codes) else status.INTERNAL
