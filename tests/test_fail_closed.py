"""No failure inside a call turns a blocked trade into a sendable one.

Memory running out, signals and errors raised by the caller's objects end a call with that
exception; they never leave a field or an entry out and go on to a different verdict, and never
crash the process.
"""

from __future__ import annotations

import itertools
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from _core import RiskEngineCore
from trade_anonymity import PopulationIndex

from trade_fields import FIELDS, LOW_TRADE, HostileKey, fresh, without_time

testcapi = pytest.importorskip("_testcapi")

SENDABLE = LOW_TRADE  # every test passes


def refreshed(trade):
    return {key: fresh(value) if isinstance(value, str) else value for key, value in trade.items()}


def under_failed_allocation(n, call, args):
    """call(*args) with the n-th allocation from now on failing: its result, or its exception."""
    testcapi.set_nomemory(n, n + 1)
    try:
        return call(*args)
    except BaseException as error:  # noqa: BLE001 - the outcome itself is what is checked
        return error
    finally:
        testcapi.remove_mem_hooks()


def sweep_allocations(call, make_args, limit=20_000):
    """Fails each allocation of call(*make_args()) in turn.

    Every outcome must be the normal result or a MemoryError. The sweep ends once the call
    has returned normally several times in a row: the failing allocation then lies past the
    call's last one. Returns the number of allocations swept.
    """
    expected = without_time(call(*make_args()))
    quiet = 0
    for n in range(limit):
        outcome = under_failed_allocation(n, call, make_args())
        if isinstance(outcome, MemoryError):
            quiet = 0
            continue
        assert not isinstance(outcome, BaseException), f"allocation {n}: {outcome!r}"
        assert without_time(outcome) == expected, f"allocation {n} failed silently"
        quiet += 1
        if quiet == 10:
            return n
    raise AssertionError("the sweep did not end")


# ---------------------------------------------------------------------------------------------
# Failed allocations


def population_of(subject, count):
    clients = ("Corporate_\u00e9", "Fund_\u00e9", "Pension_\u00e9", "Insurer_\u00e9")
    return [dict(subject, client_profile_class=clients[i % 4],
                 jurisdiction_class=f"juris_\u00e9{i % 3}") for i in range(count)]


SWEPT_CALLS = [
    pytest.param(lambda e, t: e.assess_risk(t), lambda: (refreshed(SENDABLE),),
                 id="assess-ascii"),
    pytest.param(lambda e, t: e.assess_risk(t),
                 lambda: (refreshed(dict(SENDABLE, client_profile_class="Corporate_\u00e9")),),
                 id="assess-non-ascii-client"),
    pytest.param(lambda e, t, p: e.assess_risk(t, p),
                 lambda: (refreshed(SENDABLE), [refreshed(x) for x in population_of(SENDABLE, 16)]),
                 id="assess-population"),
    pytest.param(lambda e, t, p: e.assess_risk(t, p),
                 lambda: (refreshed(SENDABLE), []), id="assess-empty-population"),
    pytest.param(lambda e, s, r: e.validate_enrichment(s, None, r),
                 lambda: (fresh("Energy"), fresh("EU")), id="enrichment"),
    pytest.param(lambda e, s, r: e.validate_enrichment(s, "Oil & Gas", r, k_minimum=9),
                 lambda: (fresh("Energy"), fresh("EU")), id="enrichment-unsafe"),
    pytest.param(lambda e, t: e.run_adversarial_test(t, {}),
                 lambda: (refreshed(dict(SENDABLE, sector="\u00e9nergie")),), id="adversarial"),
]


# An allocation failed on purpose can also fail inside the interpreter's own clean-up after
# the call, which reports it as an unraisable MemoryError; what is checked is the call's outcome.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize(("call", "make_args"), SWEPT_CALLS)
def test_a_failed_allocation_ends_the_call_with_memory_error(engine, call, make_args):
    assert sweep_allocations(lambda *args: call(engine, *args), make_args) > 0


def test_a_failed_allocation_in_the_constructor(engine):
    def construct(k, l_threshold):
        made = RiskEngineCore(k, l_threshold, reconstruction_threshold=0.2)
        return made.assess_risk(dict(SENDABLE, liquidity_tier=3))

    sweep_allocations(construct, lambda: (5, 2.5))


# ---------------------------------------------------------------------------------------------
# Errors raised by the caller's objects that end the call: memory, interrupts and exits. An
# ordinary Exception there still leaves the field absent or the entry out.


class RaisingIndex:
    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


class RaisingLength(list):
    def __init__(self, entries, error):
        super().__init__(entries)
        self.error = error

    def __len__(self):
        raise self.error


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda e, error: e.assess_risk(dict(SENDABLE, volatility_tier=RaisingIndex(error))),
                     id="subject-index"),
        pytest.param(lambda e, error: e.run_adversarial_test(
            dict(SENDABLE, volatility_tier=RaisingIndex(error)), {}), id="adversarial-index"),
        pytest.param(lambda e, error: e.assess_risk(
            SENDABLE, [SENDABLE, dict(SENDABLE, volatility_tier=RaisingIndex(error))]),
                     id="entry-index"),
        pytest.param(lambda e, error: e.assess_risk(
            SENDABLE, [SENDABLE, {HostileKey("settlement_category", error): 1, **SENDABLE}]),
                     id="entry-key-eq"),
        pytest.param(lambda e, error: e.assess_risk(SENDABLE, RaisingLength([SENDABLE], error)),
                     id="population-len"),
        pytest.param(lambda e, error: PopulationIndex(
            [SENDABLE, {HostileKey("settlement_category", error): 1, **SENDABLE}]),
                     id="index-entry-key-eq"),
    ],
)
@pytest.mark.parametrize(
    "make_error", [KeyboardInterrupt, lambda: SystemExit(3), MemoryError],
    ids=["keyboard-interrupt", "system-exit", "memory-error"],
)
def test_interrupts_exits_and_memory_errors_end_the_call(engine, call, make_error):
    error = make_error()
    with pytest.raises(BaseException) as info:
        call(engine, error)
    assert info.value is error


# ---------------------------------------------------------------------------------------------
# Signals during long loops


class Alarm(Exception):
    pass


class Endless(list):
    """Passes the sequence check, and yields the same dictionary forever from C."""

    def __iter__(self):
        return itertools.repeat({})


def test_a_signal_ends_an_endless_population(engine):
    def on_alarm(signum, frame):
        raise Alarm

    previous = signal.signal(signal.SIGALRM, on_alarm)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(Alarm):
            engine.assess_risk(SENDABLE, Endless())
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def test_ctrl_c_from_another_process_ends_a_long_pass(record_property):
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import itertools, time
        from _core import RiskEngineCore
        engine = RiskEngineCore()
        # The last entry's tier is read without running Python code (which would handle the
        # signal itself), and counts that it was read.
        reads = itertools.count()
        class LastTier:
            __index__ = staticmethod(reads.__next__)
        population = [{SENDABLE!r}] * 10_000_000 + [dict(volatility_tier=LastTier())]
        print("ready", flush=True)
        try:
            engine.assess_risk({SENDABLE!r}, population)
            time.sleep(5)
        except KeyboardInterrupt:
            print("returned" if next(reads) else "interrupted", time.monotonic(), flush=True)
    """)], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.2)  # well inside the pass, which takes about a second
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        outcome, handled = child.stdout.readline().split()
    finally:
        child.stdout.close()
        child.wait(timeout=60)
    assert outcome == "interrupted"
    latency = float(handled) - sent
    record_property("ctrl_c_latency_seconds", latency)
    print(f"\nCtrl-C during a 10,000,000-entry pass took effect after {latency * 1000:.2f} ms")


# ---------------------------------------------------------------------------------------------
# Memory limits, in a child process


def run_child(script, *, extra_address_space=None):
    """Runs `script` in a new interpreter, its address space limited to what it uses when the
    script calls `limit()` plus `extra_address_space` bytes; returns its standard output."""
    prelude = textwrap.dedent(f"""
        import resource
        from _core import RiskEngineCore
        SENDABLE = {SENDABLE!r}
        FIELDS = {FIELDS!r}

        def limit(extra={extra_address_space!r}):
            with open("/proc/self/statm") as statm:
                used = int(statm.read().split()[0]) * resource.getpagesize()
            hard = resource.getrlimit(resource.RLIMIT_AS)[1]
            resource.setrlimit(resource.RLIMIT_AS, (used + extra, hard))
    """)
    done = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(script)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


needs_plain_memory = pytest.mark.skipif(
    bool(os.environ.get("TRADE_ANONYMITY_SANITIZED")),
    reason="the sanitizers reserve address space far beyond any useful limit",
)


@needs_plain_memory
def test_no_memory_for_a_large_texts_utf8_form():
    # The client's UTF-8 form needs 300 MB more than the limit allows; without it the trade
    # would read as having no client and pass the l-diversity test.
    out = run_child("""
        engine = RiskEngineCore()
        trade = dict(SENDABLE, client_profile_class="C" + "\u00e9" * 150_000_000)
        limit()
        try:
            print(engine.assess_risk(trade)["overall_risk_level"])
        except MemoryError:
            print("MemoryError")
    """, extra_address_space=100 << 20)
    assert out == ["MemoryError"]


@needs_plain_memory
def test_fingerprint_of_a_large_text_needs_no_memory_of_its_size():
    # The client's UTF-8 form is made before the limit; the fingerprint must then fit in the
    # 100 MB left, whatever the text's length.
    out = run_child("""
        import hashlib, json
        engine = RiskEngineCore()
        client = "C" + "\\u00e9" * 100_000_000
        engine.validate_enrichment(client, None, "EU")  # makes and keeps its UTF-8 form
        trade = dict(SENDABLE, client_profile_class=client)
        compact = json.dumps({name: trade.get(name) for name in FIELDS}, ensure_ascii=False,
                             separators=(",", ":")).encode()
        expected = hashlib.sha256(compact).hexdigest()[:16]
        del compact
        limit()
        result = engine.assess_risk(trade)
        print(result["uuid"] == expected, result["overall_risk_level"])
    """, extra_address_space=100 << 20)
    assert out == ["True", "medium"]


# ---------------------------------------------------------------------------------------------
# Native helpers built by the tests: an allocator hog, and a digest fetch that fails once


def build_library(directory, name, source):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler")
    path = directory / f"lib{name}.so"
    source_path = directory / f"{name}.c"
    source_path.write_text(textwrap.dedent(source))
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(path), str(source_path),
                    "-ldl"], check=True)
    return path


# Takes every block malloc will still give, threading the list through the blocks themselves.
HOG_SOURCE = """
    #include <stdlib.h>
    static void* held;
    int hog(void) {
        int blocks = 0;
        for (size_t size = 1 << 20; size >= sizeof(void*);) {
            void** block = malloc(size);
            if (block == NULL) { size /= 2; continue; }
            *block = held;
            held = block;
            ++blocks;
        }
        return blocks;
    }
    void unhog(void) {
        while (held != NULL) { void* next = *(void**)held; free(held); held = next; }
    }
"""

# Fails the first fetch of SHA-256, the importing module's, as memory running out while
# OpenSSL sets itself up would.
FAILING_FETCH_SOURCE = """
    #define _GNU_SOURCE
    #include <dlfcn.h>
    #include <string.h>
    typedef void* (*fetch_fn)(void*, const char*, const char*);
    static int failed;
    void* EVP_MD_fetch(void* ctx, const char* algorithm, const char* properties) {
        if (!failed && strcmp(algorithm, "SHA256") == 0) { failed = 1; return NULL; }
        /* The library came in with the extension module, outside the global scope. */
        void* crypto = dlopen("libcrypto.so.3", RTLD_LAZY | RTLD_NOLOAD);
        return ((fetch_fn)dlsym(crypto, "EVP_MD_fetch"))(ctx, algorithm, properties);
    }
"""

# Fails the next n digest contexts asked for, once armed.
FAILING_CONTEXT_SOURCE = """
    #define _GNU_SOURCE
    #include <dlfcn.h>
    #include <stddef.h>
    typedef void* (*new_fn)(void);
    static int failing;
    void fail_contexts(int n) { failing = n; }
    void* EVP_MD_CTX_new(void) {
        if (failing > 0) { --failing; return NULL; }
        void* crypto = dlopen("libcrypto.so.3", RTLD_LAZY | RTLD_NOLOAD);
        return ((new_fn)dlsym(crypto, "EVP_MD_CTX_new"))();
    }
"""


def run_preloaded(shim, script, *args):
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(shim)]))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *args],
                          env=dict(os.environ, LD_PRELOAD=preload), capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


# Callers made before the limit, whose first call on a new thread then meets it: the engine's
# own, and the screening module's (which reads its results off the assessment).
FIRST_CALLERS = [
    pytest.param("RiskEngineCore().assess_risk", id="engine"),
    pytest.param("Screener().assess", id="screener"),
    pytest.param("Screener(PopulationIndex([SENDABLE] * 5)).assess", id="screener-index"),
    pytest.param("Screener(PopulationIndex([SENDABLE] * 5)).explain", id="explain"),
]


@needs_plain_memory
@pytest.mark.parametrize("caller", FIRST_CALLERS)
def test_a_threads_first_call_when_memory_has_run_out(tmp_path, caller):
    hog = build_library(tmp_path, "hog", HOG_SOURCE)
    out = run_child(f"""
        import ctypes, threading
        from trade_anonymity import PopulationIndex, Screener
        hog = ctypes.CDLL({str(hog)!r})
        call = {caller}
        call(SENDABLE)  # the first call of the main thread, not of the worker
        go = threading.Event()
        outcome = []

        def worker():
            # The first C++ exception thrown on a thread needs the C++ runtime's own
            # thread-local block, which glibc allocates on first use and aborts without; an
            # argument error, which reaches no fingerprint, throws one while memory is there.
            try:
                call([])
            except TypeError:
                pass
            go.wait()
            hog.hog()
            try:
                result = call(SENDABLE)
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


@pytest.mark.parametrize("module", ["_core", "trade_anonymity._screen"])
def test_a_failed_digest_fetch_at_import_is_an_import_error(tmp_path, module):
    # OpenSSL may have been cut short setting itself up: the module does not load, and a
    # second import does not ask OpenSSL again.
    shim = build_library(tmp_path, "failfetch", FAILING_FETCH_SOURCE)
    out = run_preloaded(shim, """
        import importlib, sys
        for _ in range(2):
            try:
                importlib.import_module(sys.argv[1])
                print("imported")
            except ImportError as error:
                print(type(error).__name__, error, sep=":")
    """, module)
    assert len(out) == 2 and len(set(out)) == 1, out
    assert out[0].startswith("ImportError:OpenSSL's SHA-256 digest could not be fetched")


# Each first digest of a process, as the child makes it and as this process gets it.
FIRST_DIGESTS = [
    pytest.param("from _core import RiskEngineCore; "
                 "call = lambda: RiskEngineCore().assess_risk(SENDABLE)['uuid']",
                 lambda: RiskEngineCore().assess_risk(SENDABLE)["uuid"], id="assess"),
    pytest.param("from trade_anonymity import Screener; "
                 "call = lambda: Screener().assess(SENDABLE)['uuid']",
                 lambda: RiskEngineCore().assess_risk(SENDABLE)["uuid"], id="screen"),
    pytest.param("from trade_anonymity import PopulationIndex; "
                 "call = lambda: PopulationIndex([SENDABLE]).to_bytes().hex()",
                 lambda: PopulationIndex([SENDABLE]).to_bytes().hex(), id="index-bytes"),
]


@pytest.mark.parametrize(("setup", "expected"), FIRST_DIGESTS)
def test_a_digest_context_that_cannot_be_made_is_memory_error(tmp_path, setup, expected):
    shim = build_library(tmp_path, "failcontext", FAILING_CONTEXT_SOURCE)
    out = run_preloaded(shim, f"""
        import ctypes, sys
        SENDABLE = {SENDABLE!r}
        {setup}
        ctypes.CDLL(sys.argv[1]).fail_contexts(1)
        try:
            print(call())
        except BaseException as error:  # noqa: BLE001 - the outcome itself is what is checked
            print(type(error).__name__)
        print(call())
    """, str(shim))
    assert out == ["MemoryError", expected()]


# ---------------------------------------------------------------------------------------------
# Instances made without the constructor


def test_an_engine_made_without_its_constructor_refuses_every_method():
    # Replacing __new__ changes the class for the rest of the process, so in a child.
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import gc
        from _core import RiskEngineCore
        RiskEngineCore.__new__ = lambda cls, *args, **kwargs: object.__new__(cls)
        engine = RiskEngineCore()
        calls = [lambda: engine.assess_risk({{"asset_class": "microcap_equity"}}, []),
                 lambda: engine.validate_enrichment("Energy", None, "EU"),
                 lambda: engine.run_adversarial_test({SENDABLE!r}, {{}})]
        for call in calls:
            try:
                print(call())
            except TypeError as error:
                print(error)
        del engine, calls
        gc.collect()
        print("freed")
    """)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    message = ("RiskEngineCore engine was not initialised: the object was made without "
               "RiskEngineCore.__new__")
    assert done.stdout.splitlines() == [message] * 3 + ["freed"]
