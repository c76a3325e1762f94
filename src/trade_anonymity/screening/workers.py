"""Work on blocks of JSON Lines in worker threads or processes, with the outcomes taken in
input order.

The lines of JSON Lines are independent records, so the outcome of a block of whole lines can
be computed anywhere. Worker threads serve work that the engine does with the interpreter lock
released. Worker processes are forked from this one once its population index and settings are
in place, so they share them without copying. This process passes blocks out a few at a time
(memory stays flat), and takes each outcome in input order. A block whose worker failed for any
reason (a thread's call raised, a process was killed, memory ran out, a result could not be
sent back) is computed again in this process, so a failure never loses or changes an outcome.
The worker processes and their pipes are this module's own: stopping them kills them and waits
on nothing they might still send, so a signal ends the run at once.
"""

from __future__ import annotations

import contextlib
import mmap
import os
import signal
import sys
import threading
from collections import deque
from collections.abc import Callable, Iterable, Iterator
from concurrent.futures import Future, ThreadPoolExecutor
from queue import SimpleQueue
from types import TracebackType
from typing import TYPE_CHECKING, Any, Generic, TypeVar, cast

from trade_anonymity.screening.interrupts import ENDS_THE_RUN

if TYPE_CHECKING:
    # (multiprocessing is loaded only for runs that fork.)
    from multiprocessing.connection import Connection

Item = TypeVar("Item")
Outcome = TypeVar("Outcome")

# At most this many workers by default: beyond it, this process's own share (reading,
# writing, counting) is the limit.
MAX_WORKERS = 8
# Blocks passed to each worker at a time: enough that no worker waits for the next one.
IN_FLIGHT_PER_WORKER = 2
# Inputs smaller than this are computed in this process: starting workers would cost more.
MIN_PARALLEL_BYTES = 4 << 20


def in_flight(workers: int) -> int:
    """How many items ``OrderedWork`` on ``workers`` workers has passed out at most."""
    return workers * IN_FLIGHT_PER_WORKER


def can_fork() -> bool:
    # Forked workers share the index without copying; elsewhere, the work stays here.
    # (multiprocessing is loaded only for runs that fork.)
    import multiprocessing

    return sys.platform.startswith("linux") and "fork" in multiprocessing.get_all_start_methods()


def usable_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def worker_count(requested: int | None, size: int | None, *, threads: bool = False) -> int:
    """Workers for an input of ``size`` bytes (None: not a regular file): ``requested``,
    else one per usable core up to MAX_WORKERS for a large file; 0 works in this process.
    Worker processes (not ``threads``) need a platform that forks."""
    if not threads and not can_fork():
        return 0
    if requested is not None:
        return requested if requested > 1 else 0
    if size is None or size < MIN_PARALLEL_BYTES:
        return 0
    cores = usable_cores()
    return min(MAX_WORKERS, cores) if cores > 1 else 0


def _done(future: Pending[Outcome] | Future[Outcome] | None) -> bool:
    return future is None or future.done()


# Signals kept from a worker until it has set its own handlers: a Ctrl-C meant for the run
# would otherwise raise in a worker not yet ready to ignore it.
_WORKER_SIGNALS = {signal.SIGINT, signal.SIGTERM}
# A worker killed is gone at once; this bounds the wait for one the kernel is slow to reap.
_REAP_SECONDS = 5.0
# What a worker reading its tasks puts in its queue once this process has closed the pipe.
_NO_MORE = object()


def _start_worker() -> None:
    # Ctrl-C reaches the whole process group: the run ends in this process, which stops
    # the workers. SIGTERM ends a worker at once (the run's handler is inherited).
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, _WORKER_SIGNALS)


def _serve(
    function: Callable[[Any], Any], tasks: Connection, results: Connection, others: list[Connection]
) -> None:
    """A worker process: each item from ``tasks``, its outcome to ``results`` in order, as
    (True, outcome), or (False, None) where the call raised or the outcome cannot be sent.

    A thread takes the items off their pipe as they come, so that this process never waits
    to send an item to a worker that waits to send an outcome. The worker ends when it is
    killed, when the pipe of items closes (this process ended) or when its outcomes can no
    longer be sent.
    """
    try:
        _work_on(function, tasks, results, others)
    finally:
        # Never the interpreter's own ending: the buffers of this process's open files,
        # standard output among them, were copied at the fork and are the run's to write.
        os._exit(0)


def _work_on(
    function: Callable[[Any], Any], tasks: Connection, results: Connection, others: list[Connection]
) -> None:
    _start_worker()
    for connection in others:  # this process's ends of every worker's pipes
        connection.close()
    queue: SimpleQueue[Any] = SimpleQueue()

    def take() -> None:
        try:
            while True:
                queue.put(tasks.recv())
        except BaseException:
            queue.put(_NO_MORE)

    threading.Thread(target=take, daemon=True).start()
    while (item := queue.get()) is not _NO_MORE:
        try:
            outcome: tuple[bool, Any] = (True, function(item))
        except BaseException:
            outcome = (False, None)
        try:
            results.send(outcome)
        except OSError:
            return
        except BaseException:
            # Not picklable: nothing was sent yet, and this process works the item out.
            try:
                results.send((False, None))
            except BaseException:
                return


class _Worker:
    """A forked worker process with the two pipes this process alone holds the far ends of:
    one closed end is all it takes for the other side to see the pipe closed."""

    def __init__(self, function: Callable[[Any], Any], others: list[Connection]) -> None:
        import multiprocessing
        from multiprocessing.connection import Pipe

        tasks_out, self.tasks = Pipe(duplex=False)
        self.results, results_in = Pipe(duplex=False)
        self.broken = False
        context = multiprocessing.get_context("fork")
        self.process = context.Process(
            target=_serve,
            args=(function, tasks_out, results_in, [*others, self.tasks, self.results]),
            daemon=True,
        )
        try:
            self.process.start()
        except BaseException:
            self.tasks.close()
            self.results.close()
            raise
        finally:
            tasks_out.close()
            results_in.close()

    def send(self, item: Any) -> bool:
        if self.broken:
            return False
        try:
            self.tasks.send(item)
        except OSError:
            self.broken = True  # gone: what it still owes is lost with it
            return False
        except ENDS_THE_RUN:
            raise
        except BaseException:
            # The item cannot be pickled: nothing was sent, and it is computed here.
            return False
        return True

    def receive(self) -> tuple[bool, Any]:
        """The next outcome; (False, None) for one that is lost with the worker."""
        if self.broken:
            return False, None
        try:
            found = self.results.recv()
        except ENDS_THE_RUN:
            raise
        except BaseException:
            found = None
        if not (isinstance(found, tuple) and len(found) == 2):
            # Ended part-way through an outcome, or garbled it: every outcome it still
            # owes is computed here, and nothing more is asked of it.
            self.broken = True
            self.kill()
            return False, None
        return found

    def ready(self) -> bool:
        if self.broken:
            return True
        try:
            return bool(self.results.poll(0))
        except (OSError, ValueError):
            return True

    def kill(self) -> None:
        """Ends the worker now, without waiting on anything it might still send."""
        with contextlib.suppress(OSError, ValueError, AttributeError):
            self.process.kill()

    def close(self) -> None:
        self.kill()
        with contextlib.suppress(OSError, ValueError, AssertionError):
            self.process.join(_REAP_SECONDS)
        for connection in (self.tasks, self.results):
            with contextlib.suppress(OSError):
                connection.close()


class Pending(Generic[Outcome]):
    """An item passed to a worker process: its outcome, taken from the worker's pipe when
    first asked for. A worker sends its outcomes in the order it was given the items."""

    __slots__ = ("_taken", "_worker")

    def __init__(self, worker: _Worker) -> None:
        self._worker = worker
        self._taken: tuple[bool, Any] | None = None

    def done(self) -> bool:
        return self._taken is not None or self._worker.ready()

    def _take(self) -> tuple[bool, Any]:
        if self._taken is None:
            self._taken = self._worker.receive()
        return self._taken

    def exception(self) -> BaseException | None:
        return None if self._take()[0] else RuntimeError("the worker gave no outcome")

    def result(self) -> Outcome:
        ok, outcome = self._take()
        if not ok:
            raise RuntimeError("the worker gave no outcome")
        return cast(Outcome, outcome)


class _Processes:
    """Worker processes, each given items in turn; the owner takes the outcomes in order."""

    def __init__(self, function: Callable[[Any], Any], count: int) -> None:
        self._workers: list[_Worker] = []
        self._next = 0
        # Blocked while forking, so that a worker is never reached by a signal before it
        # ignores it; one meant for this process waits for the workers to be on the list
        # that stop() ends.
        blocked = signal.pthread_sigmask(signal.SIG_BLOCK, _WORKER_SIGNALS)
        try:
            for _ in range(count):
                others = [end for w in self._workers for end in (w.tasks, w.results)]
                try:
                    self._workers.append(_Worker(function, others))
                except ENDS_THE_RUN:
                    raise
                except BaseException:
                    # No process to be had (memory, a limit on processes): the workers
                    # started do the work, or with none, this process.
                    break
        except BaseException:
            self.stop()
            raise
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, blocked)

    def submit(self, item: Any) -> Pending[Any] | None:
        for _ in range(len(self._workers)):
            worker = self._workers[self._next]
            self._next = (self._next + 1) % len(self._workers)
            if worker.broken:
                continue
            return Pending(worker) if worker.send(item) else None
        return None

    def stop(self) -> None:
        workers, self._workers = self._workers, []
        # Killed first, all of them, then reaped: nothing here waits on a worker's pipe.
        for worker in workers:
            worker.kill()
        for worker in workers:
            worker.close()


class OrderedWork(Generic[Item, Outcome]):
    """``function(item)`` for items, computed on ``workers`` forked processes (none: here),
    returned in the items' order. Leaving the ``with`` block stops every worker at once,
    whatever it was doing: a process is killed, never waited on.

    With ``threads``, the workers are threads of this process instead: for a function that
    spends its time in native code without the interpreter lock, threads share everything at
    no cost, where each forked process copies this one's page tables."""

    def __init__(
        self, function: Callable[[Item], Outcome], workers: int, *, threads: bool = False
    ) -> None:
        self._function = function
        self._workers = workers
        self._threads: ThreadPoolExecutor | None = None
        self._processes: _Processes | None = None
        if workers > 0 and threads:
            self._threads = ThreadPoolExecutor(workers, thread_name_prefix="screen")
        elif workers > 0:
            self._processes = _Processes(function, workers)

    def map(
        self, items: Iterable[Item], meanwhile: Callable[[], None] | None = None
    ) -> Iterator[Outcome]:
        """The outcomes in order; ``meanwhile()`` runs once the first items are passed out.

        Item k is drawn from ``items`` only once the outcome of item k - ``in_flight(workers)``
        has been taken and the caller has come back for the next one."""
        if self._threads is None and self._processes is None:
            if meanwhile is not None:
                meanwhile()
            yield from map(self._function, items)
            return
        pending: deque[tuple[Item, Pending[Outcome] | Future[Outcome] | None]] = deque()
        window = in_flight(self._workers)
        for item in items:
            pending.append((item, self._submit(item)))
            if len(pending) >= window and meanwhile is not None:
                meanwhile()
                meanwhile = None
            # Outcomes go out as soon as they are in, so a slow input does not hold them.
            while pending and (len(pending) >= window or _done(pending[0][1])):
                yield self._outcome(*pending.popleft())
        if meanwhile is not None:
            meanwhile()
        while pending:
            yield self._outcome(*pending.popleft())

    def _submit(self, item: Item) -> Pending[Outcome] | Future[Outcome] | None:
        if self._processes is not None:
            return self._processes.submit(item)
        if self._threads is None:
            return None
        try:
            return self._threads.submit(self._function, item)
        except ENDS_THE_RUN:
            raise
        except BaseException:
            # The pool cannot take work: the rest is done here.
            self.stop()
            return None

    def _outcome(self, item: Item, future: Pending[Outcome] | Future[Outcome] | None) -> Outcome:
        if future is not None:
            try:
                return future.result()
            except ENDS_THE_RUN:
                raise
            except BaseException:
                pass
        return self._function(item)

    def stop(self) -> None:
        threads, self._threads = self._threads, None
        processes, self._processes = self._processes, None
        if processes is not None:
            processes.stop()
        if threads is not None:
            # A thread is not stopped from outside: each finishes the block it holds.
            threads.shutdown(wait=True, cancel_futures=True)

    def __enter__(self) -> OrderedWork[Item, Outcome]:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.stop()


class SharedSlots:
    """Memory shared with the workers forked after it is made: for each item in flight, room
    for its input and for the bytes of its outcome, so that neither goes through a pipe.

    Item k takes slot k % ``count``; with ``count`` = ``in_flight(workers)``, ``OrderedWork``
    never has two items of one slot in hand. Only a worker puts an outcome in a slot: an item
    redone in this process keeps its bytes, since a worker of a pool that broke may still be
    writing into the slot of the item it had.
    """

    def __init__(self, count: int, input_bytes: int, output_bytes: int) -> None:
        self.count = count
        self._input_bytes = input_bytes
        self._output_bytes = output_bytes
        self._slot_bytes = input_bytes + output_bytes
        self._owner = os.getpid()
        self._memory = mmap.mmap(-1, count * self._slot_bytes)

    def put_input(self, slot: int, data: bytes) -> bool:
        """``data`` into the slot; False when it does not fit (it then goes with the item)."""
        if len(data) > self._input_bytes:
            return False
        start = slot * self._slot_bytes
        self._memory[start : start + len(data)] = data
        return True

    def input(self, slot: int, length: int) -> bytes:
        start = slot * self._slot_bytes
        return self._memory[start : start + length]

    def put_output(self, slot: int, data: bytes) -> bool:
        """In a worker, an outcome's bytes into the slot; False when they stay with the
        outcome: too long, or in this process."""
        if os.getpid() == self._owner or len(data) > self._output_bytes:
            return False
        start = slot * self._slot_bytes + self._input_bytes
        self._memory[start : start + len(data)] = data
        return True

    def write_output(self, slot: int, length: int, write: Callable[[memoryview], None]) -> None:
        """``write`` of the outcome's bytes in the slot, in place."""
        start = slot * self._slot_bytes + self._input_bytes
        with memoryview(self._memory) as memory, memory[start : start + length] as output:
            write(output)

    def close(self) -> None:
        self._memory.close()
