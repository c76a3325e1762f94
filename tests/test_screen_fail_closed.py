"""No failure inside a call of the screening module turns a blocked trade into a sendable one.

The population index and the screener are held to what the engine's own class is held to:
memory running out, signals and errors raised by the caller's objects end a call with that
exception, never with a different verdict, and never crash the process.
"""

from __future__ import annotations

import itertools
import operator
import signal
import subprocess
import sys
import textwrap

import pytest

from test_fail_closed import (
    HOG_SOURCE,
    SENDABLE,
    Alarm,
    build_library,
    needs_plain_memory,
    run_child,
)
from trade_anonymity import PopulationIndex, Screener

# ---------------------------------------------------------------------------------------------
# Signals during long loops


@pytest.mark.parametrize(("method", "count"), [("assess_many", 100_000), ("explain_many", 20_000)])
def test_a_signal_ends_a_long_screening(method, count):
    # The trades come from C, so no Python code runs between them that would handle the
    # signal; the count shows how many were taken before the call ended.
    taken = itertools.count()
    trades = map(operator.itemgetter(0), zip(itertools.repeat(SENDABLE, count), taken))
    screener = Screener(PopulationIndex([SENDABLE] * 5))

    def on_alarm(signum, frame):
        raise Alarm

    previous = signal.signal(signal.SIGALRM, on_alarm)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.01)
        with pytest.raises(Alarm):
            getattr(screener, method)(trades)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert next(taken) < count

# ---------------------------------------------------------------------------------------------
# Memory limits, in a child process


@needs_plain_memory
@pytest.mark.parametrize("indexed", [False, True], ids=["estimate", "index"])
@pytest.mark.parametrize("method", ["assess", "explain"])
def test_a_threads_first_screening_when_memory_has_run_out(tmp_path, method, indexed):
    hog = build_library(tmp_path, "hog", HOG_SOURCE)
    out = run_child(f"""
        import ctypes, threading
        from trade_anonymity import PopulationIndex, Screener
        hog = ctypes.CDLL({str(hog)!r})
        screener = Screener(PopulationIndex([SENDABLE] * 5) if {indexed} else None)
        screener.{method}(SENDABLE)  # the first call of the main thread, not of the worker
        go = threading.Event()
        outcome = []

        def worker():
            try:  # the C++ runtime's own first exception on this thread, while memory is there
                screener.{method}([])
            except TypeError:
                pass
            go.wait()
            hog.hog()
            try:
                result = screener.{method}(SENDABLE)
                level = result.get("assessment", result)["overall_risk_level"]
            except MemoryError:
                level = "MemoryError"
            finally:
                hog.unhog()
            outcome.append(level)

        thread = threading.Thread(target=worker)
        thread.start()
        limit()
        go.set()
        thread.join()
        print(*outcome)
    """, extra_address_space=0)
    assert out in (["low"], ["MemoryError"])


# ---------------------------------------------------------------------------------------------
# Instances made without the constructor


@pytest.mark.parametrize(
    ("cls", "use"),
    [
        ("Screener", "made.assess({'asset_class': 'microcap_equity'})"),
        ("Screener", "made.explain({'asset_class': 'microcap_equity'})"),
        ("PopulationIndex", "(made.add([SENDABLE]), len(made), made.to_bytes())"),
        ("PopulationIndex", "Screener(made).assess(SENDABLE)"),
    ],
    ids=["screener-assess", "screener-explain", "index", "index-in-screener"],
)
def test_no_instance_is_made_without_its_constructor(cls, use):
    # object.__new__ builds no C++ value: an instance made by it would answer from zeroed
    # thresholds and counts, and free a value that was never built. A child process, since a
    # replaced __new__ would stay for the rest of the process.
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import gc
        from trade_anonymity import PopulationIndex, Screener
        SENDABLE = {SENDABLE!r}
        try:
            {cls}.__new__ = lambda cls, *args, **kwargs: object.__new__(cls)
            made = {cls}()
            print({use})
        except TypeError as error:
            print("refused")
        gc.collect()
    """)], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "refused\n", "")
