"""No failure inside a call of the screening module turns a blocked trade into a sendable one.

The population index and the screener are held to what the engine's own class is held to:
memory running out, signals and errors raised by the caller's objects end a call with that
exception, never with a different verdict, and never crash the process.
"""

from __future__ import annotations

import gc
import itertools
import json
import operator
import os
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

from populations import strip
from test_explain import strip_times
from test_fail_closed import (
    SENDABLE,
    Alarm,
    RaisingIndex,
    build_library,
    refreshed,
    sweep_allocations,
)
from trade_anonymity import PopulationIndex, Screener
from trade_fields import FIELDS, HostileKey

# In the population below SENDABLE may be sent; BLOCKED is not (k 2), but would be if its
# volatility tier were withheld.
BLOCKED = dict(SENDABLE, volatility_tier=1)
POPULATION = [
    dict(SENDABLE, client_profile_class=f"client_\u00e9{i % 8}", jurisdiction_class=f"j{i * 3 % 8}")
    for i in range(16)
] + [BLOCKED, BLOCKED]

# ---------------------------------------------------------------------------------------------
# Failed allocations of the interpreter's allocator


def fresh_population():
    return [refreshed(entry) for entry in POPULATION]


def counts(index):
    """What the sweep compares of an index: all of it, through its byte form."""
    return {"bytes": index.to_bytes(), "entries": len(index), "groups": index.group_count}


def indexed(population):
    return counts(PopulationIndex(population))


def added(population):
    index = PopulationIndex(POPULATION[:3])
    index.add(population)
    return counts(index)


def merged(other):
    index = PopulationIndex(POPULATION[:3])
    index.merge(other)
    return counts(index)


def each(results, strip_one):
    return {"results": [strip_one(result) for result in results]}


SCREENER = Screener(PopulationIndex(POPULATION))
TRADES = [SENDABLE, BLOCKED, dict(SENDABLE, client_profile_class="Fund_\u00e9")]

SWEPT_CALLS = [
    pytest.param(indexed, lambda: (fresh_population(),), id="index"),
    pytest.param(added, lambda: (fresh_population(),), id="add"),
    pytest.param(merged, lambda: (PopulationIndex(POPULATION),), id="merge"),
    pytest.param(
        lambda data: counts(PopulationIndex.from_bytes(data)),
        lambda: (PopulationIndex(POPULATION).to_bytes(),),
        id="from-bytes",
    ),
    pytest.param(
        lambda k: Screener(PopulationIndex(POPULATION), k_threshold=k).assess(BLOCKED),
        lambda: (5,),
        id="screener",
    ),
    pytest.param(SCREENER.assess, lambda: (refreshed(BLOCKED),), id="assess"),
    pytest.param(
        lambda trades: each(SCREENER.assess_many(trades), strip),
        lambda: ([refreshed(t) for t in TRADES],),
        id="assess-many",
    ),
    pytest.param(
        lambda trade: strip_times(SCREENER.explain(trade)),
        lambda: (refreshed(BLOCKED),),
        id="explain",
    ),
    pytest.param(
        lambda trade: strip_times(Screener().explain(trade)),
        lambda: (refreshed(BLOCKED),),
        id="explain-estimated",
    ),
    pytest.param(
        lambda trades: each(SCREENER.explain_many(trades), strip_times),
        lambda: ([refreshed(t) for t in TRADES],),
        id="explain-many",
    ),
]


# An allocation failed on purpose can also fail inside the interpreter's own clean-up after
# the call, which reports it as an unraisable MemoryError; what is checked is the call's outcome.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize(("call", "make_args"), SWEPT_CALLS)
def test_a_failed_allocation_ends_the_call_with_memory_error(call, make_args):
    assert sweep_allocations(call, make_args) > 0


# ---------------------------------------------------------------------------------------------
# Interrupts, exits and memory errors raised by the caller's objects end the call unchanged


def raising_after_one(error):
    """An iterator that gives one trade, then raises from __next__."""
    yield SENDABLE
    raise error


def with_raising_tier(error):
    return [SENDABLE, dict(SENDABLE, volatility_tier=RaisingIndex(error))]


def with_raising_key(error):
    return [SENDABLE, {HostileKey("settlement_category", error): 1, **SENDABLE}]


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(PopulationIndex, id="index"),
        pytest.param(lambda trades: PopulationIndex([SENDABLE]).add(trades), id="add"),
        pytest.param(SCREENER.assess_many, id="assess-many"),
        pytest.param(SCREENER.explain_many, id="explain-many"),
    ],
)
@pytest.mark.parametrize(
    "trades",
    [raising_after_one, with_raising_tier, with_raising_key],
    ids=["next", "index", "key-eq"],
)
@pytest.mark.parametrize(
    "make_error",
    [KeyboardInterrupt, lambda: SystemExit(3), MemoryError],
    ids=["keyboard-interrupt", "system-exit", "memory-error"],
)
def test_interrupts_exits_and_memory_errors_end_the_call(call, trades, make_error):
    error = make_error()
    with pytest.raises(BaseException) as info:
        call(trades(error))
    assert info.value is error


# ---------------------------------------------------------------------------------------------
# Signals during long loops


@pytest.mark.parametrize(
    ("call", "count"),
    [
        pytest.param(SCREENER.assess_many, 100_000, id="assess-many"),
        pytest.param(SCREENER.explain_many, 20_000, id="explain-many"),
        pytest.param(PopulationIndex, None, id="index"),
        pytest.param(PopulationIndex().add, None, id="add"),
    ],
)
def test_a_signal_ends_a_long_pass(call, count):
    # The trades come from C, so no Python code runs between them that would handle the
    # signal; the count shows how many were taken before the call ended (None: endless).
    taken = itertools.count()
    repeated = itertools.repeat(SENDABLE) if count is None else itertools.repeat(SENDABLE, count)
    trades = map(operator.itemgetter(0), zip(repeated, taken, strict=False))

    assert_ended_by_a_signal(call, trades)
    assert count is None or next(taken) < count


def assert_ended_by_a_signal(call, data):
    """call(data) ends with the exception of a signal that arrives while it runs."""

    def on_alarm(signum, frame):
        raise Alarm

    previous = signal.signal(signal.SIGALRM, on_alarm)
    # A garbage collector callback (one of hypothesis's) is Python code that would take the
    # signal itself, and lose its exception.
    collecting = gc.isenabled()
    gc.disable()
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.01)
        with pytest.raises(Alarm):
            call(data)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        if collecting:
            gc.enable()


@pytest.mark.threads
@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda data: SCREENER.assess_arrow(data), id="assess-arrow"),
        # The other threads go on scoring while the caller's runs the handler.
        pytest.param(lambda data: SCREENER.assess_arrow(data, threads=4), id="assess-arrow-4"),
        pytest.param(lambda data: PopulationIndex().add_arrow(data), id="add-arrow"),
        pytest.param(lambda data: PopulationIndex().add_arrow(data, threads=4), id="add-arrow-4"),
    ],
)
def test_a_signal_ends_a_long_columnar_pass(call):
    # The batches come from C and are read and scored in C, so no Python code runs that would
    # handle the signal; the count shows how many batches were taken before the call ended.
    pa = pytest.importorskip("pyarrow")
    batch = pa.RecordBatch.from_pylist([SENDABLE]).take(pa.array([0] * 50_000))
    count = 100  # more than the first window of batches takes on 4 threads
    taken = itertools.count()
    batches = map(operator.itemgetter(0), zip(itertools.repeat(batch, count), taken, strict=False))
    reader = pa.RecordBatchReader.from_batches(batch.schema, batches)

    assert_ended_by_a_signal(call, reader)
    assert next(taken) < count


# ---------------------------------------------------------------------------------------------
# Instances made without the constructor


@pytest.mark.parametrize(
    ("cls", "use"),
    [
        ("Screener", "made.assess({'asset_class': 'microcap_equity'})"),
        ("Screener", "made.explain({'asset_class': 'microcap_equity'})"),
        ("PopulationIndex", "(made.add([SENDABLE]), len(made), made.to_bytes())"),
        ("PopulationIndex", "Screener(made).assess(SENDABLE)"),
        ("AssessmentTable", "(len(made), made.num_rows)"),
    ],
    ids=["screener-assess", "screener-explain", "index", "index-in-screener", "arrow-result"],
)
def test_no_instance_is_made_without_its_constructor(cls, use):
    # object.__new__ builds no C++ value: an instance made by it would answer from zeroed
    # thresholds, counts or table, and free a value that was never built. A child process, since a
    # replaced __new__ would stay for the rest of the process.
    done = subprocess.run(
        [
            sys.executable,
            "-c",
            textwrap.dedent(f"""
        import gc
        from trade_anonymity import PopulationIndex, Screener
        from trade_anonymity._screen import AssessmentTable
        SENDABLE = {SENDABLE!r}
        try:
            {cls}.__new__ = lambda cls, *args, **kwargs: object.__new__(cls)
            made = {cls}()
            print({use})
        except TypeError as error:
            print("refused")
        gc.collect()
    """),
        ],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, "refused\n", "")


# ---------------------------------------------------------------------------------------------
# Failed allocations of the C++ runtime, in a child process: operator new fails once, on the
# n-th allocation after it is armed.

FAILING_NEW_SOURCE = """
    #define _GNU_SOURCE
    #include <dlfcn.h>
    #include <stdlib.h>
    static long countdown = -1;
    static long failed;
    void fail_new_at(long n) { countdown = n; failed = 0; }
    long new_failed(void) { return failed; }
    /* std::bad_alloc is thrown by the C++ runtime, which came in with the extension
       modules, outside the global scope. */
    __attribute__((noreturn)) static void throw_bad_alloc(void) {
        void* runtime = dlopen("libstdc++.so.6", RTLD_LAZY | RTLD_NOLOAD);
        ((void (*)(void))dlsym(runtime, "_ZSt17__throw_bad_allocv"))();
        abort();
    }
    static void* allocate(size_t size) {
        if (countdown == 0) { countdown = -1; failed = 1; throw_bad_alloc(); }
        if (countdown > 0) --countdown;
        void* p = malloc(size ? size : 1);
        if (p == NULL) throw_bad_alloc();
        return p;
    }
    void* _Znwm(size_t size) { return allocate(size); }
    void* _Znam(size_t size) { return allocate(size); }
    void _ZdlPv(void* p) { free(p); }
    void _ZdaPv(void* p) { free(p); }
    void _ZdlPvm(void* p, size_t size) { (void)size; free(p); }
    void _ZdaPvm(void* p, size_t size) { (void)size; free(p); }
"""

# Sweeps the C++ allocations of each update and each screening. An outcome is the normal
# result or a MemoryError; after a failed update, the index answers as it was before or as
# it would be after, or refuses every screening; never from partial counts.
FAILING_NEW_SCRIPT = """
    import ctypes, json, sys
    from trade_anonymity import PopulationIndex, Screener
    shim = ctypes.CDLL(sys.argv[1])
    POPULATION, TRADES = json.loads(sys.argv[2])
    OTHER = [dict(entry, sector="other") for entry in POPULATION] + POPULATION[:5]

    def answers(index):
        screener = Screener(index)
        return [(r["k_anonymity_score"], r["l_diversity_score"], r["can_send_to_llm"])
                for r in screener.assess_many(TRADES)]

    def explained(index):
        return [(e["assessment"]["can_send_to_llm"], e["identifying_sets"], e["remedies"])
                for e in Screener(index).explain_many(TRADES)]

    def swept(name, call, check, make=lambda: None):
        failed = 0
        for n in range(100_000):
            made = make()
            shim.fail_new_at(n)
            try:
                outcome = call(made)
            except MemoryError:
                outcome = MemoryError
            finally:
                hit = shim.new_failed()
                shim.fail_new_at(-1)
            failed += outcome is MemoryError
            check(made, outcome)
            if not hit:
                print(name, failed > 0)
                return

    before = answers(PopulationIndex(POPULATION[:3]))
    after = answers(PopulationIndex(POPULATION[:3] + OTHER))

    def refuses_or_whole(index, outcome):
        try:
            now = answers(index)
        except BaseException as error:  # PanicException
            assert outcome is MemoryError and "index is incomplete" in str(error), repr(error)
            return
        assert now == (before if outcome is MemoryError else after), now

    def start():
        return PopulationIndex(POPULATION[:3])

    swept("add", lambda index: index.add(OTHER), refuses_or_whole, start)
    swept("merge", lambda index: index.merge(PopulationIndex(OTHER)), refuses_or_whole, start)
    blob = PopulationIndex(POPULATION).to_bytes()
    expected = answers(PopulationIndex(POPULATION)), explained(PopulationIndex(POPULATION))

    def read_and_screen(_):
        index = PopulationIndex.from_bytes(blob)
        return answers(index), explained(index)

    swept("from-bytes-assess-explain", read_and_screen,
          lambda _, outcome: outcome is MemoryError or outcome == expected)
"""


@pytest.mark.skipif(
    bool(os.environ.get("TRADE_ANONYMITY_SANITIZED")),
    reason="the sanitizers' runtime provides operator new",
)
def test_a_failed_cpp_allocation_leaves_a_whole_index_or_one_that_refuses(tmp_path):
    shim = build_library(tmp_path, "failnew", FAILING_NEW_SOURCE)
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(shim)]))
    data = json.dumps([POPULATION, TRADES])
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(FAILING_NEW_SCRIPT), str(shim), data],
        env=dict(os.environ, LD_PRELOAD=preload),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [
        "add",
        "True",
        "merge",
        "True",
        "from-bytes-assess-explain",
        "True",
    ]


# ---------------------------------------------------------------------------------------------
# Threads


@pytest.mark.threads
def test_screenings_from_many_threads_while_another_thread_adds():
    # Every screening sees the index either as it was before the entries were added or after.
    index = PopulationIndex(POPULATION)
    screener = Screener(index)
    grown = Screener(PopulationIndex(POPULATION * 2))
    answers = [(strip_times(screener.explain(t)), strip_times(grown.explain(t))) for t in TRADES]
    seen = []

    def screen():
        for _ in range(50):
            for trade, (before, after) in zip(TRADES, answers, strict=True):
                seen.append(strip_times(screener.explain(trade)) in (before, after))
                assessment = strip(screener.assess(trade))
                seen.append(assessment in (before["assessment"], after["assessment"]))

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=screen) for _ in range(8)]
        for thread in threads:
            thread.start()
        index.add(POPULATION)
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert len(seen) == 8 * 50 * len(TRADES) * 2 and all(seen)
    assert strip_times(screener.explain(BLOCKED)) == strip_times(grown.explain(BLOCKED))


# ---------------------------------------------------------------------------------------------
# The digest library's own set-up, on a process's first fingerprint

# Fails the n-th call of malloc or calloc after it is armed, whoever makes it.
FAILING_MALLOC_SOURCE = """
    #define _GNU_SOURCE
    #include <dlfcn.h>
    #include <stddef.h>
    static long countdown = -1;
    static long failed;
    static void* (*real_malloc)(size_t);
    static void* (*real_calloc)(size_t, size_t);
    void fail_malloc_at(long n) { countdown = n; failed = 0; }
    long malloc_failed(void) { return failed; }
    static int fails(void) {
        if (countdown == 0) { countdown = -1; failed = 1; return 1; }
        if (countdown > 0) --countdown;
        return 0;
    }
    void* malloc(size_t size) {
        if (!real_malloc) real_malloc = dlsym(RTLD_NEXT, "malloc");
        return fails() ? NULL : real_malloc(size);
    }
    /* dlsym itself calls calloc: a static block serves it while calloc is looked up. */
    static char early[4096];
    static size_t early_used;
    void* calloc(size_t count, size_t size) {
        if (!real_calloc) {
            static int resolving;
            if (resolving) {
                void* p = early + early_used;
                early_used += (count * size + 15) & ~(size_t)15;
                return p;
            }
            resolving = 1;
            real_calloc = dlsym(RTLD_NEXT, "calloc");
            resolving = 0;
        }
        return fails() ? NULL : real_calloc(count, size);
    }
"""

FIRST_FINGERPRINT_SCRIPT = """
    import ctypes, json, sys
    from _core import RiskEngineCore
    from trade_anonymity import Screener
    shim = ctypes.CDLL(sys.argv[1])
    call = {"core": RiskEngineCore().assess_risk, "screen": Screener().assess}[sys.argv[2]]
    trade = json.loads(sys.argv[4])
    try:  # the C++ runtime's own first exception, while memory is there
        call([])
    except TypeError:
        pass
    shim.fail_malloc_at(int(sys.argv[3]))
    try:
        call(trade)
    except BaseException as error:  # MemoryError, or PanicException from the library
        pass
    finally:
        shim.fail_malloc_at(-1)
    print(call(trade)["overall_risk_level"])
"""


@pytest.mark.skipif(
    bool(os.environ.get("TRADE_ANONYMITY_SANITIZED")),
    reason="the sanitizers' runtime provides malloc",
)
@pytest.mark.parametrize("module", ["core", "screen"])
def test_memory_running_out_in_the_first_fingerprint_is_an_error_not_a_crash(tmp_path, module):
    # OpenSSL sets itself up on its first use in a process; an allocation that failed there
    # left a lock unmade, and the next call crashed on it.
    shim = build_library(tmp_path, "failmalloc", FAILING_MALLOC_SOURCE)
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(shim)]))
    script = textwrap.dedent(FIRST_FINGERPRINT_SCRIPT)
    for n in range(0, 60, 3):
        args = [str(shim), module, str(n), json.dumps(SENDABLE)]
        done = subprocess.run(
            [sys.executable, "-c", script, *args],
            env=dict(os.environ, LD_PRELOAD=preload),
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert (done.returncode, done.stdout) == (0, "low\n"), (n, done.stderr)


# Each scoring thread's first population lookup: on a new thread, with allocations failing in
# turn, the call ends in an exception, never in glibc aborting the process.
ARROW_THREAD_SCRIPT = """
    import ctypes, json, sys, threading
    from arrow_c import CArray, CSchema, HandBuilt, int32s, string_column, struct_of
    from trade_anonymity import PopulationIndex, Screener
    shim = ctypes.CDLL(sys.argv[1])
    trade = json.loads(sys.argv[2])
    screener = Screener(PopulationIndex([trade] * 5))

    def data():
        texts = ("asset_class", "sector", "region")
        schema = struct_of({**{name: CSchema("u") for name in texts},
                            "liquidity_tier": CSchema("i"), "trade_size_bucket": CSchema("i")})
        columns = [string_column(trade[name].encode()) for name in texts]
        columns += [CArray(1, [None, int32s(1)]), CArray(1, [None, int32s(1)])]
        return HandBuilt(schema, CArray(1, [None], children=columns))

    for n in range(10_000):
        made, outcome = data(), []

        def worker():
            try:  # the C++ runtime's own first exception on this thread
                screener.assess([])
            except TypeError:
                pass
            shim.fail_malloc_at(n)
            try:
                screener.assess_arrow(made)
            except BaseException:  # MemoryError, or PanicException from the digest library
                pass
            finally:
                outcome.append(shim.malloc_failed())
                shim.fail_malloc_at(-1)

        thread = threading.Thread(target=worker)
        thread.start()
        thread.join()
        if not outcome[0]:
            break
    print(len(screener.assess_arrow(data())))
"""


@pytest.mark.skipif(
    bool(os.environ.get("TRADE_ANONYMITY_SANITIZED")),
    reason="the sanitizers' runtime provides malloc",
)
def test_a_threads_first_columnar_screening_when_memory_runs_out(tmp_path):
    pytest.importorskip("pyarrow")
    shim = build_library(tmp_path, "failmalloc", FAILING_MALLOC_SOURCE)
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(shim)]))
    done = subprocess.run(
        [
            sys.executable,
            "-c",
            textwrap.dedent(ARROW_THREAD_SCRIPT),
            str(shim),
            json.dumps(SENDABLE),
        ],
        env=dict(
            os.environ,
            LD_PRELOAD=preload,
            PYTHONPATH=os.pathsep.join(
                filter(None, [os.path.dirname(__file__), os.environ.get("PYTHONPATH")])
            ),
        ),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, "1\n", "")


# ---------------------------------------------------------------------------------------------
# Memory running out on the scoring threads

# Workers are started, and score, while memory is there; then the address space is limited to
# what is in use plus `extra` MiB and a large table is scored again and again.
SCORING_THREADS_SCRIPT = """
    import resource, sys
    import pyarrow as pa
    from trade_anonymity import PopulationIndex, Screener
    fields, extra = {fields!r}, int(sys.argv[1]) << 20
    rows = 100_000
    table = pa.table({{
        name: pa.array([(i * (j + 3)) % 7 for i in range(rows)], pa.int64())
        if name.endswith(("_tier", "_bucket"))
        else pa.array([f"{{name}}_{{(i * (j + 5)) % 997}}" for i in range(rows)])
        for j, name in enumerate(fields)
    }})
    screener = Screener(PopulationIndex(table.slice(0, 2000).to_pylist()))
    screener.assess_arrow(table.slice(0, 1000), threads=8)
    with open("/proc/self/statm") as statm:
        used = int(statm.read().split()[0]) * resource.getpagesize()
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (used + extra, hard))
    for _ in range(6):
        try:
            screener.assess_arrow(table, threads=8)
            print("scored")
        except MemoryError:
            print("MemoryError")
"""


@pytest.mark.slow
@pytest.mark.skipif(
    bool(os.environ.get("TRADE_ANONYMITY_SANITIZED")),
    reason="the sanitizers reserve address space far beyond any useful limit",
)
def test_memory_running_out_on_the_scoring_threads_is_memory_error():
    # A worker's first exception needs the C++ runtime's thread state; when that was made on
    # demand, a worker whose allocation failed ended the process instead. Limits stepped across
    # the range make the failure land on different threads at different points.
    pytest.importorskip("pyarrow")
    script = textwrap.dedent(SCORING_THREADS_SCRIPT.format(fields=FIELDS))
    outcomes = set()
    for extra in range(0, 400, 16):
        done = subprocess.run([sys.executable, "-c", script, str(extra)],
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, (extra, done.returncode, done.stderr[-2000:])
        outcomes.update(done.stdout.split())
    assert outcomes <= {"scored", "MemoryError"} and "MemoryError" in outcomes


# An index is counted from a table on 8 threads under the same limits: each call either adds
# every row or raises MemoryError with the index as it was (empty, so that only the counting
# threads allocate).
INDEX_THREADS_SCRIPT = """
    import resource, sys
    import pyarrow as pa
    from trade_anonymity import PopulationIndex
    fields, extra = {fields!r}, int(sys.argv[1]) << 20
    rows = 100_000
    table = pa.table({{
        name: pa.array([(i * (j + 3)) % 7 for i in range(rows)], pa.int64())
        if name.endswith(("_tier", "_bucket"))
        else pa.array([f"{{name}}_{{(i * (j + 5)) % 99991}}" for i in range(rows)])
        for j, name in enumerate(fields)
    }})
    before = PopulationIndex().to_bytes()
    whole = PopulationIndex()
    whole.add_arrow(table)
    want = whole.to_bytes()
    del whole
    PopulationIndex().add_arrow(table.slice(0, 20_000), threads=8)
    with open("/proc/self/statm") as statm:
        used = int(statm.read().split()[0]) * resource.getpagesize()
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    for _ in range(4):
        index = PopulationIndex()
        resource.setrlimit(resource.RLIMIT_AS, (used + extra, hard))
        try:
            index.add_arrow(table, threads=8)
            outcome = "added"
        except MemoryError:
            outcome = "MemoryError"
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        print(outcome, index.to_bytes() == (want if outcome == "added" else before))
"""


@pytest.mark.slow
@pytest.mark.skipif(
    bool(os.environ.get("TRADE_ANONYMITY_SANITIZED")),
    reason="the sanitizers reserve address space far beyond any useful limit",
)
def test_memory_running_out_on_the_counting_threads_leaves_the_index_as_it_was():
    pytest.importorskip("pyarrow")
    script = textwrap.dedent(INDEX_THREADS_SCRIPT.format(fields=FIELDS))
    outcomes = set()
    for extra in range(0, 160, 16):
        done = subprocess.run([sys.executable, "-c", script, str(extra)],
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, (extra, done.returncode, done.stderr[-2000:])
        outcomes.update(zip(done.stdout.split()[::2], done.stdout.split()[1::2], strict=True))
    assert outcomes <= {("added", "True"), ("MemoryError", "True")}
    assert ("MemoryError", "True") in outcomes
