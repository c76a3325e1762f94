"""The entry point: parse, run the command, turn every ending into its exit status."""

from __future__ import annotations

import argparse
import contextlib
import gc
import os
import sys
import traceback
from collections.abc import Iterator, Sequence

from trade_anonymity.cli.parser import build_parser
from trade_anonymity.records import UnusableInput, UnwritableOutput
from trade_anonymity.screening import status
from trade_anonymity.screening.atomic import STDOUT_NAME
from trade_anonymity.screening.interrupts import (
    STOPPED,
    sigterm_raises,
    silence_stdout,
    stop_status,
)
from trade_anonymity.screening.messages import PROG

# A run makes and drops many short-lived containers for every trade (records, results, their
# lists); with the collector's default first threshold (700) a block's live ones are walked
# and promoted many times over before they are dropped. Cycles are still collected.
RUN_GC_THRESHOLDS = (100_000, 50, 100)

# numpy, which pyarrow loads, starts a BLAS thread per core that spins for a while at load
# (about 1.5 s of processor time on 15 cores), beside the run's own scoring threads; no
# command does linear algebra. Set for the run unless the caller chose a thread count.
BLAS_THREAD_SETTINGS = ("OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS")

# The commands that never use numpy (assess but for its report).
NUMPY_FREE_COMMANDS = frozenset({"assess", "index", "explain", "enrich", "prompt"})

# pyarrow's default allocator releases the memory of every freed batch to the system and then
# takes fresh pages for the next, which the kernel must zero first; the C library's allocator
# keeps them for reuse. Read by
# pyarrow when it first allocates, so it is set before pyarrow is loaded, for the command as a
# program, unless the caller chose a pool.
ARROW_POOL_SETTING = "ARROW_DEFAULT_MEMORY_POOL"
ARROW_POOL = "system"


def main(argv: Sequence[str] | None = None, *, own_process: bool = False) -> int:
    """The command, in this process. With ``own_process`` (the command as a program), numpy
    is kept from loading for a run that has no use for it (``_without_numpy``) and pyarrow's
    allocator is chosen (``ARROW_POOL``): both would outlast a call made in a caller's process."""
    previous = gc.get_threshold()
    gc.set_threshold(*RUN_GC_THRESHOLDS)
    settings = {"OPENBLAS_NUM_THREADS": "1", ARROW_POOL_SETTING: ARROW_POOL}
    if any(name in os.environ for name in BLAS_THREAD_SETTINGS):
        del settings["OPENBLAS_NUM_THREADS"]
    # pyarrow keeps the pool it first uses for the rest of the process.
    if ARROW_POOL_SETTING in os.environ or not own_process:
        del settings[ARROW_POOL_SETTING]
    os.environ.update(settings)
    try:
        return _run(argv, own_process)
    finally:
        gc.set_threshold(*previous)
        for name in settings:
            os.environ.pop(name, None)


def program() -> int:
    """The command as a program (``trade-anonymity``, ``python -m trade_anonymity``): ``main``,
    then, its standard streams flushed, the process ends at once.

    Every output is complete or removed, and every worker stopped, before ``main`` returns;
    what the interpreter would do after that, taking every module and object apart one by
    one, takes as long as the screening of many a file. A run that loaded Spark ends the usual
    way, so that Spark's own exit handlers stop its session; so does one whose streams cannot
    be flushed, so that the interpreter reports it as it would.
    """
    code = main(own_process=True)
    if "pyspark" in sys.modules:
        return code
    try:
        for stream in (sys.stdout, sys.stderr):
            if stream is not None:
                stream.flush()
    except (OSError, ValueError):
        return code
    os._exit(code)


def _needs_numpy(args: argparse.Namespace) -> bool:
    """Whether the run may use numpy: the reviewer's report draws its charts with matplotlib,
    which needs it, and so may Spark. Screening, indexing and the other commands do not."""
    return args.command not in NUMPY_FREE_COMMANDS or bool(getattr(args, "report", None))


@contextlib.contextmanager
def _without_numpy(needed: bool) -> Iterator[None]:
    """Unless ``needed`` or already loaded, numpy is kept from loading for the run: pyarrow,
    which works without it, loads it when it is installed, which took 0.1 s of a Parquet run
    that never uses it. An import of it meanwhile fails as if it were not installed, so this
    is only for a process of the command's own, where nothing else runs beside it."""
    if needed or "numpy" in sys.modules:
        yield
        return
    sys.modules["numpy"] = None  # type: ignore[assignment]
    try:
        yield
    finally:
        if "numpy" in sys.modules and sys.modules["numpy"] is None:
            del sys.modules["numpy"]


def _run(argv: Sequence[str] | None, own_process: bool) -> int:
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exc:
        # Usage errors (2) and --help or --version (0).
        return exc.code if isinstance(exc.code, int) else status.UNUSABLE
    try:
        with sigterm_raises(), _without_numpy(not own_process or _needs_numpy(args)):
            return int(args.run(args))
    except UnusableInput as exc:
        if isinstance(exc, UnwritableOutput) and exc.name == STDOUT_NAME:
            # What standard output still holds would fail again when flushed at exit.
            silence_stdout()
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
