"""The entry point: parse, run the command, turn every ending into its exit status."""

from __future__ import annotations

import gc
import os
import sys
import traceback
from collections.abc import Sequence

from trade_anonymity.cli import status
from trade_anonymity.cli.interrupts import STOPPED, sigterm_raises, silence_stdout, stop_status
from trade_anonymity.cli.messages import PROG
from trade_anonymity.cli.parser import build_parser
from trade_anonymity.records import UnusableInput

# A run makes and drops many short-lived containers for every trade (records, results, their
# lists); with the collector's default first threshold (700) a block's live ones are walked
# and promoted many times over before they are dropped. Cycles are still collected.
RUN_GC_THRESHOLDS = (100_000, 50, 100)

# numpy, which pyarrow loads, starts a BLAS thread per core that spins for a while at load
# (about 1.5 s of processor time on 15 cores), beside the run's own scoring threads; no
# command does linear algebra. Set for the run unless the caller chose a thread count.
BLAS_THREAD_SETTINGS = ("OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS")


def main(argv: Sequence[str] | None = None) -> int:
    previous = gc.get_threshold()
    gc.set_threshold(*RUN_GC_THRESHOLDS)
    chosen = any(name in os.environ for name in BLAS_THREAD_SETTINGS)
    if not chosen:
        os.environ["OPENBLAS_NUM_THREADS"] = "1"
    try:
        return _run(argv)
    finally:
        gc.set_threshold(*previous)
        if not chosen:
            os.environ.pop("OPENBLAS_NUM_THREADS", None)


def program() -> int:
    """The command as a program (``trade-anonymity``, ``python -m trade_anonymity``): ``main``,
    then, its standard streams flushed, the process ends at once.

    Every output is complete or removed, and every worker stopped, before ``main`` returns;
    what the interpreter would do after that, taking every module and object apart one by
    one, takes as long as the screening of many a file. A run that loaded Spark ends the usual
    way, so that Spark's own exit handlers stop its session; so does one whose streams cannot
    be flushed, so that the interpreter reports it as it would.
    """
    code = main()
    if "pyspark" in sys.modules:
        return code
    try:
        for stream in (sys.stdout, sys.stderr):
            if stream is not None:
                stream.flush()
    except (OSError, ValueError):
        return code
    os._exit(code)


def _run(argv: Sequence[str] | None) -> int:
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exc:
        # Usage errors (2) and --help or --version (0).
        return exc.code if isinstance(exc.code, int) else status.UNUSABLE
    try:
        with sigterm_raises():
            return int(args.run(args))
    except UnusableInput as exc:
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return status.UNUSABLE
    except STOPPED as exc:
        # Stopped outside the part of a command that reports its own progress.
        code, what = stop_status(exc)
        if isinstance(exc, BrokenPipeError):
            silence_stdout()
        print(f"{PROG}: {what}", file=sys.stderr)
        return code
    except (SystemExit, GeneratorExit):
        raise
    except BaseException:
        # Also an engine fault (PanicException), which derives from BaseException so that
        # no handler for Exception takes it for a verdict: without this it would end the
        # process with status 1, which says only that a trade was blocked.
        print(f"{PROG}: internal error; please report it with this trace:", file=sys.stderr)
        traceback.print_exc()
        return status.INTERNAL
